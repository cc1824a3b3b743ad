// Running the built executable the way the robustness tests need it: with a deadline (a hang
// fails the test instead of stalling it), optionally as an unprivileged account (CI runs as
// root, which would pass every permission check), with resource limits, and with leak checking
// switched on when the executable carries AddressSanitizer.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "test_tracks.hpp"

namespace robustness {

// Exit status of a child killed at its deadline.
inline constexpr int hung = -3;

struct childoptions {
  // Drop to the account "nobody" before running, when the tests run as root.
  bool unprivileged = false;
  // RLIMIT_DATA in bytes for the child.
  std::optional<unsigned long> datalimit = std::nullopt;
  // RLIMIT_FSIZE in bytes for the child: writing past it fails with EFBIG.
  std::optional<unsigned long> filesizelimit = std::nullopt;
  // RLIMIT_NOFILE for the child: how many descriptors it may hold open at once.
  std::optional<unsigned long> openfileslimit = std::nullopt;
  // Generous: only a real hang should reach it, never a slow machine.
  int deadlineseconds = 120;
};

struct childresult : testing_support::runresult {
  long peakkilobytes = 0;  // the child's peak resident memory
};

// Runs speaker-levels with HOME=home and the arguments.
childresult runchild(const std::filesystem::path& home, const std::vector<std::string>& arguments,
                     const childoptions& options = {});

// True when unprivileged runs really drop privileges (the tests run as root).
bool runningasroot();

// Hands the whole scratch home to the account unprivileged runs use, so that permission bits
// mean for it what they mean for an ordinary owner. Does nothing when not root.
void givetounprivileged(const std::filesystem::path& home);

// Every entry below the folder (recursively) with its kind and, for regular files, its bytes;
// for comparing a folder before and after a run.
std::map<std::string, std::string> snapshot(const std::filesystem::path& folder);

// A failed run: the exit status of its kind of failure (a leak report or a crash would change
// it), nothing on standard output, exactly one line on standard error with the tool's prefix,
// holding every needle.
void expectfailure(const testing_support::runresult& result, int status, const std::vector<std::string>& needles);

// Built with AddressSanitizer (the executable is built with the same flags as the tests).
bool sanitized();

}  // namespace robustness
