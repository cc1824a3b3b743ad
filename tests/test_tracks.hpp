// Small helpers shared by every test program (built once, as the speaker_levels_test_support
// library): WAV tracks written sample by sample, a scratch home directory with the working folder
// in it, running the built executable or any other program, the readings text of a result, and
// what a test does when a tool it needs is missing.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

// Writes a 16-bit PCM WAV with the given interleaved samples.
void writewav16(const std::filesystem::path& path, int rate, int channels, const std::vector<std::int16_t>& samples);

// Writes a 32-bit float WAV (format tag 3) with the given interleaved samples.
void writewavfloat(const std::filesystem::path& path, int rate, int channels, const std::vector<float>& samples);

// A constant value held for a number of frames, appended to a mono signal.
void appendconstant(std::vector<std::int16_t>& samples, std::int16_t value, std::int64_t frames);

// A fresh HOME with the working folder created inside it; removed when the object goes.
class scratchhome {
 public:
  scratchhome();
  ~scratchhome();
  scratchhome(const scratchhome&) = delete;
  scratchhome& operator=(const scratchhome&) = delete;
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path result() const { return folder_ / "decibelarrayFULL.json"; }

 private:
  std::filesystem::path home_;
  std::filesystem::path folder_;
};

struct runresult {
  int status;  // the exit status, or -1 when the process did not exit normally
  std::string out;
  std::string err;
};

// The command that starts a program built here: the program itself, or in a cross build the
// emulator that runs it (qemu-aarch64 and its options) followed by the program; with
// SPEAKER_LEVELS_TEST_CPU set (tests run on an emulated x86-64 model), qemu-x86_64 -cpu MODEL.
std::vector<std::string> builtprogram(const std::string& program);

// Runs the built speaker-levels with HOME set to `home`, no standard input, and the arguments.
runresult runtool(const std::filesystem::path& home, const std::vector<std::string>& arguments);

// Runs it as runtool does, with further environment entries ("NAME=value"), and `handed` (a
// descriptor of the test's) open in it as descriptor 3 when it is not -1.
runresult runtoolwith(const std::filesystem::path& home, const std::vector<std::string>& arguments,
                      const std::vector<std::string>& environment, int handed = -1);

// Runs any command (found on PATH) with no standard input, capturing both output streams.
runresult runcommand(const std::vector<std::string>& command);

// Runs it as runcommand does, with `output` (a descriptor of the test's) as its standard output.
runresult runcommandinto(const std::vector<std::string>& command, int output);

// Everything in an open file, from its start (captured output of a child process).
std::string readdescriptor(int fd);

std::string readfile(const std::filesystem::path& path);
void writefile(const std::filesystem::path& path, const std::string& text);

// Runs the ffmpeg command-line tool quietly; false when it is missing or fails.
bool ffmpeg(const std::vector<std::string>& arguments);

// n windows of one reading as a speaker's list in the result file: "[r, r, r]".
std::string readinglist(const std::string& reading, int n);

// True when the tests run in CI (CI=true): there a missing tool is a broken machine, not a
// reason to test less, so it fails the test instead of skipping it.
bool inci();

// A row of a table that cannot be made on this machine (the ffmpeg tool lacks an encoder, say, or
// the tests do not run as root): the caller leaves that row out and the rest of the table still
// runs. Outside CI the test then ends as skipped, naming the row, rather than passed, since it did
// not check everything it claims; in CI it fails.
void rowmissing(const std::string& what, const std::string& why = "the ffmpeg tool cannot make it");

}  // namespace testing_support

// Skips the whole test when something it needs cannot be had here; in CI it fails instead.
#define SKIP_OR_FAIL_IN_CI(why)    \
  switch (0)                       \
  case 0:                          \
  default:                         \
    if (::testing_support::inci()) \
      GTEST_FAIL() << why;         \
    else                           \
      GTEST_SKIP() << why
