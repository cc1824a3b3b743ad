#include "run/progress.hpp"

#include <unistd.h>

#include <algorithm>
#include <iostream>

#include "run/terminal_text.hpp"

namespace speaker_levels::run {

progressline::progressline() : progressline(std::cerr, ::isatty(STDERR_FILENO) == 1) {}

progressline::progressline(std::ostream& out, bool active) : out_(out), active_(active) {}

progressline::~progressline() { clear(); }

void progressline::show(std::int64_t speaker, std::int64_t speakers, const std::string& name, double fraction) {
  if (!active_) return;
  const int percent = static_cast<int>(std::clamp(fraction, 0.0, 1.0) * 100.0);
  if (speaker == speaker_ && percent == percent_) return;
  speaker_ = speaker;
  percent_ = percent;
  // A name may hold any byte; escaped as in an error line, it cannot move the cursor, clear the
  // screen or break the line. Long names are cut from the front: the end tells tracks apart.
  const std::string shown = keepend(escapecontrols(name), 40);
  // \r and "erase to end of line" redraw in place.
  out_ << "\r\x1b[Kspeaker " << speaker << '/' << speakers << ' ' << shown << ": " << percent << '%' << std::flush;
  shown_ = true;
}

void progressline::clear() {
  if (!shown_) return;
  out_ << "\r\x1b[K" << std::flush;
  shown_ = false;
  speaker_ = -1;
  percent_ = -1;
}

void progressline::note(std::string_view line) {
  if (!active_) return;
  clear();
  out_ << line << '\n' << std::flush;
}

}  // namespace speaker_levels::run
