// speaker-levels: the level of every speaker's track, window by window, in dBFS.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "common/failure.hpp"
#include "run/run.hpp"
#include "run/terminal_text.hpp"

namespace {

// Names and FFmpeg's messages may hold any byte; the error stays one line whatever they hold.
int failed(speaker_levels::failurekind kind, const std::string& what) {
  std::cerr << "speaker-levels: error: " << speaker_levels::run::escapecontrols(what) << '\n';
  return speaker_levels::exitstatus(kind);
}

}  // namespace

int main(int argc, char** argv) {
  using speaker_levels::failurekind;
  // Out of memory must end in the one line below like any failure. The C++ library's operator new
  // throws std::bad_alloc by itself, but mimalloc's (the allocator of the static Linux binaries)
  // aborts the process unless a handler is installed; this one makes both throw.
  std::set_new_handler([] { throw std::bad_alloc(); });
  // A reader that has gone (standard output for --help or --version, standard error, a progress
  // pipe) must not end the run with SIGPIPE, which no caller can tell from a crash: ignored, the
  // write fails with EPIPE, and the status says what became of the run. Every write here already
  // handles its own failure, and nothing here starts another program that would inherit this.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (const auto text = speaker_levels::run::informationrequest(arguments)) {
      errno = 0;
      std::cout << *text << std::flush;
      if (!std::cout) {
        throw speaker_levels::failure(failurekind::io,
                                      std::string("cannot write to standard output") +
                                          (errno != 0 ? std::string(": ") + std::strerror(errno) : ""));
      }
      return 0;
    }
    speaker_levels::run::runtool(arguments);
    return 0;
  } catch (const speaker_levels::failure& error) {
    return failed(error.kind(), error.what());
  } catch (const std::bad_alloc&) {
    return failed(failurekind::software, "out of memory");
  } catch (const std::exception& error) {
    return failed(failurekind::software, error.what());
  }
}
