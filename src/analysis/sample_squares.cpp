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
#if defined(__aarch64__)
#include <arm_neon.h>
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

std::uint64_t squaress16portable(const std::uint8_t* bytes, std::int64_t n) {
  std::uint64_t sum = 0;  // 2^30 a sample: no overflow below 2^34 samples, far beyond a window
  for (std::int64_t i = 0; i < n; ++i) {
    std::int16_t v;
    std::memcpy(&v, bytes + 2 * i, sizeof v);
    const std::int32_t wide = v;
    sum += static_cast<std::uint32_t>(wide * wide);
  }
  return sum;
}

#if defined(__x86_64__)
// pmaddwd squares eight samples and adds them in pairs; a pair is at most 2^31, which fits
// an unsigned 32-bit lane, and is widened to 64 bits before it is added up.
// Two sums, one for each half of the pairs, so that each addition waits for one before it and
// not for two: the loop then runs at the speed of its loads. Handles whole groups of eight.
std::uint64_t squaress16sse2(const std::uint8_t* bytes, std::int64_t groups) {
  __m128i low = _mm_setzero_si128();
  __m128i high = _mm_setzero_si128();
  const __m128i zero = _mm_setzero_si128();
  for (std::int64_t g = 0; g < groups; ++g) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16 * g));
    const __m128i pairs = _mm_madd_epi16(x, x);
    low = _mm_add_epi64(low, _mm_unpacklo_epi32(pairs, zero));
    high = _mm_add_epi64(high, _mm_unpackhi_epi32(pairs, zero));
  }
  std::uint64_t lanes[2];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), _mm_add_epi64(low, high));
  return lanes[0] + lanes[1];
}

// The same on sixteen samples at a time. Handles whole groups of sixteen.
__attribute__((target("avx2"))) std::uint64_t squaress16avx2(const std::uint8_t* bytes, std::int64_t groups) {
  __m256i low = _mm256_setzero_si256();
  __m256i high = _mm256_setzero_si256();
  const __m256i zero = _mm256_setzero_si256();
  for (std::int64_t g = 0; g < groups; ++g) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + 32 * g));
    const __m256i pairs = _mm256_madd_epi16(x, x);
    low = _mm256_add_epi64(low, _mm256_unpacklo_epi32(pairs, zero));
    high = _mm256_add_epi64(high, _mm256_unpackhi_epi32(pairs, zero));
  }
  const __m256i both = _mm256_add_epi64(low, high);
  const __m128i halves = _mm_add_epi64(_mm256_castsi256_si128(both), _mm256_extracti128_si256(both, 1));
  std::uint64_t lanes[2];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), halves);
  return lanes[0] + lanes[1];
}

// The same on thirty-two samples at a time, with the 64-bit lanes' halves taken apart by a mask
// and a shift rather than by unpacking: 512-bit shuffles have one port to run on. Twice the AVX2
// loop's width where the processor has AVX-512BW, which lets 16-bit WAV be folded about as fast as
// the just-read packet comes out of the cache. Handles whole groups of thirty-two.
__attribute__((target("avx512f,avx512bw"))) std::uint64_t squaress16avx512(const std::uint8_t* bytes,
                                                                           std::int64_t groups) {
  __m512i low = _mm512_setzero_si512();
  __m512i high = _mm512_setzero_si512();
  const __m512i lowhalves = _mm512_set1_epi64(0xffffffff);
  for (std::int64_t g = 0; g < groups; ++g) {
    const __m512i x = _mm512_loadu_si512(bytes + 64 * g);
    const __m512i pairs = _mm512_madd_epi16(x, x);
    low = _mm512_add_epi64(low, _mm512_and_si512(pairs, lowhalves));
    // The zero-masked shift, which is the plain one with every lane kept: GCC 12's plain form
    // starts from a deliberately undefined vector and warns about it.
    high = _mm512_add_epi64(high, _mm512_maskz_srli_epi64(0xff, pairs, 32));
  }
  std::uint64_t lanes[8];
  _mm512_storeu_si512(lanes, _mm512_add_epi64(low, high));
  std::uint64_t sum = 0;
  for (const std::uint64_t lane : lanes) sum += lane;
  return sum;
}
#endif

uint128 squaress16(const std::uint8_t* bytes, std::int64_t n, s16kernel kernel) {
  std::uint64_t sum = 0;
  std::int64_t i = 0;
#if defined(__x86_64__)
  if (kernel == s16kernel::avx512) {
    sum += squaress16avx512(bytes, n / 32);
    i = n / 32 * 32;
  }
  if (kernel == s16kernel::avx2 || kernel == s16kernel::avx512) {
    sum += squaress16avx2(bytes + 2 * i, (n - i) / 16);
    i += (n - i) / 16 * 16;
  }
  if (kernel != s16kernel::portable) {
    sum += squaress16sse2(bytes + 2 * i, (n - i) / 8);
    i += (n - i) / 8 * 8;
  }
#else
  (void)kernel;    // only the portable loop exists here
#endif
  return static_cast<uint128>(sum + squaress16portable(bytes + 2 * i, n - i)) << shifts16;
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

// Whether AVX2 may run: the processor has it (cpuid leaf 7) and the system saves the wide
// registers on a switch between processes (OSXSAVE set and XCR0 holding the SSE and AVX state).
// Asked once, with the instructions themselves, for the same reason as above.
bool hasavx2() {
  static const bool has = [] {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
    if ((ecx & bit_OSXSAVE) == 0 || (ecx & bit_AVX) == 0) return false;
    unsigned xcr0low = 0, xcr0high = 0;
    __asm__("xgetbv" : "=a"(xcr0low), "=d"(xcr0high) : "c"(0));
    if ((xcr0low & 6u) != 6u) return false;
    if (__get_cpuid_max(0, nullptr) < 7) return false;
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    return (ebx & bit_AVX2) != 0;
  }();
  return has;
}

// Whether the AVX-512BW kernel may run: AVX2 can, the processor has AVX-512F and BW, and the
// system saves the opmask and the 512-bit registers (XCR0 bits 5 to 7). macOS turns that state on
// only at a program's first use, so there the answer is no and AVX2 does the work.
bool hasavx512bw() {
  static const bool has = [] {
    if (!hasavx2()) return false;
    unsigned xcr0low = 0, xcr0high = 0;
    __asm__("xgetbv" : "=a"(xcr0low), "=d"(xcr0high) : "c"(0));
    if ((xcr0low & 0xe6u) != 0xe6u) return false;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    return (ebx & bit_AVX512F) != 0 && (ebx & bit_AVX512BW) != 0;
  }();
  return has;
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

// Squares of 32-bit samples are up to 2^62: the high and the low 32 bits of each are summed apart,
// so that 64-bit sums cannot overflow (2^32 samples a run, far beyond a window).
void squaress32portable(const std::uint8_t* bytes, std::int64_t n, std::uint64_t& high, std::uint64_t& low) {
  for (std::int64_t i = 0; i < n; ++i) {
    std::int32_t sample;  // packet data need not be aligned for 32-bit reads
    std::memcpy(&sample, bytes + 4 * i, sizeof sample);
    const std::int64_t v = sample;
    const auto square = static_cast<std::uint64_t>(v * v);
    high += square >> 32;
    low += square & 0xffffffffu;
  }
}

#if defined(__x86_64__)
// Eight samples at a time: vpmuldq squares the even lanes into 64 bits, and the odd ones after a
// shift down; each square's halves go into sums of their own, as in the plain loop. Handles
// whole groups of eight.
__attribute__((target("avx2"))) void squaress32avx2(const std::uint8_t* bytes, std::int64_t groups, std::uint64_t& high,
                                                    std::uint64_t& low) {
  __m256i highs = _mm256_setzero_si256();
  __m256i lows = _mm256_setzero_si256();
  const __m256i lowhalf = _mm256_set1_epi64x(0xffffffff);
  for (std::int64_t g = 0; g < groups; ++g) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + 32 * g));
    const __m256i even = _mm256_mul_epi32(x, x);
    const __m256i oddlanes = _mm256_srli_epi64(x, 32);
    const __m256i odd = _mm256_mul_epi32(oddlanes, oddlanes);
    highs = _mm256_add_epi64(highs, _mm256_add_epi64(_mm256_srli_epi64(even, 32), _mm256_srli_epi64(odd, 32)));
    lows = _mm256_add_epi64(lows, _mm256_add_epi64(_mm256_and_si256(even, lowhalf), _mm256_and_si256(odd, lowhalf)));
  }
  std::uint64_t h[4], l[4];
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(h), highs);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(l), lows);
  high += (h[0] + h[1]) + (h[2] + h[3]);
  low += (l[0] + l[1]) + (l[2] + l[3]);
}
#endif

uint128 squaress32(const std::uint8_t* bytes, std::int64_t n, s32kernel kernel) {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  std::int64_t i = 0;
#if defined(__x86_64__)
  if (kernel == s32kernel::avx2) {
    squaress32avx2(bytes, n / 8, high, low);
    i = n / 8 * 8;
  }
#else
  (void)kernel;    // only the portable loop exists here
#endif
  squaress32portable(bytes + 4 * i, n - i, high, low);
  return (static_cast<uint128>(high) << 32) + low;
}

uint128 integersquares(sampleformat format, const std::uint8_t* p, std::int64_t n) {
  switch (format) {
    case sampleformat::u8: return squaresu8(p, n);
    case sampleformat::s16: return squaress16(p, n, chosens16kernel());
    case sampleformat::s24: return squaress24(p, n, chosens24kernel());
    case sampleformat::s32: return squaress32(p, n, chosens32kernel());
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

// The float kernels below work on blocks of 16 frames whose first frame goes into lanes[0]: frame
// j of a block into lanes[j], channel by channel, so each lane still takes its frame's channels in
// order. Each takes the frames [f, f + 16 * blocks) it can and returns how many blocks it did; the
// plain loop does the rest.

template <sampleformat Format>
std::int64_t portableblocks(double* lanes, const samplechunk& chunk, std::int64_t f, std::int64_t blocks) {
  for (std::int64_t b = 0; b < blocks; ++b, f += floatlanes) {
    for (int j = 0; j < floatlanes; ++j) lanes[j] = addframe<Format>(lanes[j], chunk, f + j);
  }
  return blocks;
}

#if defined(__x86_64__)
// Two floats' squares added to two lanes: widened to double (exact), squared (one rounding),
// added (another): no multiply-add fused into one rounding, as -ffp-contract=off makes sure.
inline __m128d addsquares(__m128d sum, __m128 two) {
  const __m128d v = _mm_cvtps_pd(two);
  return _mm_add_pd(sum, _mm_mul_pd(v, v));
}

std::int64_t sse2blocks(double* lanes, const samplechunk& chunk, std::int64_t f, std::int64_t blocks) {
  const bool stereo = !chunk.planar && chunk.channels == 2;
  if (!chunk.planar && chunk.channels > 2) return 0;
  __m128d acc[8];
  for (int k = 0; k < 8; ++k) acc[k] = _mm_loadu_pd(lanes + 2 * k);
  const int planes = chunk.planar ? chunk.channels : 1;
  for (std::int64_t b = 0; b < blocks; ++b, f += floatlanes) {
    if (stereo) {
      const auto* p = reinterpret_cast<const float*>(chunk.planes[0]) + 2 * f;
      for (int q = 0; q < 4; ++q) {  // four frames: L R L R L R L R
        const __m128 a = _mm_loadu_ps(p + 8 * q);
        const __m128 c = _mm_loadu_ps(p + 8 * q + 4);
        const __m128 left = _mm_shuffle_ps(a, c, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 right = _mm_shuffle_ps(a, c, _MM_SHUFFLE(3, 1, 3, 1));
        acc[2 * q] = addsquares(addsquares(acc[2 * q], left), right);
        acc[2 * q + 1] = addsquares(addsquares(acc[2 * q + 1], _mm_movehl_ps(left, left)), _mm_movehl_ps(right, right));
      }
    } else {
      for (int c = 0; c < planes; ++c) {
        const auto* p = reinterpret_cast<const float*>(chunk.planes[c]) + f;
        for (int q = 0; q < 4; ++q) {
          const __m128 x = _mm_loadu_ps(p + 4 * q);
          acc[2 * q] = addsquares(acc[2 * q], x);
          acc[2 * q + 1] = addsquares(acc[2 * q + 1], _mm_movehl_ps(x, x));
        }
      }
    }
  }
  for (int k = 0; k < 8; ++k) _mm_storeu_pd(lanes + 2 * k, acc[k]);
  return blocks;
}

__attribute__((target("avx2"))) inline __m256d addsquares4(__m256d sum, __m128 four) {
  const __m256d v = _mm256_cvtps_pd(four);
  return _mm256_add_pd(sum, _mm256_mul_pd(v, v));
}

__attribute__((target("avx2"))) std::int64_t avx2blocks(double* lanes, const samplechunk& chunk, std::int64_t f,
                                                        std::int64_t blocks) {
  const bool stereo = !chunk.planar && chunk.channels == 2;
  if (!chunk.planar && chunk.channels > 2) return 0;
  __m256d acc[4];
  for (int k = 0; k < 4; ++k) acc[k] = _mm256_loadu_pd(lanes + 4 * k);
  const int planes = chunk.planar ? chunk.channels : 1;
  for (std::int64_t b = 0; b < blocks; ++b, f += floatlanes) {
    if (stereo) {
      const auto* p = reinterpret_cast<const float*>(chunk.planes[0]) + 2 * f;
      for (int q = 0; q < 4; ++q) {  // four frames: L R L R L R L R
        const __m128 a = _mm_loadu_ps(p + 8 * q);
        const __m128 c = _mm_loadu_ps(p + 8 * q + 4);
        const __m128 left = _mm_shuffle_ps(a, c, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 right = _mm_shuffle_ps(a, c, _MM_SHUFFLE(3, 1, 3, 1));
        acc[q] = addsquares4(addsquares4(acc[q], left), right);
      }
    } else {
      for (int c = 0; c < planes; ++c) {
        const auto* p = reinterpret_cast<const float*>(chunk.planes[c]) + f;
        for (int q = 0; q < 4; ++q) acc[q] = addsquares4(acc[q], _mm_loadu_ps(p + 4 * q));
      }
    }
  }
  for (int k = 0; k < 4; ++k) _mm256_storeu_pd(lanes + 4 * k, acc[k]);
  return blocks;
}
#endif

#if defined(__aarch64__)
// Widened to double (exact), squared, added: two roundings, never a fused multiply-add (vmulq and
// vaddq are separate instructions, and -ffp-contract=off keeps the compiler from joining them).
inline float64x2_t addsquares(float64x2_t sum, float64x2_t v) { return vaddq_f64(sum, vmulq_f64(v, v)); }

std::int64_t neonblocks(double* lanes, const samplechunk& chunk, std::int64_t f, std::int64_t blocks) {
  const bool stereo = !chunk.planar && chunk.channels == 2;
  if (!chunk.planar && chunk.channels > 2) return 0;
  float64x2_t acc[8];
  for (int k = 0; k < 8; ++k) acc[k] = vld1q_f64(lanes + 2 * k);
  const int planes = chunk.planar ? chunk.channels : 1;
  for (std::int64_t b = 0; b < blocks; ++b, f += floatlanes) {
    if (stereo) {
      const auto* p = reinterpret_cast<const float*>(chunk.planes[0]) + 2 * f;
      for (int q = 0; q < 4; ++q) {  // four frames, split into their left and right samples
        const float32x4x2_t x = vld2q_f32(p + 8 * q);
        acc[2 * q] = addsquares(addsquares(acc[2 * q], vcvt_f64_f32(vget_low_f32(x.val[0]))),
                                vcvt_f64_f32(vget_low_f32(x.val[1])));
        acc[2 * q + 1] =
            addsquares(addsquares(acc[2 * q + 1], vcvt_high_f64_f32(x.val[0])), vcvt_high_f64_f32(x.val[1]));
      }
    } else {
      for (int c = 0; c < planes; ++c) {
        const auto* p = reinterpret_cast<const float*>(chunk.planes[c]) + f;
        for (int q = 0; q < 4; ++q) {
          const float32x4_t x = vld1q_f32(p + 4 * q);
          acc[2 * q] = addsquares(acc[2 * q], vcvt_f64_f32(vget_low_f32(x)));
          acc[2 * q + 1] = addsquares(acc[2 * q + 1], vcvt_high_f64_f32(x));
        }
      }
    }
  }
  for (int k = 0; k < 8; ++k) vst1q_f64(lanes + 2 * k, acc[k]);
  return blocks;
}
#endif

std::int64_t f32blocks(floatkernel kernel, double* lanes, const samplechunk& chunk, std::int64_t f,
                       std::int64_t blocks) {
  switch (kernel) {
#if defined(__x86_64__)
    case floatkernel::sse2: return sse2blocks(lanes, chunk, f, blocks);
    case floatkernel::avx2: return avx2blocks(lanes, chunk, f, blocks);
#endif
#if defined(__aarch64__)
    case floatkernel::neon: return neonblocks(lanes, chunk, f, blocks);
#endif
    default: return 0;
  }
}

template <sampleformat Format>
void addfloatsquares(windowsum& sum, const samplechunk& chunk, std::int64_t first, std::int64_t last,
                     floatkernel kernel) {
  // The window's sums turned so that the chunk's first frame goes into lanes[0]: the blocks of 16
  // then start at lane 0 wherever the window's earlier frames left off.
  // Unsigned and masked: a chunk of one AAC frame is folded in a few hundred nanoseconds, and
  // signed remainders here took a third of that.
  static_assert((floatlanes & (floatlanes - 1)) == 0, "the lanes are turned with a mask");
  constexpr unsigned mask = floatlanes - 1;
  const auto phase = static_cast<unsigned>(sum.frames) & mask;
  double lanes[floatlanes];
  for (unsigned j = 0; j < floatlanes; ++j) lanes[j] = sum.floatsquares[(phase + j) & mask];
  const std::int64_t blocks = (last - first) / floatlanes;
  std::int64_t done = 0;
  if constexpr (Format == sampleformat::f32) done = f32blocks(kernel, lanes, chunk, first, blocks);
  std::int64_t f = first + done * floatlanes;
  portableblocks<Format>(lanes, chunk, f, blocks - done);
  f = first + blocks * floatlanes;
  for (int j = 0; f < last; ++f, ++j) lanes[j] = addframe<Format>(lanes[j], chunk, f);
  for (unsigned j = 0; j < floatlanes; ++j) sum.floatsquares[(phase + j) & mask] = lanes[j];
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

s16kernel chosens16kernel() {
#if defined(__x86_64__)
  if (hasavx512bw()) return s16kernel::avx512;
  return hasavx2() ? s16kernel::avx2 : s16kernel::sse2;
#else
  return s16kernel::portable;
#endif
}

uint128 squares16(const std::uint8_t* samples, std::int64_t n, s16kernel kernel) {
  return squaress16(samples, n, kernel);
}

s32kernel chosens32kernel() {
#if defined(__x86_64__)
  if (hasavx2()) return s32kernel::avx2;
#endif
  return s32kernel::portable;
}

uint128 squares32(const std::uint8_t* samples, std::int64_t n, s32kernel kernel) {
  return squaress32(samples, n, kernel);
}

bool floatkernelruns(floatkernel kernel) {
  switch (kernel) {
    case floatkernel::portable: return true;
#if defined(__x86_64__)
    case floatkernel::sse2: return true;
    case floatkernel::avx2: return hasavx2();
#endif
#if defined(__aarch64__)
    case floatkernel::neon: return true;
#endif
    default: return false;
  }
}

floatkernel chosenfloatkernel() {
#if defined(__x86_64__)
  return hasavx2() ? floatkernel::avx2 : floatkernel::sse2;
#elif defined(__aarch64__)
  return floatkernel::neon;
#else
  return floatkernel::portable;
#endif
}

void foldframes(windowsum& sum, const samplechunk& chunk, std::int64_t first, std::int64_t last, floatkernel kernel) {
  if (last <= first) return;
  const std::int64_t frames = last - first;
  switch (chunk.format) {
    case sampleformat::f32: addfloatsquares<sampleformat::f32>(sum, chunk, first, last, kernel); break;
    case sampleformat::f64: addfloatsquares<sampleformat::f64>(sum, chunk, first, last, kernel); break;
    case sampleformat::s64: addfloatsquares<sampleformat::s64>(sum, chunk, first, last, kernel); break;
    default: foldintegers(sum, chunk, first, last); break;
  }
  sum.frames += frames;
  sum.samples += frames * chunk.channels;
}

void foldframes(windowsum& sum, const samplechunk& chunk, std::int64_t first, std::int64_t last) {
  static const floatkernel kernel = chosenfloatkernel();
  foldframes(sum, chunk, first, last, kernel);
}

}  // namespace speaker_levels::analysis
