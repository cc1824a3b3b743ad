// Window arithmetic: how long a track is in whole seconds, how many windows of 1/CutInterval
// second it is cut into, which decoded frames each window covers, and the level of each window.
//
// Nothing here knows the decoder: samples arrive as plain buffers (samplechunk) in the order
// they were decoded, and windowfolder folds them into the sums of the windows they fall in
// (sample_squares does the squaring). Sums of integer samples are exact, so the readings never
// depend on how the decoder happens to cut the stream into chunks.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <vector>

#include "analysis/sample_squares.hpp"

namespace speaker_levels::analysis {

// One reading: a level in dBFS rounded to four decimals, or the silence marker. The marker is
// held as minus infinity (the level of a window without signal), which no rounded level can be,
// so the two kinds stay apart until the result text is written.
using levelreading = double;
inline constexpr levelreading silencemarker = -std::numeric_limits<double>::infinity();
inline bool issilence(levelreading reading) { return reading == silencemarker; }

// The readings of one track, one per window, in window order. They arrive one by one and their
// count is known only at the end; a deque grows by small blocks, so a long track costs about 8
// bytes a reading, where a growing vector would peak near twice that while it copies itself.
using decibelarray = std::deque<levelreading>;

// Takes a track's readings one by one, in window order, as soon as each is known to be kept.
using readingsink = std::function<void(levelreading)>;

// How many readings one run may have, all tracks together. At ten windows per second that is
// over 1,800 hours of audio. The run hands them on to the result file as they are taken, so the
// limit bounds the result's size (about 470 MB), and memory where readings are held (8 bytes
// each and about 5 % for the deque's blocks: some 540 MiB); a larger count is refused as soon
// as the decoded length shows it.
inline constexpr std::int64_t maxreadings = std::int64_t{1} << 26;

// The track length in whole milliseconds: frames * 1000 / rate, rounded to nearest, ties to even
// (the most a 64-bit count holds, where it holds no more).
std::int64_t tracklengthms(std::int64_t frames, int rate);

// audiolength2: the length in whole seconds nearest to ms / 1000, an exact half going to the
// even neighbour (1,500 ms -> 2 s, 2,500 ms -> 2 s, 500 ms -> 0 s).
std::int64_t audiolength2(std::int64_t trackms);

// windowcount, the number of windows (audiolength3): seconds * CutInterval, or 0 when that is not
// positive. Throws std::runtime_error when the product does not fit in 64 bits.
std::int64_t windowcount(std::int64_t seconds, std::int64_t CutInterval);

// The bounds of window x in milliseconds: start = x * (1000 / CutInterval), computed afresh for
// every window, end = start + width. CutInterval must be positive.
struct windowbounds {
  double start;
  double end;
};
windowbounds windowms(std::int64_t x, std::int64_t CutInterval);

// The decoded frame nearest to a bound in milliseconds: round(ms * rate / 1000), ties to even,
// so a bound a few ulps short of a whole frame (1999.9999999999998 ms) still lands on it.
std::int64_t boundframe(double ms, int rate);

// A level rounded to four decimals: the multiple of 0.0001 nearest to the double's exact value,
// ties to even, stored as the nearest double; the sign of a level that rounds to zero is kept.
// Minus infinity stays minus infinity.
levelreading roundtofour(double level);

// 20 * log10 of the RMS of the window's samples against full scale; minus infinity for a window
// with no samples or only zero samples; not a number or plus infinity for floating-point samples
// that are not finite, or whose squares are not (finish() refuses those among the kept readings).
double windowlevel(const windowsum& sum);

// Folds a track's samples, as they are decoded, into the readings of its windows. Only the
// windows that the current piece touches are held open; a window's reading is taken as soon as
// the decoded audio has passed its end. So the open sums take the same memory whatever the
// track's length; what grows is the readings, 8 bytes a window (hence maxreadings), unless they
// are handed on to a sink as they are known to be kept.
class windowfolder {
 public:
  // readinglimit: how many readings this track may have at most (see maxreadings). With a sink,
  // each reading is handed to it as soon as the decoded length shows that the window count will
  // include it (the length only grows, and the count with it), and finish() returns none: the
  // readings held are those of the last second or so, whatever the track's length.
  windowfolder(std::int64_t CutInterval, std::int64_t readinglimit, readingsink sink = {});

  // The next piece of the track (a piece without samples is a hole in its timeline). Throws
  // std::runtime_error when the sample rate changes within the track, or as soon as the track is
  // known to need more readings than the limit: before the piece that would exceed it is folded.
  void fold(const samplechunk& chunk);

  // Ends the track: fixes the window count from the decoded length and returns the readings,
  // exactly windowcount of them (with a sink, hands it the rest and returns none). Windows lying
  // past the end of the track read as silence. Throws std::runtime_error when a kept reading is
  // not a finite level (with a sink, as soon as it is handed on).
  decibelarray finish();

  // How many readings the track has had handed on or returned, once finish() has.
  std::int64_t readings() const { return kept_; }

  std::int64_t frames() const { return frames_; }
  int rate() const { return rate_; }

 private:
  // The window count of a track of `frames` frames (the most a 64-bit count holds, beyond).
  std::int64_t neededreadings(std::int64_t frames) const;
  // A reading taken, handed on at once when the window count is sure to keep it.
  void take(levelreading reading);
  // Hands the sink the readings taken that the window count is now sure to keep (all of them
  // up to `upto`).
  void handon(std::int64_t upto);

  struct framebounds {
    std::int64_t window = -1;
    std::int64_t start = 0;
    std::int64_t end = 0;
  };
  // The frames window w starts and ends at. Every piece asks for the first open window and the one
  // after it, a few hundred times a second of audio; each answer costs divisions and roundings,
  // so the last two are kept, one for even windows and one for odd.
  const framebounds& boundsof(std::int64_t w);

  std::int64_t CutInterval_;
  std::int64_t readinglimit_;
  bool folding_;  // false when no window can ever be kept (CutInterval <= 0 or beyond the limit)
  int rate_ = 0;
  std::int64_t frames_ = 0;
  std::int64_t next_ = 0;       // the first window whose reading is not yet taken
  std::deque<windowsum> open_;  // sums of windows next_, next_ + 1, ...
  decibelarray readings_;       // taken and not yet handed on: windows kept_, kept_ + 1, ...
  readingsink sink_;
  std::int64_t kept_ = 0;  // readings handed on
  std::int64_t sure_ = 0;  // how many readings the frames decoded so far are sure to need
  framebounds bounds_[2];
};

}  // namespace speaker_levels::analysis
