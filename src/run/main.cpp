// speaker-levels: the level of every speaker's track, window by window, in dBFS.
#include <exception>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "run/run.hpp"

int main(int argc, char** argv) {
  try {
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (const auto text = speaker_levels::run::informationrequest(arguments)) {
      std::cout << *text << std::flush;
      return std::cout ? 0 : 1;
    }
    speaker_levels::run::runtool(arguments);
    return 0;
  } catch (const std::bad_alloc&) {
    std::cerr << "speaker-levels: error: out of memory\n";
  } catch (const std::exception& error) {
    // Names and FFmpeg's messages may hold any byte; the error stays one line whatever they hold.
    std::cerr << "speaker-levels: error: " << speaker_levels::run::escapecontrols(error.what()) << '\n';
  }
  return 1;
}
