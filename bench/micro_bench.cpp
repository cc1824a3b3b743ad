// Micro-benchmarks of the inner loops: how fast a decoded chunk is folded into window sums for
// each sample layout, and how fast readings become result text. Run build-bench/bench/micro_bench.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "analysis/level_windows.hpp"
#include "output/result_file.hpp"

namespace sla = speaker_levels::analysis;

namespace {

struct layout {
  sla::sampleformat format;
  bool planar;
  int width;
};

// One second of 48 kHz stereo noise in the given layout, folded at 10 windows per second in
// chunks of 1152 frames (an MP3 frame), so window edges fall inside chunks.
void foldlayout(benchmark::State& state, layout shape) {
  constexpr int rate = 48000;
  constexpr int channels = 2;
  constexpr std::int64_t frames = rate;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(frames * channels * shape.width));
  std::mt19937 random(1);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  if (shape.format == sla::sampleformat::f32) {
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    auto* f = reinterpret_cast<float*>(bytes.data());
    for (std::int64_t i = 0; i < frames * channels; ++i) f[i] = value(random);
  }
  const std::uint8_t* interleaved[1] = {bytes.data()};
  constexpr std::int64_t chunk = 1152;
  for (auto _ : state) {
    sla::windowfolder folder(10, sla::maxreadings);
    for (std::int64_t done = 0; done < frames; done += chunk) {
      const std::int64_t n = std::min(chunk, frames - done);
      const std::uint8_t* planes[2];
      const std::uint8_t* const* data = interleaved;
      if (shape.planar) {
        // Planar layout: the same bytes read as two planes of `frames` samples each.
        planes[0] = bytes.data() + done * shape.width;
        planes[1] = bytes.data() + (frames + done) * shape.width;
        data = planes;
      } else {
        interleaved[0] = bytes.data() + done * channels * shape.width;
      }
      folder.fold({shape.format, shape.planar, channels, rate, n, data});
    }
    benchmark::DoNotOptimize(folder.finish());
  }
  state.SetItemsProcessed(state.iterations() * frames * channels);
}

// One second of 48 kHz float noise, planar, one or two channels, folded straight into window sums
// of 4,800 frames by the given float kernel (the decoder's chunks of 1,024 frames), so the kernels
// can be set against each other on one machine.
void floatkernel(benchmark::State& state, sla::floatkernel kernel, int channels) {
  if (!sla::floatkernelruns(kernel)) {
    state.SkipWithError("this kernel does not run on this machine");
    return;
  }
  constexpr std::int64_t frames = 48000;
  std::vector<float> samples(static_cast<std::size_t>(frames * channels));
  std::mt19937 random(3);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  for (auto& v : samples) v = value(random);
  for (auto _ : state) {
    double total = 0.0;
    for (std::int64_t window = 0; window < frames; window += 4800) {
      sla::windowsum sum;
      for (std::int64_t done = window; done < window + 4800; done += 1024) {
        const std::int64_t n = std::min<std::int64_t>(1024, window + 4800 - done);
        const std::uint8_t* planes[2];
        for (int c = 0; c < channels; ++c)
          planes[c] = reinterpret_cast<const std::uint8_t*>(samples.data() + c * frames + done);
        sla::foldframes(sum, {sla::sampleformat::f32, true, channels, 48000, n, planes}, 0, n, kernel);
      }
      total += sum.floattotal();
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * frames * channels);
}

// One second of 48 kHz stereo 16-bit noise, squared and summed by the given kernel.
void s16kernel(benchmark::State& state, sla::s16kernel kernel) {
  // The kernels are listed narrowest first; every one up to the chosen one runs here.
  if (kernel > sla::chosens16kernel()) {
    state.SkipWithError("this kernel does not run on this machine");
    return;
  }
  std::vector<std::uint8_t> bytes(2 * 96000);
  std::mt19937 random(4);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  for (auto _ : state) benchmark::DoNotOptimize(sla::squares16(bytes.data(), 96000, kernel));
  state.SetItemsProcessed(state.iterations() * 96000);
}

// One second of 48 kHz stereo 32-bit noise, squared and summed by the given kernel.
void s32kernel(benchmark::State& state, sla::s32kernel kernel) {
  if (kernel == sla::s32kernel::avx2 && sla::chosens32kernel() != sla::s32kernel::avx2) {
    state.SkipWithError("this kernel does not run on this machine");
    return;
  }
  std::vector<std::uint8_t> bytes(4 * 96000);
  std::mt19937 random(5);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  for (auto _ : state) benchmark::DoNotOptimize(sla::squares32(bytes.data(), 96000, kernel));
  state.SetItemsProcessed(state.iterations() * 96000);
}

void formatreadings(benchmark::State& state) {
  std::mt19937 random(2);
  std::uniform_real_distribution<double> level(-90.0, 0.0);
  sla::decibelarray readings(100000);
  for (std::size_t i = 0; i < readings.size(); ++i) {
    readings[i] = i % 7 == 0 ? sla::silencemarker : sla::roundtofour(level(random));
  }
  const std::vector<sla::decibelarray> arrays{readings};
  for (auto _ : state) benchmark::DoNotOptimize(speaker_levels::output::resulttext(arrays));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(readings.size()));
}

}  // namespace

BENCHMARK_CAPTURE(foldlayout, u8, layout{sla::sampleformat::u8, false, 1});
BENCHMARK_CAPTURE(foldlayout, s16, layout{sla::sampleformat::s16, false, 2});
BENCHMARK_CAPTURE(foldlayout, s16_planar, layout{sla::sampleformat::s16, true, 2});
BENCHMARK_CAPTURE(foldlayout, s24_packed, layout{sla::sampleformat::s24, false, 3});
BENCHMARK_CAPTURE(foldlayout, s32, layout{sla::sampleformat::s32, false, 4});
BENCHMARK_CAPTURE(foldlayout, s32_planar, layout{sla::sampleformat::s32, true, 4});
BENCHMARK_CAPTURE(foldlayout, f32_planar, layout{sla::sampleformat::f32, true, 4});
BENCHMARK_CAPTURE(foldlayout, f32, layout{sla::sampleformat::f32, false, 4});
BENCHMARK_CAPTURE(floatkernel, portable_mono, sla::floatkernel::portable, 1);
BENCHMARK_CAPTURE(floatkernel, sse2_mono, sla::floatkernel::sse2, 1);
BENCHMARK_CAPTURE(floatkernel, avx2_mono, sla::floatkernel::avx2, 1);
BENCHMARK_CAPTURE(floatkernel, neon_mono, sla::floatkernel::neon, 1);
BENCHMARK_CAPTURE(floatkernel, portable_stereo, sla::floatkernel::portable, 2);
BENCHMARK_CAPTURE(floatkernel, sse2_stereo, sla::floatkernel::sse2, 2);
BENCHMARK_CAPTURE(floatkernel, avx2_stereo, sla::floatkernel::avx2, 2);
BENCHMARK_CAPTURE(floatkernel, neon_stereo, sla::floatkernel::neon, 2);
BENCHMARK_CAPTURE(s16kernel, portable, sla::s16kernel::portable);
BENCHMARK_CAPTURE(s16kernel, sse2, sla::s16kernel::sse2);
BENCHMARK_CAPTURE(s16kernel, avx2, sla::s16kernel::avx2);
BENCHMARK_CAPTURE(s16kernel, avx512, sla::s16kernel::avx512);
BENCHMARK_CAPTURE(s32kernel, portable, sla::s32kernel::portable);
BENCHMARK_CAPTURE(s32kernel, avx2, sla::s32kernel::avx2);
BENCHMARK(formatreadings);
