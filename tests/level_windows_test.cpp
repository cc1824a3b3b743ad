#include "analysis/level_windows.hpp"
#include "analysis/sample_squares.hpp"
#include "test_tracks.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include "failure_kind.hpp"

namespace sla = speaker_levels::analysis;

TEST(TrackLength, RoundsToNearestMillisecondThenSecondTiesToEven) {
  struct row {
    std::int64_t frames;
    int rate;
    std::int64_t ms;
    std::int64_t seconds;
  };
  for (const row r : {row{124800, 48000, 2600, 3}, row{120000, 48000, 2500, 2}, row{168000, 48000, 3500, 4},
                      row{72000, 48000, 1500, 2}, row{24000, 48000, 500, 0}, row{23952, 48000, 499, 0},
                      row{24048, 48000, 501, 1}, row{2963040, 48000, 61730, 62}, row{1, 2000, 0, 0}, row{3, 2000, 2, 0},
                      row{0, 0, 0, 0}, row{110250, 44100, 2500, 2}}) {
    EXPECT_EQ(sla::tracklengthms(r.frames, r.rate), r.ms) << r.frames << " frames at " << r.rate;
    EXPECT_EQ(sla::audiolength2(r.ms), r.seconds) << r.ms << " ms";
  }
}

TEST(WindowCount, IsSecondsTimesRateAndRefusesOverflow) {
  EXPECT_EQ(sla::windowcount(62, 10), 620);
  EXPECT_EQ(sla::windowcount(3, 0), 0);
  EXPECT_EQ(sla::windowcount(3, -4), 0);
  EXPECT_EQ(testing_support::failurekindof([] { sla::windowcount(std::int64_t{1} << 40, std::int64_t{1} << 40); }),
            speaker_levels::failurekind::software);
}

TEST(WindowBounds, StartIsComputedAfreshAndEndIsStartPlusWidth) {
  const auto fifth = sla::windowms(5, 3);
  EXPECT_EQ(fifth.start, 1666.6666666666665);
  EXPECT_EQ(fifth.end, 1999.9999999999998);
  EXPECT_EQ(sla::windowms(6, 3).start, 2000.0);
  // A bound a few ulps short of a whole frame still lands on it.
  EXPECT_EQ(sla::boundframe(fifth.end, 48000), 96000);
  EXPECT_EQ(sla::boundframe(sla::windowms(6, 3).start, 48000), 96000);
}

TEST(RoundToFour, RoundsTheExactValueTiesToEvenAndKeepsTheSign) {
  struct row {
    double level;
    double rounded;
  };
  for (const row r : {row{-23.45678, -23.4568}, row{-20.0, -20.0}, row{-20.03125, -20.0312}, row{-20.09375, -20.0938},
                      row{-6.50004, -6.5}, row{-1000.0, -1000.0}, row{1e-5, 0.0}, row{1.00005, 1.0001}}) {
    EXPECT_EQ(sla::roundtofour(r.level), r.rounded) << r.level;
  }
  // 3.00005 is stored slightly below the half, so it rounds down; scaling by 10^4 would not.
  EXPECT_EQ(sla::roundtofour(3.00005), 3.0);
  const double negativezero = sla::roundtofour(-0.00003);
  EXPECT_EQ(negativezero, 0.0);
  EXPECT_TRUE(std::signbit(negativezero));
  EXPECT_TRUE(sla::issilence(sla::roundtofour(sla::silencemarker)));
}

TEST(RoundToFour, AgreesWithTheCLibraryOnManyLevels) {
  // glibc's printf rounds the exact value (ties to even) and strtod reads back the nearest
  // double: an independent reference. Multiples of 1/32 are exact ties at the fifth decimal.
  std::mt19937_64 random(11);
  std::uniform_real_distribution<double> level(-200.0, 10.0);
  std::uniform_int_distribution<int> sixteenths(-6400, 320);
  for (int i = 0; i < 100000; ++i) {
    const double x = i % 2 == 0 ? level(random) : sixteenths(random) / 32.0 + (i % 4 == 1 ? 0.0 : 1.0 / 64.0);
    char text[64];
    std::snprintf(text, sizeof text, "%.4f", x);
    const double expected = std::strtod(text, nullptr);
    const double got = sla::roundtofour(x);
    ASSERT_EQ(std::memcmp(&got, &expected, sizeof got), 0) << x << ": " << got << " vs " << text;
  }
}

namespace {

sla::samplechunk interleaved(sla::sampleformat format, int channels, int rate, std::int64_t frames,
                             const std::uint8_t* const* planes) {
  return {format, false, channels, rate, frames, planes};
}

// Folds a whole interleaved buffer in pieces of the given sizes, repeated until it is used up.
template <class Sample>
sla::decibelarray foldinpieces(const std::vector<Sample>& samples, sla::sampleformat format, int channels, int rate,
                               std::int64_t CutInterval, const std::vector<std::int64_t>& pieces) {
  sla::windowfolder folder(CutInterval, sla::maxreadings);
  const auto total = static_cast<std::int64_t>(samples.size()) / channels;
  std::int64_t done = 0;
  for (std::size_t i = 0; done < total; ++i) {
    const std::int64_t n = std::min(pieces[i % pieces.size()], total - done);
    const auto* data = reinterpret_cast<const std::uint8_t*>(samples.data() + done * channels);
    folder.fold(interleaved(format, channels, rate, n, &data));
    done += n;
  }
  return folder.finish();
}

void expectsamebits(const sla::decibelarray& a, const sla::decibelarray& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(std::memcmp(&a[i], &b[i], sizeof(double)), 0) << "window " << i << ": " << a[i] << " vs " << b[i];
  }
}

}  // namespace

TEST(WindowFolder, ReadingsDoNotDependOnHowTheStreamIsCut) {
  std::mt19937 random(7);
  std::normal_distribution<double> noise(0.0, 0.1);
  // 2.37 s of stereo at 44.1 kHz: windows of 100 ms and of 1/3 s fall across chunk edges.
  std::vector<std::int16_t> integers;
  std::vector<float> floats;
  for (int i = 0; i < 2 * 104517; ++i) {
    const double v = std::clamp(noise(random), -1.0, 0.99);
    integers.push_back(static_cast<std::int16_t>(v * 32768));
    floats.push_back(static_cast<float>(v));
  }
  for (const std::int64_t rate : {10, 3}) {
    const auto whole = foldinpieces(integers, sla::sampleformat::s16, 2, 44100, rate, {1 << 20});
    EXPECT_EQ(whole.size(), static_cast<std::size_t>(2 * rate));
    expectsamebits(whole, foldinpieces(integers, sla::sampleformat::s16, 2, 44100, rate, {1, 2, 3, 3, 1}));
    expectsamebits(whole, foldinpieces(integers, sla::sampleformat::s16, 2, 44100, rate, {1152}));
    const auto wholefloat = foldinpieces(floats, sla::sampleformat::f32, 2, 44100, rate, {1 << 20});
    expectsamebits(wholefloat, foldinpieces(floats, sla::sampleformat::f32, 2, 44100, rate, {1, 2, 3, 3, 1}));
    expectsamebits(wholefloat, foldinpieces(floats, sla::sampleformat::f32, 2, 44100, rate, {1024}));
  }
}

TEST(WindowFolder, EveryIntegerLayoutMeasuresTheSameSignalAlike) {
  // The same values in every layout: 16-bit samples scaled to the other widths without loss.
  std::mt19937 random(3);
  std::uniform_int_distribution<int> value(-128, 127);
  std::vector<std::int16_t> s16;
  std::vector<std::uint8_t> u8;
  std::vector<std::uint8_t> s24;
  std::vector<std::int32_t> s32;
  std::vector<double> f64;
  for (int i = 0; i < 8000 * 3 + 17; ++i) {
    const int v = value(random);
    u8.push_back(static_cast<std::uint8_t>(v + 128));
    s16.push_back(static_cast<std::int16_t>(v * 256));
    const std::int32_t wide = v * 65536;
    s24.push_back(static_cast<std::uint8_t>(wide));
    s24.push_back(static_cast<std::uint8_t>(wide >> 8));
    s24.push_back(static_cast<std::uint8_t>(wide >> 16));
    s32.push_back(v * 16777216);
    f64.push_back(v / 128.0);
  }
  const auto expected = foldinpieces(s16, sla::sampleformat::s16, 1, 8000, 10, {100});
  ASSERT_EQ(expected.size(), 30u);
  expectsamebits(expected, foldinpieces(u8, sla::sampleformat::u8, 1, 8000, 10, {100}));
  expectsamebits(expected, foldinpieces(s32, sla::sampleformat::s32, 1, 8000, 10, {100}));
  sla::windowfolder packed(10, sla::maxreadings);
  const std::uint8_t* data = s24.data();
  packed.fold(interleaved(sla::sampleformat::s24, 1, 8000, static_cast<std::int64_t>(s24.size() / 3), &data));
  expectsamebits(expected, packed.finish());
  const auto floats = foldinpieces(f64, sla::sampleformat::f64, 1, 8000, 10, {100});
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(floats[i], expected[i], 1e-4);
}

TEST(WindowFolder, PlanarAndInterleavedAgree) {
  const std::vector<float> left{0.5f, 0.25f, -0.5f, 0.0f}, right{0.0f, -0.25f, 0.5f, 1.0f};
  std::vector<float> mixed;
  for (std::size_t i = 0; i < left.size(); ++i) mixed.insert(mixed.end(), {left[i], right[i]});
  const std::uint8_t* planes[] = {reinterpret_cast<const std::uint8_t*>(left.data()),
                                  reinterpret_cast<const std::uint8_t*>(right.data())};
  sla::windowsum planar, packed;
  sla::foldframes(planar, {sla::sampleformat::f32, true, 2, 4, 4, planes}, 0, 4);
  const std::uint8_t* one = reinterpret_cast<const std::uint8_t*>(mixed.data());
  sla::foldframes(packed, {sla::sampleformat::f32, false, 2, 4, 4, &one}, 0, 4);
  EXPECT_EQ(planar.samples, 8);
  EXPECT_EQ(planar.floattotal(), packed.floattotal());
  EXPECT_DOUBLE_EQ(sla::windowlevel(planar), 20 * std::log10(std::sqrt(1.875 / 8)));
}

namespace {

// Sample v / 128 of full scale (v from -128 to 127) in a layout's own bytes: exact in every layout.
std::vector<std::uint8_t> samplebytes(sla::sampleformat format, int v) {
  std::vector<std::uint8_t> bytes;
  const auto append = [&bytes](const auto sample) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&sample);
    bytes.insert(bytes.end(), p, p + sizeof sample);
  };
  switch (format) {
    case sla::sampleformat::u8: append(static_cast<std::uint8_t>(v + 128)); break;
    case sla::sampleformat::s16: append(static_cast<std::int16_t>(v * 256)); break;
    case sla::sampleformat::s24: {
      const std::int32_t wide = v * 65536;
      for (int i = 0; i < 3; ++i) bytes.push_back(static_cast<std::uint8_t>(wide >> (8 * i)));
      break;
    }
    case sla::sampleformat::s32: append(static_cast<std::int32_t>(v * 16777216)); break;
    case sla::sampleformat::s64: append(static_cast<std::int64_t>(v) * (std::int64_t{1} << 56)); break;
    case sla::sampleformat::f32: append(static_cast<float>(v) / 128.0f); break;
    case sla::sampleformat::f64: append(static_cast<double>(v) / 128.0); break;
  }
  return bytes;
}

}  // namespace

// Every layout the decoder hands over, interleaved and planar, three channels, folded from a frame
// other than the first and in two pieces. The samples are whole multiples of 1/128 of full scale
// (-1.0 included), so the sum of their squares is known exactly whatever the layout: a wrong full
// scale, a plane read at another channel's offset or a frame counted twice all change it.
TEST(FoldFrames, EveryLayoutPlanarAndInterleavedSumsExactly) {
  constexpr int channels = 3;
  constexpr std::int64_t frames = 13;
  constexpr std::int64_t first = 2;  // folded: frames [2, 7) then [7, 13)
  constexpr std::int64_t middle = 7;
  const auto value = [](std::int64_t f, int c) { return static_cast<int>((f * 97 + c * 41 + 124) % 256) - 128; };
  std::int64_t expectedsquares = 0;  // in units of (1/128)^2
  for (std::int64_t f = first; f < frames; ++f) {
    for (int c = 0; c < channels; ++c) expectedsquares += value(f, c) * value(f, c);
  }
  ASSERT_EQ(value(4, 0), -128) << "the table should hold a full-scale sample";
  for (const sla::sampleformat format :
       {sla::sampleformat::u8, sla::sampleformat::s16, sla::sampleformat::s24, sla::sampleformat::s32,
        sla::sampleformat::s64, sla::sampleformat::f32, sla::sampleformat::f64}) {
    for (const bool planar : {false, true}) {
      SCOPED_TRACE(testing::Message() << "layout " << static_cast<int>(format)
                                      << (planar ? " planar" : " interleaved"));
      std::vector<std::vector<std::uint8_t>> planes(planar ? channels : 1);
      for (std::int64_t f = 0; f < frames; ++f) {
        for (int c = 0; c < channels; ++c) {
          const auto sample = samplebytes(format, value(f, c));
          auto& plane = planes[planar ? static_cast<std::size_t>(c) : 0];
          plane.insert(plane.end(), sample.begin(), sample.end());
        }
      }
      std::vector<const std::uint8_t*> pointers;
      for (const auto& plane : planes) pointers.push_back(plane.data());
      const sla::samplechunk chunk{format, planar, channels, 8000, frames, pointers.data()};
      sla::windowsum sum;
      sla::foldframes(sum, chunk, first, middle);
      sla::foldframes(sum, chunk, middle, frames);
      EXPECT_EQ(sum.frames, frames - first);
      EXPECT_EQ(sum.samples, (frames - first) * channels);
      EXPECT_EQ(static_cast<double>(sum.integersquares) * 0x1p-62 + sum.floattotal(),
                static_cast<double>(expectedsquares) / 16384.0);
    }
  }
}

// Each square is rounded to a double before it is added, on every machine: a fused multiply-add
// (which compilers emit for `sum += v * v` on arm64, or on x86-64 with FMA, unless told not to)
// rounds only once and gives other bits. Frames 0 and 16 go into the same running sum: 1, then
// w = 1 + 2^-26 + 2^-51, whose exact square is 1 + 2^-25 + 2^-50 + 2^-52 + 2^-76 + 2^-102. Rounded
// first, the square drops its last two terms and the sum 2 + 2^-25 + 2^-50 + 2^-52 lies exactly
// halfway between two doubles, so it rounds to the even one, 2 + 2^-25 + 2^-50; fused, the 2^-76
// tips it to 2 + 2^-25 + 2^-50 + 2^-51. Folded at once (a whole block of 16) and frame by frame.
// (A float's square is exact in a double, so for float samples fusing could change nothing.)
TEST(FoldFrames, SquaresAreRoundedBeforeTheyAreAddedOnEveryMachine) {
  const double w = 1 + 0x1p-26 + 0x1p-51;
  std::vector<double> samples(32, 0.0);
  samples[0] = 1;
  samples[16] = w;
  const auto* plane = reinterpret_cast<const std::uint8_t*>(samples.data());
  const sla::samplechunk chunk{sla::sampleformat::f64, false, 1, 8000, 32, &plane};
  sla::windowsum atonce, framebyframe;
  sla::foldframes(atonce, chunk, 0, 32);
  for (std::int64_t f = 0; f < 32; ++f) sla::foldframes(framebyframe, chunk, f, f + 1);
  EXPECT_EQ(atonce.floattotal(), 2 + 0x1p-25 + 0x1p-50);
  EXPECT_EQ(framebyframe.floattotal(), 2 + 0x1p-25 + 0x1p-50);
}

namespace {

// Set to the processor's model when the tests run on an emulated one (qemu-x86_64 -cpu core2duo or
// Haswell, see CMakeLists.txt), whose /proc/cpuinfo is still the machine's own.
bool emulated() { return std::getenv("SPEAKER_LEVELS_TEST_CPU") != nullptr; }

// Whether this processor has a feature (the Linux name of its flag: sse4_1, avx2, avx512bw), asked
// apart from the code under test: on Linux the kernel's own list of the processor's flags (which
// leaves out AVX2 where the system does not save its registers), elsewhere and on an emulated
// processor the cpuid instruction, which the emulator answers for the model it emulates.
bool processorhas(const std::string& feature) {
#if defined(__x86_64__)
  std::ifstream cpuinfo(emulated() ? "" : "/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);) {
    if (!line.starts_with("flags")) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    for (std::string flag; words >> flag;) {
      if (flag == feature) return true;
    }
    return false;
  }
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (feature == "sse4_1") return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_SSE4_1) != 0;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  if (feature == "avx512bw") return (ebx & bit_AVX512BW) != 0;
  return (ebx & bit_AVX2) != 0;
#else
  (void)feature;
  return false;  // these kernels exist only on x86-64
#endif
}

bool processorhassse41() { return processorhas("sse4_1"); }

}  // namespace

// A processor with SSE4.1 or AVX2 gets the kernels made for it, so those kernels are what the
// tests of 24-bit, 16-bit and float tracks exercise on such a machine; every x86-64 has SSE2 and
// every arm64 NEON.
TEST(FoldFrames, TheWidestKernelsRunWhereTheProcessorHasThem) {
  EXPECT_EQ(sla::chosens24kernel(), processorhassse41() ? sla::s24kernel::sse41 : sla::s24kernel::portable);
#if defined(__x86_64__)
  const bool avx2 = processorhas("avx2");
  const bool avx512 = avx2 && processorhas("avx512bw");
  EXPECT_EQ(sla::chosens16kernel(), avx512 ? sla::s16kernel::avx512
                                    : avx2 ? sla::s16kernel::avx2
                                           : sla::s16kernel::sse2);
  EXPECT_EQ(sla::chosens32kernel(), avx2 ? sla::s32kernel::avx2 : sla::s32kernel::portable);
  EXPECT_EQ(sla::chosenfloatkernel(), avx2 ? sla::floatkernel::avx2 : sla::floatkernel::sse2);
  EXPECT_EQ(sla::floatkernelruns(sla::floatkernel::avx2), avx2);
  EXPECT_TRUE(sla::floatkernelruns(sla::floatkernel::sse2));
  EXPECT_FALSE(sla::floatkernelruns(sla::floatkernel::neon));
#elif defined(__aarch64__)
  EXPECT_EQ(sla::chosens16kernel(), sla::s16kernel::portable);
  EXPECT_EQ(sla::chosens32kernel(), sla::s32kernel::portable);
  EXPECT_EQ(sla::chosenfloatkernel(), sla::floatkernel::neon);
  EXPECT_FALSE(sla::floatkernelruns(sla::floatkernel::sse2));
#endif
}

namespace {

// The float kernels that run here, the portable loop first.
std::vector<sla::floatkernel> runnablefloatkernels() {
  std::vector<sla::floatkernel> kernels;
  for (const auto kernel :
       {sla::floatkernel::portable, sla::floatkernel::sse2, sla::floatkernel::avx2, sla::floatkernel::neon}) {
    if (sla::floatkernelruns(kernel)) kernels.push_back(kernel);
  }
#if defined(__x86_64__)
  // An emulated processor without AVX2 (core2duo) is there for the narrower kernels.
  if (!sla::floatkernelruns(sla::floatkernel::avx2) && !emulated()) {
    testing_support::rowmissing("the AVX2 float kernel", "this processor lacks AVX2");
  }
#endif
  return kernels;
}

// The order every float kernel must add in, written as plainly as it can be: frame k of the window
// into running sum k mod 16, its channels in order, each square rounded on its own line (a square
// and its addition in one expression may be fused by the compiler), then the sums added as the
// upper half onto the lower half.
struct referencesums {
  double lanes[16] = {};
  double total = 0.0;
};

referencesums referencesum(const std::vector<std::vector<double>>& frames) {
  referencesums sums;
  double* lanes = sums.lanes;
  for (std::size_t k = 0; k < frames.size(); ++k) {
    for (const double v : frames[k]) {
      const double square = v * v;
      lanes[k % 16] = lanes[k % 16] + square;
    }
  }
  const double* s = lanes;
  sums.total = (((s[0] + s[8]) + (s[4] + s[12])) + ((s[2] + s[10]) + (s[6] + s[14]))) +
               (((s[1] + s[9]) + (s[5] + s[13])) + ((s[3] + s[11]) + (s[7] + s[15])));
  return sums;
}

}  // namespace

// Every float kernel adds in the one defined order, to the bit, whatever the channel count and
// layout (stereo interleaved has its own vector path, three and six channels interleaved fall back
// to the plain loop), however the window's frames arrive: pieces of 1 to 40 frames move the block
// boundaries against the window's lanes, and long pieces run the vector loop over many blocks.
// The samples span a few binary orders of magnitude, so that nearly every addition rounds and any
// other order (a channel taken out of turn, a frame in the wrong lane, another final sum) gives
// other bits; each running sum is compared as well as the total, where a last bit of one sum
// could be rounded away.
TEST(FoldFrames, FloatKernelsAddInTheReferenceOrderExactly) {
  const auto kernels = runnablefloatkernels();
  std::mt19937 random(30);
  std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
  std::uniform_int_distribution<int> exponent(-12, 0);
  std::uniform_int_distribution<std::int64_t> shortpiece(1, 40);
  constexpr std::int64_t frames = 3001;
  for (const sla::sampleformat format : {sla::sampleformat::f32, sla::sampleformat::f64}) {
    for (const int channels : {1, 2, 3, 6}) {
      for (const bool planar : {false, true}) {
        // The samples, as each layout holds them, and as doubles for the reference.
        std::vector<std::vector<double>> values(frames, std::vector<double>(static_cast<std::size_t>(channels)));
        const int width = format == sla::sampleformat::f32 ? 4 : 8;
        std::vector<std::vector<std::uint8_t>> planes(planar ? static_cast<std::size_t>(channels) : 1);
        for (auto& plane : planes) plane.resize(static_cast<std::size_t>(frames * width * (planar ? 1 : channels)));
        for (std::int64_t f = 0; f < frames; ++f) {
          for (int c = 0; c < channels; ++c) {
            double v = std::ldexp(mantissa(random), exponent(random));
            const auto fv = static_cast<float>(v);
            if (format == sla::sampleformat::f32) v = fv;
            values[static_cast<std::size_t>(f)][static_cast<std::size_t>(c)] = v;
            const std::size_t at = static_cast<std::size_t>((planar ? f : f * channels + c) * width);
            auto& plane = planes[planar ? static_cast<std::size_t>(c) : 0];
            if (format == sla::sampleformat::f32) {
              std::memcpy(&plane[at], &fv, sizeof fv);
            } else {
              std::memcpy(&plane[at], &v, sizeof v);
            }
          }
        }
        std::vector<const std::uint8_t*> pointers;
        for (const auto& plane : planes) pointers.push_back(plane.data());
        const sla::samplechunk chunk{format, planar, channels, 48000, frames, pointers.data()};
        const referencesums expected = referencesum(values);
        for (const sla::floatkernel kernel : kernels) {
          SCOPED_TRACE(testing::Message()
                       << (format == sla::sampleformat::f32 ? "f32 " : "f64 ") << channels
                       << (planar ? " planar" : " interleaved") << ", kernel " << static_cast<int>(kernel));
          for (const bool cut : {false, true}) {
            sla::windowsum sum;
            for (std::int64_t f = 0; f < frames;) {
              const std::int64_t n = cut ? std::min(frames - f, f < 1500 ? shortpiece(random) : 1000) : frames;
              sla::foldframes(sum, chunk, f, f + n, kernel);
              f += n;
            }
            const double got = sum.floattotal();
            EXPECT_EQ(std::memcmp(&got, &expected.total, sizeof got), 0)
                << (cut ? "in pieces: " : "at once: ") << got << " instead of " << expected.total;
            EXPECT_EQ(std::memcmp(sum.floatsquares, expected.lanes, sizeof expected.lanes), 0)
                << (cut ? "in pieces" : "at once") << ": the running sums differ";
          }
        }
      }
    }
  }
}

// Every 16-bit kernel gives the exact sum of squares: runs around the vector widths (8, 16 and 32
// samples), an odd start address, and the extremes, whose pairs of squares (2^31) fill a 32-bit
// lane of pmaddwd.
TEST(FoldFrames, SixteenBitKernelsGiveTheExactSums) {
  std::vector<sla::s16kernel> kernels{sla::s16kernel::portable};
#if defined(__x86_64__)
  kernels.push_back(sla::s16kernel::sse2);
  const sla::s16kernel widest = sla::chosens16kernel();
  if (widest >= sla::s16kernel::avx2) {  // listed narrowest first
    kernels.push_back(sla::s16kernel::avx2);
  } else if (!emulated()) {
    testing_support::rowmissing("the AVX2 16-bit kernel's sums", "this processor lacks AVX2");
  }
  if (widest == sla::s16kernel::avx512) kernels.push_back(sla::s16kernel::avx512);
#endif
  std::mt19937 random(16);
  for (const std::int64_t n : {0, 1, 7, 8, 9, 15, 16, 17, 23, 24, 31, 32, 33, 47, 48, 63, 64, 65, 1000, 65537}) {
    for (const int fill : {0, -32768, 32767}) {  // 0: random samples
      std::vector<std::uint8_t> bytes(static_cast<std::size_t>(2 * n + 1));
      sla::uint128 exact = 0;
      for (std::int64_t i = 0; i < n; ++i) {
        const auto v = static_cast<std::int16_t>(fill != 0 ? fill : static_cast<int>(random() % 65536) - 32768);
        std::memcpy(&bytes[static_cast<std::size_t>(2 * i + 1)], &v, sizeof v);  // from an odd address
        exact += static_cast<sla::uint128>(static_cast<std::int64_t>(v) * v);
      }
      exact <<= 32;  // 16-bit full scale squared is 2^30, in units of 2^-62
      for (const sla::s16kernel kernel : kernels) {
        SCOPED_TRACE(testing::Message() << n << " samples, fill " << fill << ", kernel " << static_cast<int>(kernel));
        EXPECT_TRUE(sla::squares16(bytes.data() + 1, n, kernel) == exact);
      }
    }
  }
}

// Every 32-bit kernel gives the exact sum of squares: runs around the vector width (8 samples), an
// odd start address, and samples whose squares use every bit: -2^31 (2^62, the largest), 2^31 - 1,
// 214,748 (the top bit of the low half set) and -1, each alone and among random ones.
TEST(FoldFrames, ThirtyTwoBitKernelsGiveTheExactSums) {
  std::vector<sla::s32kernel> kernels{sla::s32kernel::portable};
#if defined(__x86_64__)
  if (sla::chosens32kernel() == sla::s32kernel::avx2) {
    kernels.push_back(sla::s32kernel::avx2);
  } else if (!emulated()) {
    testing_support::rowmissing("the AVX2 32-bit kernel's sums", "this processor lacks AVX2");
  }
#endif
  std::mt19937 random(32);
  for (const std::int64_t n : {0, 1, 7, 8, 9, 15, 16, 17, 1000, 65537}) {
    for (const std::int64_t fill : {std::int64_t{0}, std::int64_t{INT32_MIN}, std::int64_t{INT32_MAX},
                                    std::int64_t{214748}, std::int64_t{-1}}) {  // 0: random samples
      std::vector<std::uint8_t> bytes(static_cast<std::size_t>(4 * n + 1));
      sla::uint128 exact = 0;
      for (std::int64_t i = 0; i < n; ++i) {
        const auto v = static_cast<std::int32_t>(
            fill != 0 && i % 3 != 1 ? fill : static_cast<std::int64_t>(random()) - 2147483648);
        std::memcpy(&bytes[static_cast<std::size_t>(4 * i + 1)], &v, sizeof v);  // from an odd address
        exact += static_cast<sla::uint128>(static_cast<std::int64_t>(v) * v);
      }
      for (const sla::s32kernel kernel : kernels) {
        SCOPED_TRACE(testing::Message() << n << " samples, fill " << fill << ", kernel " << static_cast<int>(kernel));
        EXPECT_TRUE(sla::squares32(bytes.data() + 1, n, kernel) == exact);
      }
    }
  }
}

// Every 24-bit kernel gives the exact sum of squares, here counted sample by sample in 128 bits:
// runs that end inside or just after a group of four (the wide kernel's 16-byte loads must stay
// within 3 * n bytes: each run has a buffer of exactly that size, which AddressSanitizer guards),
// an odd start address, the extremes -2^23 and 2^23 - 1, and runs past the 2^17-sample blocks
// whose sums are carried over.
TEST(FoldFrames, TwentyFourBitKernelsGiveTheExactSums) {
  std::vector<sla::s24kernel> kernels{sla::s24kernel::portable};
  if (sla::chosens24kernel() == sla::s24kernel::sse41) {
    kernels.push_back(sla::s24kernel::sse41);
  } else if (!emulated()) {  // there the portable loop is the one to check
#if defined(__x86_64__)
    testing_support::rowmissing("the SSE4.1 kernel's sums", processorhassse41()
                                                                ? "it is not chosen here (see the test above)"
                                                                : "this processor lacks SSE4.1");
#endif
  }
  std::mt19937 random(24);
  for (const std::int64_t n : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 13, 131071, 131072, 131077, 2 * 131072 + 6}) {
    for (const int fill : {0, -8388608, 8388607}) {  // 0: random samples
      std::vector<std::uint8_t> bytes(static_cast<std::size_t>(3 * n));
      sla::uint128 exact = 0;
      for (std::int64_t i = 0; i < n; ++i) {
        const std::int32_t v = fill != 0 ? fill : static_cast<std::int32_t>(random() % 16777216) - 8388608;
        for (int b = 0; b < 3; ++b) {
          bytes[static_cast<std::size_t>(3 * i + b)] = static_cast<std::uint8_t>(v >> (8 * b));
        }
        exact += static_cast<sla::uint128>(static_cast<std::int64_t>(v) * v);
      }
      exact <<= 16;  // 24-bit full scale squared is 2^46, in units of 2^-62
      if (fill == -8388608) {
        ASSERT_TRUE(exact == static_cast<sla::uint128>(n) << 62) << "full scale squared is 1";
      }
      for (const sla::s24kernel kernel : kernels) {
        SCOPED_TRACE(testing::Message() << n << " samples, fill " << fill << ", kernel " << static_cast<int>(kernel));
        EXPECT_TRUE(sla::squares24(bytes.data(), n, kernel) == exact);
        if (n > 1) {  // from an odd address: the last n - 1 samples
          std::vector<std::uint8_t> shifted(bytes.size() - 2);
          std::copy(bytes.begin() + 3, bytes.end(), shifted.begin() + 1);
          const sla::uint128 first = sla::squares24(bytes.data(), 1, kernel);
          EXPECT_TRUE(sla::squares24(shifted.data() + 1, n - 1, kernel) == exact - first);
        }
      }
    }
  }
}

TEST(WindowLevel, SilenceIsMinusInfinity) {
  sla::windowsum empty;
  EXPECT_TRUE(sla::issilence(sla::windowlevel(empty)));
  const std::vector<std::uint8_t> middle(10, 128);  // 8-bit samples are offset by 128
  const std::uint8_t* data = middle.data();
  sla::windowsum zero;
  sla::foldframes(zero, {sla::sampleformat::u8, false, 1, 8000, 10, &data}, 0, 10);
  EXPECT_TRUE(sla::issilence(sla::windowlevel(zero)));
  const std::vector<std::int16_t> half(10, 16384);
  data = reinterpret_cast<const std::uint8_t*>(half.data());
  sla::windowsum level;
  sla::foldframes(level, {sla::sampleformat::s16, false, 1, 8000, 10, &data}, 0, 10);
  EXPECT_EQ(sla::roundtofour(sla::windowlevel(level)), -6.0206);
}

TEST(WindowFolder, NonFiniteSamplesFailOnlyInWindowsThatAreKept) {
  // 1.4 s at 8 kHz, one window a second: the rounding keeps 0-1 s and leaves the rest out. One bad
  // sample among quarter-scale ones; each would put nan or inf into the result file if let through.
  struct bad {
    const char* label;
    sla::sampleformat format;
    double value;
  };
  for (const bad& b : {bad{"NaN", sla::sampleformat::f32, std::nan("")}, bad{"+Inf", sla::sampleformat::f32, HUGE_VAL},
                       bad{"-Inf", sla::sampleformat::f32, -HUGE_VAL},
                       bad{"1e200, whose square overflows", sla::sampleformat::f64, 1e200}}) {
    for (const auto& [badframe, fails] : std::vector<std::pair<std::size_t, bool>>{{500, true}, {11000, false}}) {
      SCOPED_TRACE(std::string(b.label) + (fails ? " in a kept window" : " in the tail"));
      std::vector<float> f32(11200, 0.25f);
      std::vector<double> f64(11200, 0.25);
      f32[badframe] = static_cast<float>(b.value);
      f64[badframe] = b.value;
      const auto* data = b.format == sla::sampleformat::f32 ? reinterpret_cast<const std::uint8_t*>(f32.data())
                                                            : reinterpret_cast<const std::uint8_t*>(f64.data());
      sla::windowfolder folder(1, sla::maxreadings);
      folder.fold(interleaved(b.format, 1, 8000, 11200, &data));
      if (fails) {
        EXPECT_EQ(testing_support::failurekindof([&] { folder.finish(); }), speaker_levels::failurekind::data);
      } else {
        EXPECT_EQ(folder.finish(), sla::decibelarray{-12.0412});
      }
    }
  }
}

TEST(WindowFolder, WindowCountFollowsTheRoundedLength) {
  struct row {
    std::int64_t ms;
    std::int64_t CutInterval;
    std::size_t windows;
    std::size_t firstpastend;  // windows from here on lie wholly past the track's end
  };
  for (const row r : {row{2600, 10, 30, 26}, row{2500, 10, 20, 20}, row{3500, 2, 8, 7}, row{499, 10, 0, 0},
                      row{500, 10, 0, 0}, row{501, 10, 10, 6}, row{2600, 0, 0, 0}, row{2600, -3, 0, 0}}) {
    const std::vector<std::int16_t> loud(static_cast<std::size_t>(r.ms * 8), 8192);
    const auto readings = foldinpieces(loud, sla::sampleformat::s16, 1, 8000, r.CutInterval, {4096});
    ASSERT_EQ(readings.size(), r.windows) << r.ms << " ms at " << r.CutInterval;
    for (std::size_t x = 0; x < readings.size(); ++x) {
      if (x < r.firstpastend) {
        EXPECT_EQ(readings[x], -12.0412) << r.ms << " ms, window " << x;
      } else {
        EXPECT_TRUE(sla::issilence(readings[x])) << r.ms << " ms, window " << x;
      }
    }
  }
}

TEST(WindowFolder, RefusesARateChangeAndTooManyReadings) {
  const std::vector<std::int16_t> samples(48000, 100);
  const std::uint8_t* data = reinterpret_cast<const std::uint8_t*>(samples.data());
  sla::windowfolder changing(10, sla::maxreadings);
  changing.fold(interleaved(sla::sampleformat::s16, 1, 48000, 48000, &data));
  EXPECT_EQ(
      testing_support::failurekindof([&] { changing.fold(interleaved(sla::sampleformat::s16, 1, 44100, 100, &data)); }),
      speaker_levels::failurekind::data);

  // The limit is hit as soon as the decoded length shows it, not at the end of the track.
  sla::windowfolder limited(10, 25);
  limited.fold(interleaved(sla::sampleformat::s16, 1, 48000, 48000, &data));
  limited.fold(interleaved(sla::sampleformat::s16, 1, 48000, 48000, &data));
  EXPECT_EQ(testing_support::failurekindof(
                [&] { limited.fold(interleaved(sla::sampleformat::s16, 1, 48000, 48000, &data)); }),
            speaker_levels::failurekind::software);

  // A huge rate on a track shorter than half a second has no windows and needs no memory.
  sla::windowfolder huge(std::int64_t{1} << 60, sla::maxreadings);
  huge.fold(interleaved(sla::sampleformat::s16, 1, 48000, 20000, &data));
  EXPECT_TRUE(huge.finish().empty());
}

// A piece without samples is a hole in the timeline: its windows read as silence, a window it
// shares with samples reads those samples alone (not diluted by the hole), and it counts against
// the readings limit before anything of it is folded: a hole of 2^62 frames is refused with the
// limit's kind at once, and leaves the folder where it was.
TEST(WindowFolder, AHoleHoldsNoSamplesAndCountsAgainstTheLimit) {
  const std::vector<std::int16_t> samples(12000, 8192);
  const std::uint8_t* data = reinterpret_cast<const std::uint8_t*>(samples.data());
  sla::windowfolder folder(10, sla::maxreadings);
  folder.fold(interleaved(sla::sampleformat::s16, 1, 8000, 12000, &data));   // 1.5 s
  folder.fold(interleaved(sla::sampleformat::s16, 1, 8000, 8400, nullptr));  // to 2.55 s
  folder.fold(interleaved(sla::sampleformat::s16, 1, 8000, 3600, &data));    // to 3 s
  const auto readings = folder.finish();
  ASSERT_EQ(readings.size(), 30u);
  for (std::size_t x = 0; x < readings.size(); ++x) {
    if (x < 15 || x >= 25) {
      EXPECT_EQ(readings[x], -12.0412) << "window " << x;
    } else {
      EXPECT_TRUE(sla::issilence(readings[x])) << "window " << x;
    }
  }

  // At 500 Hz and below, 2^62 frames are more milliseconds than 64 bits hold.
  for (const int rate : {8000, 500, 100}) {
    sla::windowfolder limited(10, sla::maxreadings);
    limited.fold(interleaved(sla::sampleformat::s16, 1, rate, 12000, &data));
    EXPECT_EQ(testing_support::failurekindof(
                  [&] { limited.fold(interleaved(sla::sampleformat::s16, 1, rate, std::int64_t{1} << 62, nullptr)); }),
              speaker_levels::failurekind::software)
        << rate << " Hz";
    EXPECT_EQ(limited.frames(), 12000) << rate << " Hz";
  }
}

// Known answers for integer samples that use every bit of their layout, from a constant signal:
// the square of 214,748 (0xa_bcc5_0d10) has the top bit of its low half set, the extremes fill
// the high half, and -1 sets every bit of the sample itself. A sum that drops or overflows any bit
// of a square reads otherwise (masking the low half with 0x7fffffff makes 214,748 read -80.2071).
TEST(WindowLevel, ConstantsUsingEveryBitReadTheirExactLevel) {
  struct row {
    sla::sampleformat format;
    std::int64_t sample;
    double reading;
  };
  for (const row r : {row{sla::sampleformat::s32, 214748, -80.0}, row{sla::sampleformat::s32, -1, -186.6386},
                      row{sla::sampleformat::s32, INT32_MIN, 0.0}, row{sla::sampleformat::s32, INT32_MAX, -0.0},
                      row{sla::sampleformat::s32, 0x55555555, -3.5218},
                      row{sla::sampleformat::s32, -0x55555556, -3.5218}, row{sla::sampleformat::s24, -1, -138.4738},
                      row{sla::sampleformat::s24, -0x800000, 0.0}, row{sla::sampleformat::s24, 0x7fffff, -0.0},
                      row{sla::sampleformat::s16, -1, -90.309}, row{sla::sampleformat::s16, 32767, -0.0003},
                      row{sla::sampleformat::s16, -32768, 0.0}, row{sla::sampleformat::u8, -1, -42.1442},
                      row{sla::sampleformat::u8, 127, -0.0681}, row{sla::sampleformat::u8, -128, 0.0}}) {
    SCOPED_TRACE(testing::Message() << "layout " << static_cast<int>(r.format) << ", sample " << r.sample);
    // One second at 8 kHz in one piece: every vector kernel gets whole blocks and a tail.
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < 8000; ++i) {
      const auto value = static_cast<std::uint64_t>(r.sample);
      switch (r.format) {
        case sla::sampleformat::u8: bytes.push_back(static_cast<std::uint8_t>(r.sample + 128)); break;
        case sla::sampleformat::s16:
        case sla::sampleformat::s24:
        case sla::sampleformat::s32: {
          const int width = r.format == sla::sampleformat::s16 ? 2 : r.format == sla::sampleformat::s24 ? 3 : 4;
          for (int b = 0; b < width; ++b)
            bytes.push_back(static_cast<std::uint8_t>(value >> (8 * b)));  // little-endian
          break;
        }
        default: FAIL() << "not an integer layout of this table";
      }
    }
    sla::windowfolder folder(10, sla::maxreadings);
    const std::uint8_t* data = bytes.data();
    folder.fold(interleaved(r.format, 1, 8000, 8000, &data));
    const sla::decibelarray readings = folder.finish();
    ASSERT_EQ(readings.size(), 10u);
    for (const double reading : readings) {
      EXPECT_EQ(std::memcmp(&reading, &r.reading, sizeof reading), 0) << reading << " instead of " << r.reading;
    }
  }
}
