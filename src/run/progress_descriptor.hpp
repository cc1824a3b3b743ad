// Progress for a calling program: JSON lines on the file descriptor named by the environment
// variable SPEAKER_LEVELS_PROGRESS_FD, which the caller opened (a pipe it reads, most often) and
// which stays the caller's: it is never closed or changed here. Every line is one JSON object:
//
//   {"speaker":1,"speakers":3,"track":"a.wav","fraction":0.4213}   while a track is read
//   {"done":true,"speakers":3,"readings":1800,"removed":3}        after the tracks are removed
//
// Progress never fails or stops a run: a descriptor that is not open, or not open for writing,
// gives no progress at all, and one that fails later (its reader gone, a broken pipe) is given
// up and the run goes on. Writing never waits on a reader that has stopped reading: a line in
// the middle of a track is skipped when the pipe is full, and a track's first and last line and
// the closing one wait for room at most a second, after which progress is given up. Lines go out
// in pieces no larger than the room a pipe promises once poll() reports any, so that no write
// waits, however long the line.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace speaker_levels::run {

inline constexpr const char* progressvariable = "SPEAKER_LEVELS_PROGRESS_FD";

// The descriptor a variable's value names: ASCII digits alone (leading zeros allowed) that fit in
// an int. Anything else (unset, empty, a sign, blanks, letters, too large) names none.
std::optional<int> progressdescriptornamed(const char* value);

class progressdescriptor {
 public:
  using clock = std::function<std::chrono::steady_clock::time_point()>;

  // From SPEAKER_LEVELS_PROGRESS_FD.
  progressdescriptor();
  // `now` is the steady clock unless a test gives its own.
  explicit progressdescriptor(std::optional<int> fd, clock now = std::chrono::steady_clock::now);
  ~progressdescriptor();
  progressdescriptor(const progressdescriptor&) = delete;
  progressdescriptor& operator=(const progressdescriptor&) = delete;

  // Whether lines are still written.
  bool active() const { return fd_ >= 0; }

  // How far a track's file has been read, from 0 at its start to 1 at its end. `edge` marks the
  // first and the last line of a track, which are always written (0 and exactly 1); in between,
  // at most ten lines a second, never falling below an earlier line of the same track, and
  // below 1 until the track's end. The name goes out as given, with each byte that is not
  // well-formed UTF-8 replaced by U+FFFD, so that every line parses.
  void track(std::int64_t speaker, std::int64_t speakers, std::string_view name, double fraction, bool edge);

  // The closing line, once the result is written and the tracks removed.
  void done(std::int64_t speakers, std::int64_t readings, std::int64_t removed);

 private:
  // Writes one line; `wait` for a line that must not be skipped.
  void send(const std::string& line, bool wait);
  void giveup();

  int fd_ = -1;
  clock now_;
  std::chrono::steady_clock::time_point last_{};
  double fraction_ = 0;
  void (*sigpipe_)(int) = SIG_ERR;  // what SIGPIPE did before, restored at the end
};

}  // namespace speaker_levels::run
