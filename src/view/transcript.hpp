// The turns as text, in the forms other tools read: RTTM (speaker diarization's exchange form),
// WebVTT (captions, one voice cue per turn) and CSV.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "view/turns.hpp"

namespace speaker_levels::view {

enum class outputform { svg, rttm, webvtt, csv };

// The form an output file's extension names (.svg, .rttm, .vtt, .csv, in any case), or nothing.
std::optional<outputform> formofname(std::string_view filename);

// The file id of RTTM's second field for a result file's name: the name without its extension,
// with each white space character, ASCII's or Unicode's (which would split the field), written
// as '_'.
std::string rttmfileid(std::string_view resultname);

// The whole text of the turns in one of the text forms, times in milliseconds from the start of
// the result at `rate` windows per second, in order of start time, then of speaker. No turns
// give an empty but valid file: nothing for RTTM, the header alone for WebVTT and CSV.
std::string transcripttext(outputform form, const std::vector<turn>& turns, double rate, std::string_view fileid);

}  // namespace speaker_levels::view
