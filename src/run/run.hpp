// Run control: the command line, the working folder, the order of a run's stages and the
// removal of the analysed tracks.
//
// A run either completes (result file written, tracks removed) or stops at the first failure
// with a speaker_levels::failure (common/failure.hpp), whose kind gives the exit status. The readings go into a new
// hidden file as they are taken, but it replaces the result file only after the last track is analysed, and tracks
// are removed only after that, so a failed analysis leaves every track and any earlier result file as they were.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/level_windows.hpp"
#include "run/track_places.hpp"

namespace speaker_levels::run {

// The working folder below the home directory, the caller's fixed place for tracks and result.
inline constexpr std::string_view workingfolder = "/Library/Application Support/Kelmora Extension/TEMPFILES/";

inline constexpr std::string_view usageline =
    "speaker-levels [--folder DIR] [--keep] SPEAKERS WINDOWS_PER_SECOND TRACK...";
// The other way to call it: one option alone.
inline constexpr std::string_view informationline = "speaker-levels --help | --version";
// What an error in the command line ends with: the arguments by position, which is what such an
// error is about (and what it has always said, so a caller's log reads the same).
inline constexpr std::string_view argumentsline = "speaker-levels SPEAKERS WINDOWS_PER_SECOND TRACK...";

// The text for `speaker-levels --help` (or -h) or `speaker-levels --version` (the only argument),
// to be printed on standard output; std::nullopt for every other command line.
std::optional<std::string> informationrequest(const std::vector<std::string>& arguments);

struct commandline {
  std::int64_t speakersnumber;
  std::int64_t CutInterval;
  std::vector<std::string> AudioPathArray;
  std::optional<std::string> folder;  // --folder DIR: this run's working folder, as given
  bool keep = false;                  // --keep: the tracks stay after the run
};

// A base-10 whole number: blanks, an optional sign, ASCII digits, blanks. Anything else (empty
// text, 2.0, 1e3, 0x10, "- 3", 1_000, a value beyond 64 bits) throws a usage failure naming
// the argument by `what`.
std::int64_t wholenumber(std::string_view text, std::string_view what);

// Arguments after the program's own name: the options, then speaker count, windows per second
// and track names. Only what comes before the speaker count can be an option: an argument that
// starts with '-' and then a letter or a second '-' ("-3" is a count, and "-3.0" a count refused);
// an unknown one, one given twice or --folder without its folder fails with a line of its own.
// The errors about the arguments by position end with argumentsline.
commandline readcommandline(const std::vector<std::string>& arguments);

// The home directory: HOME when it is set (even empty), else the account's entry in the user
// database; std::nullopt when neither gives one.
std::optional<std::string> homedirectory();

// JSONpath: the home directory without trailing '/', then the working folder; always ends in '/'.
std::string JSONpath(std::string_view home);

// JSONpath for --folder DIR: DIR (relative to the current folder unless it starts with '/')
// without trailing '/', then one '/'; "/" stays "/".
std::string folderJSONpath(std::string_view folder);

// What a complete run does with the tracks it analysed.
enum class aftertracks { remove, keep };

// The track path of a speaker: JSONpath followed directly by the name, nothing normalised.
std::string trackpath(const std::string& JSONpath, const std::string& name);

// Refuses, before anything is read, what would make the run read or delete a file it was not
// given: fewer names than speakers, a name with a ".." component, which could leave the
// working folder (a folder on the way that is a symbolic link is refused by trackplaces), or a
// name that leads to the result file in the working folder ("decibelarrayFULL.json", also with
// "./" or slashes, or in other cases of its letters, the same file where case is ignored), which
// the run would replace and then remove as a track.
void checktracknames(std::int64_t speakersnumber, const std::vector<std::string>& AudioPathArray);

// Fails, naming `what` failed and why, when the working folder does not exist: without this a
// missing folder would read as a missing track or result file. Other faults of the folder (no
// permission, not a folder) are left for the open itself to report.
void checkworkingfolder(const std::string& JSONpath, const std::string& what);

// Analyses the tracks of speakers 1..speakersnumber in order, writes the result file, removes
// the tracks. readinglimit is how many readings the run may have, all tracks together (each
// track may have what the ones before it left); only tests set it lower. It also tells its
// progress (run_progress.hpp): at a terminal, and on the descriptor SPEAKER_LEVELS_PROGRESS_FD.
// With aftertracks::keep (--keep) everything is the same but for the removal, which is left out.
void analyzeaudio(const std::string& JSONpath, std::int64_t speakersnumber, std::int64_t CutInterval,
                  const std::vector<std::string>& AudioPathArray, std::int64_t readinglimit = analysis::maxreadings,
                  aftertracks after = aftertracks::remove);

// For each speaker in order: removes what the track's name leads to, in the folder it was read
// from, if it exists (trackplaces::remove: a symbolic link counts by its target and is removed
// itself); a name that leads nowhere is passed over. Returns how many were removed; throws when an
// existing track cannot be removed.
std::int64_t removetracks(const trackplaces& places);

// The whole run from the arguments after the program's name.
void runtool(const std::vector<std::string>& arguments);

}  // namespace speaker_levels::run
