/*
 * Formats a run's progress and passes each step to a terminal line and a descriptor. Starting a
 * track stores its number and name, which the later read and finish calls reuse, so it must come
 * first. Reading counts add up across tracks until the closing summary reports them.
 */
#include "run/run_progress.hpp"

#include <algorithm>

#include "run/terminal_text.hpp"

namespace speaker_levels::run {

// The speaker count is tested first, so a count of 0 with a rate of 0 gives only the first
// warning.
std::optional<std::string> numberswarning(std::int64_t speakersnumber, std::int64_t CutInterval, bool keep) {
  if (speakersnumber <= 0) {
    return "speaker-levels: warning: a speaker count of " + std::to_string(speakersnumber) +
           " writes an empty result ({}) and removes no track";
  }
  if (CutInterval <= 0) {
    return "speaker-levels: warning: " + std::to_string(CutInterval) +
           " windows per second leave every speaker's list empty; the tracks are still read" +
           (keep ? "" : " and removed");
  }
  return std::nullopt;
}

std::string summaryline(std::int64_t speakersnumber, std::int64_t readings, const std::string& resultpath) {
  const std::int64_t speakers = std::max<std::int64_t>(speakersnumber, 0);
  return "speaker-levels: " + std::to_string(speakers) + (speakers == 1 ? " speaker, " : " speakers, ") +
         std::to_string(readings) + (readings == 1 ? " reading" : " readings") + " written to " +
         escapecontrols(resultpath);  // the home directory may hold any byte
}

// Both listeners are held by reference and must outlive this object. The warning gets the count as
// given, so -2 is quoted as -2, while speakers_ holds 0.
runprogress::runprogress(std::int64_t speakersnumber, std::int64_t CutInterval, progressline& terminal,
                         progressdescriptor& descriptor, bool keep)
    : speakers_(std::max<std::int64_t>(speakersnumber, 0)), terminal_(terminal), descriptor_(descriptor) {
  if (const auto warning = numberswarning(speakersnumber, CutInterval, keep)) terminal_.note(*warning);
}

void runprogress::trackstarted(std::int64_t speaker, const std::string& name) {
  speaker_ = speaker;
  name_ = name;
  terminal_.show(speaker_, speakers_, name_, 0);
  descriptor_.track(speaker_, speakers_, name_, 0, true);
}

void runprogress::trackread(double fraction) {
  terminal_.show(speaker_, speakers_, name_, fraction);
  descriptor_.track(speaker_, speakers_, name_, fraction, false);
}

void runprogress::trackfinished(std::int64_t readings) {
  // Takes this track's count alone, not a running total: 120 then 80 makes 200.
  readings_ += readings;
  terminal_.show(speaker_, speakers_, name_, 1);
  descriptor_.track(speaker_, speakers_, name_, 1, true);
}

void runprogress::finished(const std::string& resultpath, std::int64_t removed) {
  terminal_.note(summaryline(speakers_, readings_, resultpath));
  descriptor_.done(speakers_, readings_, removed);
}

}  // namespace speaker_levels::run
