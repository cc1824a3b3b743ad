// Reading a result file back for drawing.
//
// The reader is strict about the layout the tool writes (one object, keys speaker1info,
// speaker2info, ... in that order, each a list of numbers) so that a damaged or hand-edited file
// is refused with the place it went wrong instead of being drawn as something it is not.
#pragma once

#include <cmath>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace speaker_levels::view {

// One speaker's readings in window order, in dBFS. A silent window is held as NaN: JSON cannot
// carry NaN, so it never collides with a level that was really measured (not even -1000.0).
using levels = std::vector<double>;

inline bool issilent(double reading) { return std::isnan(reading); }

// The result text does not have the expected layout. what() says where: the parser's byte offset
// for broken JSON, otherwise the key and the reading's index.
class malformedresult : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A failure tied to one file, worded "<what failed>: <file>: <reason>" for the one-line error.
class fileerror : public std::runtime_error {
 public:
  fileerror(const std::string& whatfailed, const std::string& file, const std::string& reason)
      : std::runtime_error(whatfailed + ": " + file + ": " + reason) {}
};

// Every speaker's readings, speaker 1 first; none for "{}". Throws malformedresult.
std::vector<levels> parseresult(std::string_view text);

// Reads and parses the file at path. Throws fileerror when it cannot be read or is malformed.
std::vector<levels> readresultfile(const std::string& path);

}  // namespace speaker_levels::view
