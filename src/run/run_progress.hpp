// Where the run stands, known in one place and told to both listeners: the terminal's progress
// line and closing summary, for a person running the tool by hand, and the JSON lines on the
// progress descriptor, for a calling program. The run's stages only say what happens: a track
// starts, is read, ends; the result is written and the tracks removed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "run/progress.hpp"
#include "run/progress_descriptor.hpp"

namespace speaker_levels::run {

// A one-line warning for a person at a terminal when the numbers look like a typo: a speaker
// count of 0 or less (the result becomes "{}") or a window rate of 0 or less (every list is
// empty, yet the tracks are removed, unless `keep`). std::nullopt when they look as meant.
std::optional<std::string> numberswarning(std::int64_t speakersnumber, std::int64_t CutInterval, bool keep = false);

// The closing line for a person at a terminal: how many speakers and readings, and where (the
// path escaped as in an error line).
std::string summaryline(std::int64_t speakersnumber, std::int64_t readings, const std::string& resultpath);

class runprogress {
 public:
  // Shows the warning above at once, when there is one; `keep`: the run keeps the tracks (--keep).
  runprogress(std::int64_t speakersnumber, std::int64_t CutInterval, progressline& terminal,
              progressdescriptor& descriptor, bool keep = false);

  void trackstarted(std::int64_t speaker, const std::string& name);
  // How far the current track's file has been read, from 0 to 1.
  void trackread(double fraction);
  void trackfinished(std::int64_t readings);
  // The result file is written and the tracks are removed: the run is complete.
  void finished(const std::string& resultpath, std::int64_t removed);

 private:
  std::int64_t speakers_;
  progressline& terminal_;
  progressdescriptor& descriptor_;
  std::int64_t speaker_ = 0;
  std::string name_;
  std::int64_t readings_ = 0;
};

}  // namespace speaker_levels::run
