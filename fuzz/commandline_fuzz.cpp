// Arbitrary arguments: reading the command line and checking the names must accept or refuse
// with a std::runtime_error, never crash or reach past the names given. The input is split into
// arguments at NUL bytes, as a process receives them. The run itself is left out: it removes
// files.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "run/run.hpp"

namespace slr = speaker_levels::run;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> arguments(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      arguments.emplace_back();
    } else {
      arguments.back().push_back(static_cast<char>(data[i]));
    }
  }
  if (size == 0) arguments.clear();
  try {
    const slr::commandline line = slr::readcommandline(arguments);
    slr::checktracknames(line.speakersnumber, line.AudioPathArray);
    // A folder given is never empty (it would be the root), and its path ends in exactly one '/'.
    if (line.folder) {
      const std::string folder = slr::folderJSONpath(*line.folder);
      if (line.folder->empty() || !folder.ends_with('/') || (folder.size() > 1 && folder.ends_with("//")))
        __builtin_trap();
    }
    // Names that pass must stay inside the working folder: no component may be "..".
    if (line.speakersnumber > 0) {
      for (std::int64_t y = 0; y < line.speakersnumber; ++y) {
        const std::string path =
            slr::trackpath(slr::JSONpath("/home"), line.AudioPathArray.at(static_cast<std::size_t>(y)));
        if (path.find("/../") != std::string::npos || path.ends_with("/..")) __builtin_trap();
      }
    }
  } catch (const std::runtime_error&) {
  }
  return 0;
}
