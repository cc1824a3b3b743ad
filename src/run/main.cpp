// speaker-levels: the level of every speaker's track, window by window, in dBFS.
#include <exception>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "run/run.hpp"

int main(int argc, char** argv) {
  try {
    speaker_levels::run::runtool(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
    return 0;
  } catch (const std::bad_alloc&) {
    std::cerr << "speaker-levels: error: out of memory\n";
  } catch (const std::exception& error) {
    std::cerr << "speaker-levels: error: " << error.what() << '\n';
  }
  return 1;
}
