// Where the run meets the analysis: one track, decoded by audio_source and folded window by
// window by level_windows, gives its readings.
#pragma once

#include <cstdint>
#include <string>

#include "analysis/audio_source.hpp"
#include "analysis/level_windows.hpp"

namespace speaker_levels::analysis {

// The decibelarray at CutInterval windows per second of the track `name` in the open folder
// `folder` (a descriptor); readinglimit is how many readings it may have at most. Uncompressed
// WAV and W64 are read straight from their packets. Throws speaker_levels::failure whose message
// names the track by `path` and then says what failed.
decibelarray analyzetrack(int folder, const std::string& name, const std::string& path, std::int64_t CutInterval,
                          std::int64_t readinglimit, const progresshandler& progress = {});

// The same, handing each reading to `sink` as soon as it is known to be kept (windowfolder), so
// that none need be held; returns how many there were.
std::int64_t streamtrack(int folder, const std::string& name, const std::string& path, std::int64_t CutInterval,
                         std::int64_t readinglimit, const readingsink& sink, const progresshandler& progress = {});

}  // namespace speaker_levels::analysis
