// Run control: the command line, the working folder, the order of a run's stages and the
// removal of the analysed tracks.
//
// A run either completes (result file written, tracks removed) or stops at the first failure
// with a std::runtime_error. Because the result file is written only after the last track is
// analysed, and tracks are removed only after it is closed, a failed analysis leaves every track
// and any earlier result file as they were.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/level_windows.hpp"

namespace speaker_levels::run {

// The working folder below the home directory, the caller's fixed place for tracks and result.
inline constexpr std::string_view workingfolder = "/Library/Application Support/Kelmora Extension/TEMPFILES/";

inline constexpr std::string_view usageline = "speaker-levels SPEAKERS WINDOWS_PER_SECOND TRACK...";

// The text for `speaker-levels --help` (or -h) or `speaker-levels --version` (the only argument),
// to be printed on standard output; std::nullopt for every other command line.
std::optional<std::string> informationrequest(const std::vector<std::string>& arguments);

struct commandline {
  std::int64_t speakersnumber;
  std::int64_t CutInterval;
  std::vector<std::string> AudioPathArray;
};

// A base-10 whole number: blanks, an optional sign, ASCII digits, blanks. Anything else (empty
// text, 2.0, 1e3, 0x10, "- 3", 1_000, a value beyond 64 bits) throws std::runtime_error naming
// the argument by `what`.
std::int64_t wholenumber(std::string_view text, std::string_view what);

// Arguments after the program's own name: speaker count, windows per second, track names.
// Its errors end with the usage line.
commandline readcommandline(const std::vector<std::string>& arguments);

// The home directory: HOME when it is set (even empty), else the account's entry in the user
// database; std::nullopt when neither gives one.
std::optional<std::string> homedirectory();

// JSONpath: the home directory without trailing '/', then the working folder; always ends in '/'.
std::string JSONpath(std::string_view home);

// The track path of a speaker: JSONpath followed directly by the name, nothing normalised.
std::string trackpath(const std::string& JSONpath, const std::string& name);

// Refuses, before anything is read, what would make the run read or delete a file it was not
// given: fewer names than speakers, or a name with a ".." component, which could leave the
// working folder.
void checktracknames(std::int64_t speakersnumber, const std::vector<std::string>& AudioPathArray);

// Fails, naming `what` failed and why, when the working folder does not exist: without this a
// missing folder would read as a missing track or result file. Other faults of the folder (no
// permission, not a folder) are left for the open itself to report.
void checkworkingfolder(const std::string& JSONpath, const std::string& what);

// A one-line warning for a person at a terminal when the numbers look like a typo: a speaker
// count of 0 or less (the result becomes "{}") or a window rate of 0 or less (every list is
// empty, yet the tracks are removed). std::nullopt when they look as meant.
std::optional<std::string> numberswarning(std::int64_t speakersnumber, std::int64_t CutInterval);

// The closing line for a person at a terminal: how many speakers and readings, and where (the
// path escaped as in an error line).
std::string summaryline(std::int64_t speakersnumber, std::int64_t readings, const std::string& resultpath);

// Analyses the tracks of speakers 1..speakersnumber in order, writes the result file, removes
// the tracks. readinglimit is how many readings the run may hold, all tracks together (each
// track may have what the ones before it left); only tests set it lower. At a terminal it also
// shows progress, the warning above and the summary line.
void analyzeaudio(const std::string& JSONpath, std::int64_t speakersnumber, std::int64_t CutInterval,
                  const std::vector<std::string>& AudioPathArray, std::int64_t readinglimit = analysis::maxreadings);

// For speakers 1..speakersnumber in order: removes what the track path leads to if it exists
// (a symbolic link counts by its target and is removed itself); a path that leads nowhere is
// passed over. Throws when an existing track cannot be removed.
void removetracks(const std::string& JSONpath, std::int64_t speakersnumber,
                  const std::vector<std::string>& AudioPathArray);

// An error message as one line: control characters (a newline in a track name, say, or in
// FFmpeg's text) are written as \n, \t or \xNN, so a caller that reads one line reads it all.
std::string escapecontrols(std::string_view text);

// The whole run from the arguments after the program's name.
void runtool(const std::vector<std::string>& arguments);

}  // namespace speaker_levels::run
