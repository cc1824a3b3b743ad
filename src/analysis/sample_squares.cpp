#include "analysis/sample_squares.hpp"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace speaker_levels::analysis {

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
  // Two sums, one for each half of the pairs, so that each addition waits for one before it and
  // not for two: the loop then runs at the speed of its loads.
  __m128i low = _mm_setzero_si128();
  __m128i high = _mm_setzero_si128();
  const __m128i zero = _mm_setzero_si128();
  for (; i + 8 <= n; i += 8) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 2 * i));
    const __m128i pairs = _mm_madd_epi16(x, x);
    low = _mm_add_epi64(low, _mm_unpacklo_epi32(pairs, zero));
    high = _mm_add_epi64(high, _mm_unpackhi_epi32(pairs, zero));
  }
  std::uint64_t lanes[2];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), _mm_add_epi64(low, high));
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
  // The even and the odd lanes' squares in sums of their own: one addition after another on each,
  // where one sum of both (as clang reorders it) waits for two additions a group.
  __m128i even = _mm_setzero_si128();
  __m128i odd = _mm_setzero_si128();
  for (std::int64_t g = 0; g < groups; ++g) {
    const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12 * g));
    const __m128i v = _mm_srai_epi32(_mm_shuffle_epi8(raw, spread), 8);
    const __m128i high = _mm_srli_epi64(v, 32);
    even = _mm_add_epi64(even, _mm_mul_epi32(v, v));
    odd = _mm_add_epi64(odd, _mm_mul_epi32(high, high));
  }
  std::uint64_t lanes[2];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), _mm_add_epi64(even, odd));
  return lanes[0] + lanes[1];
}

// Whether the SSE4.1 kernel may run. Where the target guarantees SSE4.1 (every Intel Mac that
// runs macOS 11) that is known at compile time; elsewhere the processor is asked once, with the
// cpuid instruction itself: the compiler's own question, __builtin_cpu_supports, needs a runtime
// library that not every toolchain links (zig's, for musl and macOS, lacks it).
bool hassse41() {
#if defined(__SSE4_1__)
  return true;
#else
  static const bool has = [] {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_SSE4_1) != 0;
  }();
  return has;
#endif
}
#endif

std::int64_t square24(const std::uint8_t* s) {
  const auto word = static_cast<std::uint32_t>(s[0]) << 8 | static_cast<std::uint32_t>(s[1]) << 16 |
                    static_cast<std::uint32_t>(s[2]) << 24;
  const std::int64_t v = static_cast<std::int32_t>(word) >> 8;
  return v * v;
}

uint128 squaress24(const std::uint8_t* p, std::int64_t n, s24kernel kernel) {
  uint128 total = 0;
  // 2^46 a sample: a 64-bit sum is safe for 2^17 samples, then it goes into the wide total.
  constexpr std::int64_t block = std::int64_t{1} << 17;
  for (std::int64_t done = 0; done < n; done += block) {
    const std::int64_t end = std::min(n, done + block);
    std::uint64_t sum = 0;
    std::int64_t i = done;
#if defined(__x86_64__)
    if (kernel == s24kernel::sse41) {
      // Whole groups of four whose 16-byte load stays within the run's 3 * n bytes.
      const std::int64_t groups = std::max<std::int64_t>(0, std::min(end - i, n - i - 2) / 4);
      sum += squaress24wide(p + 3 * i, groups);
      i += 4 * groups;
    }
#else
    (void)kernel;  // only the portable loop exists here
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
    case sampleformat::s24: return squaress24(p, n, chosens24kernel());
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
    sum.integersquares +=
        integersquares(chunk.format, chunk.planes[0] + first * chunk.channels * width, frames * chunk.channels);
  }
}

}  // namespace

s24kernel chosens24kernel() {
#if defined(__x86_64__)
  if (hassse41()) return s24kernel::sse41;
#endif
  return s24kernel::portable;
}

uint128 squares24(const std::uint8_t* samples, std::int64_t n, s24kernel kernel) {
  return squaress24(samples, n, kernel);
}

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

}  // namespace speaker_levels::analysis
