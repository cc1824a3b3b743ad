#include "analysis/level_windows.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace speaker_levels::analysis {

std::int64_t tracklengthms(std::int64_t frames, int rate) {
  if (frames <= 0 || rate <= 0) return 0;
  // 128 bits: frames * 1000 must not overflow for any frame count a file can claim.
  const uint128 scaled = static_cast<uint128>(frames) * 1000u;
  auto ms = static_cast<std::int64_t>(scaled / static_cast<unsigned>(rate));
  const auto twice = 2 * static_cast<std::int64_t>(scaled % static_cast<unsigned>(rate));
  if (twice > rate || (twice == rate && ms % 2 != 0)) ++ms;
  return ms;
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
    throw std::runtime_error("the window count " + std::to_string(seconds) + " s * " +
                             std::to_string(CutInterval) + " per second does not fit in 64 bits");
  }
  return count;
}

windowbounds windowms(std::int64_t x, std::int64_t CutInterval) {
  const double readinginterval = 1000.0 / static_cast<double>(CutInterval);
  const double start = static_cast<double>(x) * readinginterval;
  return {start, start + readinginterval};
}

std::int64_t boundframe(double ms, int rate) {
  return static_cast<std::int64_t>(std::nearbyint(ms * rate / 1000.0));
}

levelreading roundtofour(double level) {
  if (!std::isfinite(level)) return level;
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

namespace {

// Full scale squared of every integer layout, expressed as a shift into units of 2^-62.
constexpr int shiftu8 = 62 - 14;
constexpr int shifts16 = 62 - 30;
constexpr int shifts24 = 62 - 46;

uint128 squaresu8(const std::uint8_t* p, std::int64_t n) {
  std::uint64_t sum = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    const int v = static_cast<int>(p[i]) - 128;
    sum += static_cast<std::uint32_t>(v * v);
  }
  return static_cast<uint128>(sum) << shiftu8;
}

uint128 squaress16(const std::uint8_t* bytes, std::int64_t n) {
  std::uint64_t sum = 0;  // 2^30 a sample: no overflow below 2^34 samples, far beyond a window
  std::int64_t i = 0;
#if defined(__SSE2__)
  // pmaddwd squares eight samples and adds them in pairs; a pair is at most 2^31, which fits
  // an unsigned 32-bit lane, and is widened to 64 bits before it is added up.
  __m128i wide = _mm_setzero_si128();
  const __m128i zero = _mm_setzero_si128();
  for (; i + 8 <= n; i += 8) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 2 * i));
    const __m128i pairs = _mm_madd_epi16(x, x);
    wide = _mm_add_epi64(wide, _mm_unpacklo_epi32(pairs, zero));
    wide = _mm_add_epi64(wide, _mm_unpackhi_epi32(pairs, zero));
  }
  std::uint64_t lanes[2];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), wide);
  sum = lanes[0] + lanes[1];
#endif
  for (; i < n; ++i) {
    std::int16_t v;
    std::memcpy(&v, bytes + 2 * i, sizeof v);
    const std::int32_t wide = v;
    sum += static_cast<std::uint32_t>(wide * wide);
  }
  return static_cast<uint128>(sum) << shifts16;
}

#if defined(__x86_64__)
// Four packed samples at a time: pshufb places each sample's three bytes at the top of a 32-bit
// lane, an arithmetic shift brings the sign down, pmuldq squares two lanes at a time into 64
// bits. Needs 16 readable bytes from the first sample on, so the caller keeps the last few.
__attribute__((target("sse4.1"))) std::uint64_t squaress24wide(const std::uint8_t* p, std::int64_t groups) {
  const __m128i spread = _mm_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11);
  __m128i sum = _mm_setzero_si128();
  for (std::int64_t g = 0; g < groups; ++g) {
    const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12 * g));
    const __m128i v = _mm_srai_epi32(_mm_shuffle_epi8(raw, spread), 8);
    const __m128i odd = _mm_srli_epi64(v, 32);
    sum = _mm_add_epi64(sum, _mm_add_epi64(_mm_mul_epi32(v, v), _mm_mul_epi32(odd, odd)));
  }
  std::uint64_t lanes[2];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), sum);
  return lanes[0] + lanes[1];
}

bool hassse41() {
  static const bool has = __builtin_cpu_supports("sse4.1");
  return has;
}
#endif

std::int64_t square24(const std::uint8_t* s) {
  const auto word = static_cast<std::uint32_t>(s[0]) << 8 | static_cast<std::uint32_t>(s[1]) << 16 |
                    static_cast<std::uint32_t>(s[2]) << 24;
  const std::int64_t v = static_cast<std::int32_t>(word) >> 8;
  return v * v;
}

uint128 squaress24(const std::uint8_t* p, std::int64_t n) {
  uint128 total = 0;
  // 2^46 a sample: a 64-bit sum is safe for 2^17 samples, then it goes into the wide total.
  constexpr std::int64_t block = std::int64_t{1} << 17;
  for (std::int64_t done = 0; done < n; done += block) {
    const std::int64_t end = std::min(n, done + block);
    std::uint64_t sum = 0;
    std::int64_t i = done;
#if defined(__x86_64__)
    if (hassse41()) {
      // Whole groups of four whose 16-byte load stays within the run's 3 * n bytes.
      const std::int64_t groups = std::max<std::int64_t>(0, std::min(end - i, n - i - 2) / 4);
      sum += squaress24wide(p + 3 * i, groups);
      i += 4 * groups;
    }
#endif
    for (; i < end; ++i) sum += static_cast<std::uint64_t>(square24(p + 3 * i));
    total += sum;
  }
  return total << shifts24;
}

uint128 squaress32(const std::uint8_t* bytes, std::int64_t n) {
  // A square is up to 2^62: keep its high and low 32 bits apart so 64-bit sums cannot overflow.
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    std::int32_t sample;  // packet data need not be aligned for 32-bit reads
    std::memcpy(&sample, bytes + 4 * i, sizeof sample);
    const std::int64_t v = sample;
    const auto square = static_cast<std::uint64_t>(v * v);
    high += square >> 32;
    low += square & 0xffffffffu;
  }
  return (static_cast<uint128>(high) << 32) + low;
}

uint128 integersquares(sampleformat format, const std::uint8_t* p, std::int64_t n) {
  switch (format) {
    case sampleformat::u8: return squaresu8(p, n);
    case sampleformat::s16: return squaress16(p, n);
    case sampleformat::s24: return squaress24(p, n);
    case sampleformat::s32: return squaress32(p, n);
    default: return 0;
  }
}

int samplebytes(sampleformat format) {
  switch (format) {
    case sampleformat::u8: return 1;
    case sampleformat::s16: return 2;
    case sampleformat::s24: return 3;
    case sampleformat::s32: return 4;
    case sampleformat::f32: return 4;
    case sampleformat::s64: return 8;
    case sampleformat::f64: return 8;
  }
  return 0;
}

double floatsample(sampleformat format, const std::uint8_t* p) {
  switch (format) {
    case sampleformat::f32: {
      float v;
      std::memcpy(&v, p, sizeof v);
      return v;
    }
    case sampleformat::f64: {
      double v;
      std::memcpy(&v, p, sizeof v);
      return v;
    }
    default: {  // s64: too wide for exact integer sums of squares; full scale is 2^63
      std::int64_t v;
      std::memcpy(&v, p, sizeof v);
      return static_cast<double>(v) * 0x1p-63;
    }
  }
}

// The squares of one frame, its channels in order, added to one running sum.
template <sampleformat Format>
double addframe(double sum, const samplechunk& chunk, std::int64_t f) {
  constexpr int width = Format == sampleformat::f32 ? 4 : 8;
  if (chunk.planar) {
    for (int c = 0; c < chunk.channels; ++c) {
      const double v = floatsample(Format, chunk.planes[c] + f * width);
      sum += v * v;
    }
  } else {
    const std::uint8_t* p = chunk.planes[0] + f * chunk.channels * width;
    for (int c = 0; c < chunk.channels; ++c) {
      const double v = floatsample(Format, p + c * width);
      sum += v * v;
    }
  }
  return sum;
}

template <sampleformat Format>
void addfloatsquares(windowsum& sum, const samplechunk& chunk, std::int64_t first, std::int64_t last) {
  double* lanes = sum.floatsquares;
  std::int64_t f = first;
  // Up to the next frame that goes into sum 0, then four frames at a time.
  for (; f < last && (sum.frames + (f - first)) % 4 != 0; ++f) {
    const auto lane = static_cast<std::size_t>((sum.frames + (f - first)) % 4);
    lanes[lane] = addframe<Format>(lanes[lane], chunk, f);
  }
  // Channel by channel across the four frames: each sum still takes its frame's channels in
  // order, and four neighbouring samples of a plane go into four sums side by side, which the
  // compiler turns into vector instructions.
  constexpr int width = Format == sampleformat::f32 ? 4 : 8;
  double l[4] = {lanes[0], lanes[1], lanes[2], lanes[3]};
  if (chunk.planar) {
    for (; f + 4 <= last; f += 4) {
      for (int c = 0; c < chunk.channels; ++c) {
        const std::uint8_t* p = chunk.planes[c] + f * width;
        for (int j = 0; j < 4; ++j) {
          const double v = floatsample(Format, p + j * width);
          l[j] += v * v;
        }
      }
    }
  } else {
    const std::int64_t step = std::int64_t{chunk.channels} * width;
    for (; f + 4 <= last; f += 4) {
      const std::uint8_t* frame = chunk.planes[0] + f * step;
      for (int c = 0; c < chunk.channels; ++c) {
        for (int j = 0; j < 4; ++j) {
          const double v = floatsample(Format, frame + j * step + c * width);
          l[j] += v * v;
        }
      }
    }
  }
  for (int j = 0; j < 4; ++j) lanes[j] = l[j];
  for (std::size_t lane = 0; f < last; ++f, ++lane) lanes[lane] = addframe<Format>(lanes[lane], chunk, f);
}

void foldintegers(windowsum& sum, const samplechunk& chunk, std::int64_t first, std::int64_t last) {
  const std::int64_t frames = last - first;
  const int width = samplebytes(chunk.format);
  if (chunk.planar) {
    for (int c = 0; c < chunk.channels; ++c) {
      sum.integersquares += integersquares(chunk.format, chunk.planes[c] + first * width, frames);
    }
  } else {
    sum.integersquares += integersquares(chunk.format, chunk.planes[0] + first * chunk.channels * width,
                                         frames * chunk.channels);
  }
}

}  // namespace

void foldframes(windowsum& sum, const samplechunk& chunk, std::int64_t first, std::int64_t last) {
  if (last <= first) return;
  const std::int64_t frames = last - first;
  switch (chunk.format) {
    case sampleformat::f32: addfloatsquares<sampleformat::f32>(sum, chunk, first, last); break;
    case sampleformat::f64: addfloatsquares<sampleformat::f64>(sum, chunk, first, last); break;
    case sampleformat::s64: addfloatsquares<sampleformat::s64>(sum, chunk, first, last); break;
    default: foldintegers(sum, chunk, first, last); break;
  }
  sum.frames += frames;
  sum.samples += frames * chunk.channels;
}

double windowlevel(const windowsum& sum) {
  if (sum.samples == 0) return silencemarker;
  const double meansquare =
      (static_cast<double>(sum.integersquares) * 0x1p-62 + sum.floattotal()) / static_cast<double>(sum.samples);
  return 20.0 * std::log10(std::sqrt(meansquare));
}

windowfolder::windowfolder(std::int64_t CutInterval, std::int64_t readinglimit)
    : CutInterval_(CutInterval),
      readinglimit_(readinglimit),
      // With more windows per second than readings allowed, any track of a second or more is
      // refused and a shorter one has no windows: nothing is ever worth folding.
      folding_(CutInterval > 0 && CutInterval <= readinglimit) {}

std::int64_t windowfolder::neededreadings() const {
  std::int64_t count = 0;
  const std::int64_t seconds = audiolength2(tracklengthms(frames_, rate_));
  if (CutInterval_ <= 0 || seconds <= 0) return 0;
  if (__builtin_mul_overflow(seconds, CutInterval_, &count)) return std::numeric_limits<std::int64_t>::max();
  return count;
}

namespace {
[[noreturn]] void toomanyreadings(std::int64_t limit, std::int64_t CutInterval) {
  throw std::runtime_error("too many readings: " + std::to_string(CutInterval) +
                           " windows per second over this track need more than the " +
                           std::to_string(limit) + " readings a run may hold");
}
}  // namespace

void windowfolder::fold(const samplechunk& chunk) {
  if (chunk.frames <= 0) return;
  if (rate_ == 0) {
    rate_ = chunk.rate;
  } else if (chunk.rate != rate_) {
    // Window bounds are counted in frames of one rate; a second rate would shift every window.
    throw std::runtime_error("the sample rate changes from " + std::to_string(rate_) + " Hz to " +
                             std::to_string(chunk.rate) + " Hz within the track, which is not supported");
  }
  const std::int64_t first = frames_;
  const std::int64_t last = first + chunk.frames;
  if (folding_) {
    // Every window that starts before the end of this chunk gets its share of it; windows start
    // in order, so the first one starting after it ends the walk.
    for (std::int64_t w = next_; w < readinglimit_; ++w) {
      const auto ms = windowms(w, CutInterval_);
      const std::int64_t start = boundframe(ms.start, rate_);
      if (start >= last) break;
      const auto slot = static_cast<std::size_t>(w - next_);
      if (slot == open_.size()) open_.emplace_back();
      const std::int64_t end = boundframe(ms.end, rate_);
      foldframes(open_[slot], chunk, std::max(start, first) - first, std::min(end, last) - first);
      // A window that ends within this piece is complete: its reading is taken at once, so a
      // piece spanning millions of windows (far more windows a second than samples) never
      // holds them all open.
      if (slot == 0 && end <= last) {
        readings_.push_back(roundtofour(windowlevel(open_.front())));
        open_.pop_front();
        ++next_;
      }
    }
  }
  frames_ = last;
  // Ends never decrease from one window to the next, so finished windows are always at the front.
  while (!open_.empty() && boundframe(windowms(next_, CutInterval_).end, rate_) <= frames_) {
    readings_.push_back(roundtofour(windowlevel(open_.front())));
    open_.pop_front();
    ++next_;
  }
  if (neededreadings() > readinglimit_) toomanyreadings(readinglimit_, CutInterval_);
}

decibelarray windowfolder::finish() {
  const std::int64_t count = windowcount(audiolength2(tracklengthms(frames_, rate_)), CutInterval_);
  if (count > readinglimit_) toomanyreadings(readinglimit_, CutInterval_);
  const auto wanted = static_cast<std::size_t>(count);
  // Windows still open took the track's last frames; any beyond them lie wholly past its end.
  while (readings_.size() < wanted && !open_.empty()) {
    readings_.push_back(roundtofour(windowlevel(open_.front())));
    open_.pop_front();
  }
  readings_.resize(wanted, silencemarker);
  open_.clear();
  // Only the kept windows count: bad samples in the tail that the rounding leaves out do not.
  for (const levelreading reading : readings_) {
    if (std::isnan(reading) || reading == std::numeric_limits<double>::infinity()) {
      throw std::runtime_error("the audio holds samples that are not finite numbers, or too large to measure");
    }
  }
  return std::move(readings_);
}

}  // namespace speaker_levels::analysis
