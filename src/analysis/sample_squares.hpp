// The squares of decoded samples: the layouts the decoder adapter hands over, the sum of squares
// that one window collects, and the kernels that add a run of frames to it (plain loops, and
// SSE2 / SSE4.1 / AVX2 on x86-64 and NEON on arm64, each where the machine has it).
//
// Every kernel gives exactly what the plain loop gives: integer squares are summed exactly, and
// floating-point squares go into their running sums in one fixed order, so a sum never depends on
// which kernel ran, on which machine, or how the stream was cut into chunks.
#pragma once

#include <cstdint>

namespace speaker_levels::analysis {

// The sample layouts the decoder adapter hands over. s24 is packed little-endian 3-byte samples
// (WAV payload as it stands); every other integer layout is native-endian.
enum class sampleformat { u8, s16, s24, s32, s64, f32, f64 };

// A piece of decoded audio: `frames` frames of `channels` samples each, either interleaved in
// planes[0] or one plane per channel. A piece without planes (null) is a stretch of the track's
// timeline where it holds no samples, a hole its timestamps leave: its frames take their place
// in time and add nothing to any window.
struct samplechunk {
  sampleformat format;
  bool planar;
  int channels;
  int rate;
  std::int64_t frames;
  const std::uint8_t* const* planes;
};

// GCC and Clang give 128-bit integers on every 64-bit target we build for.
__extension__ typedef unsigned __int128 uint128;

// How many running sums a window keeps for floating-point samples.
inline constexpr int floatlanes = 16;

// The sum of squares of the samples that fell into one window so far. Integer samples are summed
// exactly in units of 2^-62 of full scale squared (the scale of 32-bit samples).
//
// Floating-point samples are summed in double precision in 16 running sums: frame k of the window
// goes into sum k mod 16, its channels' squares one after the other in channel order, each square
// rounded to a double before it is added. At the end the upper half of the sums is added onto the
// lower half, lane by lane, until one is left:
//   (((s0 + s8) + (s4 + s12)) + ((s2 + s10) + (s6 + s14))) +
//   (((s1 + s9) + (s5 + s13)) + ((s3 + s11) + (s7 + s15))).
// Sixteen independent chains keep a vector unit busy while each addition waits for the
// one before it in its own chain, and this one order is what every kernel on every machine
// computes, however the stream was cut into chunks.
struct windowsum {
  uint128 integersquares = 0;
  double floatsquares[floatlanes] = {};
  std::int64_t frames = 0;
  std::int64_t samples = 0;

  double floattotal() const {
    double t[floatlanes];
    for (int i = 0; i < floatlanes; ++i) t[i] = floatsquares[i];
    for (int half = floatlanes / 2; half >= 1; half /= 2) {
      for (int i = 0; i < half; ++i) t[i] = t[i] + t[i + half];
    }
    return t[0];
  }
};

// The kernels that sum squares of 32-bit float samples (what the AAC, MP3, Vorbis and Opus
// decoders give): the portable loop everywhere; SSE2 on every x86-64 and AVX2 where the processor
// has it; NEON on arm64. All of them add in the order above.
enum class floatkernel { portable, sse2, avx2, neon };

// The kernel foldframes uses for float samples on this machine: the widest that runs here.
floatkernel chosenfloatkernel();

// Whether the given float kernel can run on this machine (portable always).
bool floatkernelruns(floatkernel kernel);

// The kernels that sum squares of 16-bit samples: the portable loop everywhere, and on x86-64
// SSE2 always, AVX2 and AVX-512BW where the processor has them.
enum class s16kernel { portable, sse2, avx2, avx512 };

// The kernel foldframes uses for 16-bit samples on this machine.
s16kernel chosens16kernel();

// The sum of squares of n 16-bit samples, in units of 2^-62 of full scale squared, by the given
// kernel; sse2, avx2 and avx512 only where chosens16kernel() gives that kernel or a wider one.
uint128 squares16(const std::uint8_t* samples, std::int64_t n, s16kernel kernel);

// The kernels that sum squares of 32-bit samples (what 24-bit FLAC, ALAC and WavPack decode to):
// the portable loop everywhere, and on x86-64 AVX2 where the processor has it.
enum class s32kernel { portable, avx2 };

// The kernel foldframes uses for 32-bit samples on this machine.
s32kernel chosens32kernel();

// The sum of squares of n 32-bit samples, in units of 2^-62 of full scale squared, by the given
// kernel; avx2 only where chosens32kernel() gives it.
uint128 squares32(const std::uint8_t* samples, std::int64_t n, s32kernel kernel);

// The kernels that sum squares of packed 24-bit samples: the portable loop everywhere, and on
// x86-64 one with SSE4.1 instructions, for processors that have them.
enum class s24kernel { portable, sse41 };

// The kernel foldframes uses for 24-bit samples on this machine.
s24kernel chosens24kernel();

// The sum of squares of n packed 24-bit samples, in units of 2^-62 of full scale squared, by the
// given kernel; sse41 only where chosens24kernel() gives it. Lets tests hold each kernel to the
// same sums.
uint128 squares24(const std::uint8_t* samples, std::int64_t n, s24kernel kernel);

// Adds the squares of frames [first, last) of the chunk to the window's sum, by the kernels
// chosen for this machine.
void foldframes(windowsum& sum, const samplechunk& chunk, std::int64_t first, std::int64_t last);

// The same with the given kernel for float samples (it must run here); lets tests hold each float
// kernel to the same order.
void foldframes(windowsum& sum, const samplechunk& chunk, std::int64_t first, std::int64_t last, floatkernel kernel);

}  // namespace speaker_levels::analysis
