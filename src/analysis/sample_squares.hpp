// The squares of decoded samples: the layouts the decoder adapter hands over, the sum of squares
// that one window collects, and the kernels that add a run of frames to it (plain loops, and
// SSE2 / SSE4.1 where the machine has them).
//
// Every kernel gives exactly what the plain loop gives: integer squares are summed exactly, and
// floating-point squares go into their running sums in a fixed order, so a sum never depends on
// which kernel ran or how the stream was cut into chunks.
#pragma once

#include <cstdint>

namespace speaker_levels::analysis {

// The sample layouts the decoder adapter hands over. s24 is packed little-endian 3-byte samples
// (WAV payload as it stands); every other integer layout is native-endian.
enum class sampleformat { u8, s16, s24, s32, s64, f32, f64 };

// A piece of decoded audio: `frames` frames of `channels` samples each, either interleaved in
// planes[0] or one plane per channel.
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

// The sum of squares of the samples that fell into one window so far. Integer samples are summed
// exactly in units of 2^-62 of full scale squared (the scale of 32-bit samples). Floating-point
// samples are summed in double precision in four running sums, frame k of the window going into
// sum k mod 4 (its channels in order), added up as (0 + 1) + (2 + 3) at the end: four
// independent chains run four times as fast as one, and the order never depends on how the
// stream was cut into chunks.
struct windowsum {
  uint128 integersquares = 0;
  double floatsquares[4] = {0.0, 0.0, 0.0, 0.0};
  std::int64_t frames = 0;
  std::int64_t samples = 0;

  double floattotal() const { return (floatsquares[0] + floatsquares[1]) + (floatsquares[2] + floatsquares[3]); }
};

// The kernels that sum squares of packed 24-bit samples: the portable loop everywhere, and on
// x86-64 one with SSE4.1 instructions, for processors that have them.
enum class s24kernel { portable, sse41 };

// The kernel foldframes uses for 24-bit samples on this machine.
s24kernel chosens24kernel();

// The sum of squares of n packed 24-bit samples, in units of 2^-62 of full scale squared, by the
// given kernel; sse41 only where chosens24kernel() gives it. Lets tests hold each kernel to the
// same sums.
uint128 squares24(const std::uint8_t* samples, std::int64_t n, s24kernel kernel);

// Adds the squares of frames [first, last) of the chunk to the window's sum.
void foldframes(windowsum& sum, const samplechunk& chunk, std::int64_t first, std::int64_t last);

}  // namespace speaker_levels::analysis
