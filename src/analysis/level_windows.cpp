#include "analysis/level_windows.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/failure.hpp"

namespace speaker_levels::analysis {

std::int64_t tracklengthms(std::int64_t frames, int rate) {
  if (frames <= 0 || rate <= 0) return 0;
  // 128 bits: frames * 1000 must not overflow for any frame count a file can claim.
  const uint128 scaled = static_cast<uint128>(frames) * 1000u;
  uint128 ms = scaled / static_cast<unsigned>(rate);
  const auto twice = 2 * static_cast<std::int64_t>(scaled % static_cast<unsigned>(rate));
  if (twice > rate || (twice == rate && ms % 2 != 0)) ++ms;
  // A hole in the timeline can take a track to 2^62 frames, more milliseconds than 64 bits hold
  // at 500 Hz and below: such a length is the longest there is, never one wrapped round to a
  // short or negative one that the readings limit would let through.
  constexpr auto longest = static_cast<uint128>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(ms, longest));
}

std::int64_t audiolength2(std::int64_t trackms) {
  if (trackms <= 0) return 0;
  std::int64_t seconds = trackms / 1000;
  const std::int64_t rest = trackms % 1000;
  if (rest > 500 || (rest == 500 && seconds % 2 != 0)) ++seconds;
  return seconds;
}

std::int64_t windowcount(std::int64_t seconds, std::int64_t CutInterval) {
  if (seconds <= 0 || CutInterval <= 0) return 0;
  std::int64_t count = 0;
  if (__builtin_mul_overflow(seconds, CutInterval, &count)) {
    throw failure(failurekind::software, "the window count " + std::to_string(seconds) + " s * " +
                                             std::to_string(CutInterval) + " per second does not fit in 64 bits");
  }
  return count;
}

windowbounds windowms(std::int64_t x, std::int64_t CutInterval) {
  const double readinginterval = 1000.0 / static_cast<double>(CutInterval);
  const double start = static_cast<double>(x) * readinginterval;
  return {start, start + readinginterval};
}

// rint rounds as nearbyint does (to nearest, ties to even) without saving and restoring the
// floating-point flags around it, which in musl's nearbyint cost more than the rounding; the
// flags are never read here.
std::int64_t boundframe(double ms, int rate) { return static_cast<std::int64_t>(std::rint(ms * rate / 1000.0)); }

levelreading roundtofour(double level) {
  if (!std::isfinite(level)) return level;
  // Nearly every level is far from a tie at the fifth decimal, and there the scaled level, off
  // the exact product by at most half a unit in its last place (under 10^-9 below 10^7), rounds
  // to the same whole number of ten-thousandths as the exact value. Only levels within 10^-6 of
  // a tie, or too large for that bound, take the exact way below: an hour at 100 windows a
  // second is 360,000 readings a speaker, and the exact way costs several times as much.
  const double scaled = level * 10000.0;
  if (std::fabs(scaled) < 1e7) {
    const double below = std::floor(scaled);
    // Exact, except between -1 and 0, where it is off by far less than the margin.
    const double fraction = scaled - below;
    if (std::fabs(fraction - 0.5) > 1e-6) {
      const double tenthousandths = fraction > 0.5 ? below + 1.0 : below;
      // The same division as the exact way's, so the same double; a level rounded to zero
      // keeps its sign, as the exact way's text does.
      return tenthousandths == 0.0 ? std::copysign(0.0, level) : tenthousandths / 10000.0;
    }
  }
  // to_chars with a precision rounds the exact binary value correctly (ties to even), which
  // scaling by 10^4 and rounding does not. The digits it gives, read as a whole number of
  // ten-thousandths, are exact in a double, and so is 10^4: one correctly rounded division gives
  // the double nearest to the decimal.
  char text[400];
  const auto written = std::to_chars(text, text + sizeof text, level, std::chars_format::fixed, 4);
  double tenthousandths = 0.0;
  for (const char* c = text; c != written.ptr; ++c) {
    if (*c >= '0' && *c <= '9') tenthousandths = tenthousandths * 10.0 + (*c - '0');
  }
  const double magnitude = tenthousandths / 10000.0;
  return text[0] == '-' ? -magnitude : magnitude;  // keeps the sign of a level rounded to zero
}

double windowlevel(const windowsum& sum) {
  if (sum.samples == 0) return silencemarker;
  const double meansquare =
      (static_cast<double>(sum.integersquares) * 0x1p-62 + sum.floattotal()) / static_cast<double>(sum.samples);
  return 20.0 * std::log10(std::sqrt(meansquare));
}

windowfolder::windowfolder(std::int64_t CutInterval, std::int64_t readinglimit, readingsink sink)
    : CutInterval_(CutInterval),
      readinglimit_(readinglimit),
      // With more windows per second than readings allowed, any track of a second or more is
      // refused and a shorter one has no windows: nothing is ever worth folding.
      folding_(CutInterval > 0 && CutInterval <= readinglimit),
      sink_(std::move(sink)) {}

std::int64_t windowfolder::neededreadings(std::int64_t frames) const {
  std::int64_t count = 0;
  const std::int64_t seconds = audiolength2(tracklengthms(frames, rate_));
  if (CutInterval_ <= 0 || seconds <= 0) return 0;
  if (__builtin_mul_overflow(seconds, CutInterval_, &count)) return std::numeric_limits<std::int64_t>::max();
  return count;
}

namespace {

// Only the kept windows count: bad samples in the tail that the rounding leaves out do not.
void checkkept(levelreading reading) {
  if (std::isnan(reading) || reading == std::numeric_limits<double>::infinity()) {
    throw failure(failurekind::data, "the audio holds samples that are not finite numbers, or too large to measure");
  }
}

[[noreturn]] void toomanyreadings(std::int64_t limit, std::int64_t CutInterval) {
  // A guard on memory, not a fault of the track: the rate asks more than a run can hold.
  throw failure(failurekind::software, "too many readings: " + std::to_string(CutInterval) +
                                           " windows per second over this track need more than the " +
                                           std::to_string(limit) + " readings a run may hold");
}
}  // namespace

const windowfolder::framebounds& windowfolder::boundsof(std::int64_t w) {
  framebounds& kept = bounds_[w & 1];
  if (kept.window != w) {
    const auto ms = windowms(w, CutInterval_);
    kept = {w, boundframe(ms.start, rate_), boundframe(ms.end, rate_)};
  }
  return kept;
}

void windowfolder::fold(const samplechunk& chunk) {
  if (chunk.frames <= 0) return;
  if (rate_ == 0) {
    rate_ = chunk.rate;
  } else if (chunk.rate != rate_) {
    // Window bounds are counted in frames of one rate; a second rate would shift every window.
    throw failure(failurekind::data, "the sample rate changes from " + std::to_string(rate_) + " Hz to " +
                                         std::to_string(chunk.rate) + " Hz within the track, which is not supported");
  }
  const std::int64_t first = frames_;
  const std::int64_t last = first + chunk.frames;
  // Checked before the piece is folded: a hole in the timeline costs nothing to hand over, and a
  // damaged timestamp may ask for years of it, whose readings must be refused before they fill
  // memory up to the limit. The track has at least the frames of this piece: the readings that
  // many frames need are sure to be kept, and those taken within it go on at once (a piece may
  // span seconds).
  const std::int64_t needed = neededreadings(last);
  if (needed > readinglimit_) toomanyreadings(readinglimit_, CutInterval_);
  sure_ = needed;
  if (folding_) {
    // Every window that starts before the end of this chunk gets its share of it; windows start
    // in order, so the first one starting after it ends the walk.
    for (std::int64_t w = next_; w < readinglimit_; ++w) {
      const framebounds& bounds = boundsof(w);
      const std::int64_t start = bounds.start;
      if (start >= last) break;
      const auto slot = static_cast<std::size_t>(w - next_);
      if (slot == open_.size()) open_.emplace_back();
      const std::int64_t end = bounds.end;
      if (chunk.planes != nullptr) {
        foldframes(open_[slot], chunk, std::max(start, first) - first, std::min(end, last) - first);
      }
      // A window that ends within this piece is complete: its reading is taken at once, so a
      // piece spanning millions of windows (far more windows a second than samples) never
      // holds them all open.
      if (slot == 0 && end <= last) {
        take(roundtofour(windowlevel(open_.front())));
        open_.pop_front();
        ++next_;
      }
    }
  }
  frames_ = last;
  // Ends never decrease from one window to the next, so finished windows are always at the front.
  while (!open_.empty() && boundsof(next_).end <= frames_) {
    take(roundtofour(windowlevel(open_.front())));
    open_.pop_front();
    ++next_;
  }
}

void windowfolder::take(levelreading reading) {
  readings_.push_back(reading);
  if (sink_) handon(sure_);
}

void windowfolder::handon(std::int64_t upto) {
  while (kept_ < upto && !readings_.empty()) {
    checkkept(readings_.front());
    sink_(readings_.front());
    readings_.pop_front();
    ++kept_;
  }
}

decibelarray windowfolder::finish() {
  const std::int64_t count = windowcount(audiolength2(tracklengthms(frames_, rate_)), CutInterval_);
  if (count > readinglimit_) toomanyreadings(readinglimit_, CutInterval_);
  // Those already handed on are all among the count.
  const auto wanted = static_cast<std::size_t>(count - kept_);
  // Windows still open took the track's last frames; any beyond them lie wholly past its end.
  while (readings_.size() < wanted && !open_.empty()) {
    readings_.push_back(roundtofour(windowlevel(open_.front())));
    open_.pop_front();
  }
  readings_.resize(wanted, silencemarker);
  open_.clear();
  if (sink_) {
    handon(count);
    return {};
  }
  for (const levelreading reading : readings_) checkkept(reading);
  kept_ = count;
  return std::move(readings_);
}

}  // namespace speaker_levels::analysis
