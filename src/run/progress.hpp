// What a person running the tool by hand sees on the terminal: a one-line progress display
// (which speaker, which track, how far its decoding has come) and whole lines such as a warning
// or the closing summary. All of it is shown only when standard error is a terminal, so the
// calling program, which reads standard error from a pipe or file, sees nothing of it.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace speaker_levels::run {

class progressline {
 public:
  // Shows on `out` when `active`; the default is standard error when that is a terminal.
  progressline();
  progressline(std::ostream& out, bool active);
  ~progressline();  // clears the line, also when a failure unwinds past it
  progressline(const progressline&) = delete;
  progressline& operator=(const progressline&) = delete;

  // Redraws only when the whole percentage changes, so decoding is not slowed by the terminal.
  // The name is shown escaped as in an error line.
  void show(std::int64_t speaker, std::int64_t speakers, const std::string& name, double fraction);
  void clear();
  // A whole line of its own (the progress display is cleared first); nothing when not active.
  void note(std::string_view line);

 private:
  std::ostream& out_;
  bool active_;
  bool shown_ = false;
  std::int64_t speaker_ = -1;
  int percent_ = -1;
};

}  // namespace speaker_levels::run
