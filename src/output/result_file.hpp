// The result file: the exact text of decibelarrayFULL.json and its writing.
//
// The layout is fixed to the byte because the calling program reads it as it is:
//   {"speaker1info":[-31.0542, -1000, -27.5],"speaker2info":[]}
// no white space but the single space after each comma inside a list, no line break.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/level_windows.hpp"

namespace speaker_levels::output {

// The file's name inside the working folder.
inline constexpr std::string_view resultfilename = "decibelarrayFULL.json";

// The text that stands for a silent window. A real level of -1000 dBFS is written "-1000.0".
inline constexpr std::string_view silencetext = "-1000";

// The key of speaker y (counted from 1): "speaker<y>info".
std::string speakerkey(long long y);

// The text of one reading: "-1000" for the silence marker, otherwise the shortest fixed-point
// text with one to four decimals that reads back as the stored level ("-20.0", "-0.0", "-6.5").
// Writes at most 32 characters into out and returns the end.
char* formatreading(char* out, analysis::levelreading reading);

// Streams the whole result text for the given speakers' arrays, in speaker order.
void writeresulttext(std::ostream& out, const std::vector<analysis::decibelarray>& arrays);

// The whole result text as a string, for callers that want it at once.
std::string resulttext(const std::vector<analysis::decibelarray>& arrays);

// The process id in the name of a run's hidden file (".decibelarrayFULL.json.PID.RANDOM.part"),
// or nothing when the name is not exactly of that form.
std::optional<long> leftoverprocess(std::string_view name);

// Writes the result text to JSONpath + "decibelarrayFULL.json". The working folder is not
// created. Normally the text goes into a new hidden file in the folder (the permission bits of
// the file it replaces, else 0666 less the umask), is flushed to the disk and renamed over the
// result, so a reader or a concurrent run only ever sees the earlier text or a complete new one;
// on any failure the new file is removed and the earlier result stays. Where no new file may be
// made in the folder, or the result's path is a symbolic link, the file is written in place
// (created or cut to zero length) and a failure part-way leaves it incomplete. Before writing,
// the hidden files that runs killed part-way left in the folder are removed: those that no run
// holds locked, whatever process id their name holds (each run locks its own; one whose new
// file another run took before the lock starts again under a new name).
// Throws std::runtime_error naming the file and the operating system's reason when it cannot be
// opened or written, and at once when its path is not a regular file or a link to one (a FIFO,
// a socket, a device).
void writeresultfile(const std::string& JSONpath, const std::vector<analysis::decibelarray>& arrays);

}  // namespace speaker_levels::output
