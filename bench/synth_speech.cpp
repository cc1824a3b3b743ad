// Writes a speech-like test track as a 48 kHz (or --rate) 24-bit mono WAV file.
//
// The benchmark needs hours of audio that behaves like a recorded speaker: voiced bursts
// (syllables) grouped into phrases and speaking turns, pauses with only a low noise floor,
// and a few stretches of exact digital zero, the case where a level meter must not take a
// logarithm of zero. Everything comes from a fixed-seed generator, so the same arguments
// always give the same bytes, and it streams block by block, so an hour costs about a second
// and no more memory than one block.
//
//   synth_speech SPEAKER SECONDS OUT.wav [RATE]
//
// SPEAKER is 1, 2 or 3 (each has its own pitch, loudness, noise floor and timing);
// SECONDS may be fractional. The file is written to OUT.wav.partial and renamed at the end,
// so an interrupted run never leaves a file that looks complete.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// splitmix64: tiny, fast and identical on every platform, unlike the distributions of <random>
// whose output the standard leaves to each library.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30U)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27U)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31U);
  }
  // Uniform in [0, 1).
  double unit() { return static_cast<double>(next() >> 11U) * 0x1.0p-53; }
  double uniform(double lo, double hi) { return lo + (hi - lo) * unit(); }
  int between(int lo, int hi) { return lo + static_cast<int>(next() % static_cast<std::uint64_t>(hi - lo + 1)); }

 private:
  std::uint64_t state_;
};

struct Voice {
  double f0;                      // typical fundamental in Hz
  double level;                   // peak amplitude of the loudest syllable, full scale = 1
  double noise_dbfs;              // RMS of the noise floor
  double talkativeness;           // scales the speaking turns against the listening gaps
  std::array<double, 8> vowel_a;  // harmonic amplitudes of two vowel colours; each syllable
  std::array<double, 8> vowel_b;  // mixes them in its own proportion
};

constexpr std::array<Voice, 3> voices{{
    {112.0,
     0.50,
     -66.0,
     1.0,
     {1.0, 0.55, 0.40, 0.20, 0.12, 0.08, 0.05, 0.03},
     {0.6, 0.9, 0.30, 0.35, 0.10, 0.06, 0.04, 0.02}},
    {208.0,
     0.25,
     -72.0,
     0.6,
     {1.0, 0.35, 0.25, 0.10, 0.06, 0.03, 0.02, 0.01},
     {0.8, 0.20, 0.50, 0.15, 0.05, 0.02, 0.01, 0.01}},
    {151.0,
     0.85,
     -60.0,
     1.4,
     {1.0, 0.70, 0.50, 0.30, 0.20, 0.10, 0.08, 0.05},
     {0.5, 1.0, 0.60, 0.20, 0.15, 0.10, 0.05, 0.03}},
}};

constexpr int table_size = 4096;  // one period; linear interpolation keeps it clean enough

// One period of a harmonic series, scaled so its peak is 1.
std::vector<float> make_table(const std::array<double, 8>& harmonics) {
  std::vector<double> t(table_size + 1);
  double peak = 0.0;
  for (int i = 0; i < table_size; ++i) {
    double v = 0.0;
    const double x = 2.0 * std::numbers::pi * i / table_size;
    for (std::size_t h = 0; h < harmonics.size(); ++h) {
      v += harmonics[h] * std::sin(static_cast<double>(h + 1) * x + 0.3 * static_cast<double>(h));
    }
    t[static_cast<std::size_t>(i)] = v;
    peak = std::max(peak, std::abs(v));
  }
  t[table_size] = t[0];  // guard entry so interpolation never wraps
  std::vector<float> out(t.size());
  for (std::size_t i = 0; i < t.size(); ++i) out[i] = static_cast<float>(t[i] / peak);
  return out;
}

struct Syllable {
  std::int64_t start = 0;
  std::int64_t end = 0;  // exclusive
  double f_start = 0.0, f_end = 0.0, amplitude = 0.0, mix = 0.0;
};

// Lays out syllables one after another: phrases of a few syllables, short pauses between
// phrases, long gaps between speaking turns (when the other speakers would be talking).
class Planner {
 public:
  Planner(const Voice& v, std::uint64_t seed, double rate) : v_(v), rng_(seed), rate_(rate) {}

  Syllable next(std::int64_t previous_end) {
    std::int64_t start = previous_end;
    if (left_in_phrase_ == 0) {
      if (start >= turn_end_) {
        start += seconds(rng_.uniform(0.8, 9.0) / v_.talkativeness);
        turn_end_ = start + seconds(rng_.uniform(2.0, 14.0) * v_.talkativeness);
      } else {
        start += seconds(rng_.uniform(0.15, 0.8));
      }
      left_in_phrase_ = rng_.between(2, 11);
      phrase_pitch_ = v_.f0 * rng_.uniform(0.85, 1.2);
      phrase_loudness_ = rng_.uniform(0.35, 1.0);
    } else {
      start += seconds(rng_.uniform(0.0, 0.07));
    }
    --left_in_phrase_;
    Syllable s;
    s.start = start;
    s.end = start + seconds(rng_.uniform(0.07, 0.34));
    // Pitch drifts down over a phrase, as it does in speech, with a glide inside each syllable.
    phrase_pitch_ *= rng_.uniform(0.94, 1.02);
    s.f_start = phrase_pitch_ * rng_.uniform(0.95, 1.08);
    s.f_end = phrase_pitch_ * rng_.uniform(0.88, 1.05);
    s.amplitude = v_.level * phrase_loudness_ * rng_.uniform(0.55, 1.0);
    s.mix = rng_.unit();
    return s;
  }

 private:
  std::int64_t seconds(double s) const { return static_cast<std::int64_t>(s * rate_); }

  const Voice& v_;
  Rng rng_;
  double rate_;
  std::int64_t turn_end_ = 0;
  int left_in_phrase_ = 0;
  double phrase_pitch_ = 0.0;
  double phrase_loudness_ = 1.0;
};

struct Silence {
  std::int64_t start, end;
};

// Three stretches of exact zero per track, in different places for each speaker. Speaker 1
// starts with one (a track whose first window is silent) and speaker 3 ends with one (a track
// whose last, partial window is silent).
std::vector<Silence> silences(int speaker, std::int64_t total, double rate, Rng& rng) {
  std::vector<Silence> out;
  const auto secs = [rate](double s) { return static_cast<std::int64_t>(s * rate); };
  for (int i = 0; i < 3; ++i) {
    const double length = rng.uniform(0.4, 6.0);
    std::int64_t start =
        static_cast<std::int64_t>(static_cast<double>(total) * rng.uniform(0.1 + 0.3 * i, 0.3 + 0.3 * i));
    if (speaker == 1 && i == 0) start = 0;
    std::int64_t end = std::min(total, start + secs(length));
    if (speaker == 3 && i == 2) {
      end = total;
      start = std::max<std::int64_t>(0, total - secs(length));
    }
    out.push_back({start, end});
  }
  return out;
}

void put_le(std::ostream& os, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) os.put(static_cast<char>((v >> (8 * i)) & 0xFFU));
}

void write_header(std::ostream& os, std::uint32_t rate, std::uint64_t frames) {
  const std::uint64_t data_bytes = frames * 3;
  if (data_bytes + 36 > 0xFFFFFFFFULL) throw std::runtime_error("track too long for a WAV file");
  os.write("RIFF", 4);
  put_le(os, static_cast<std::uint32_t>(36 + data_bytes), 4);
  os.write("WAVEfmt ", 8);
  put_le(os, 16, 4);
  put_le(os, 1, 2);  // PCM
  put_le(os, 1, 2);  // mono
  put_le(os, rate, 4);
  put_le(os, rate * 3, 4);  // bytes per second
  put_le(os, 3, 2);         // block align
  put_le(os, 24, 2);        // bits per sample
  os.write("data", 4);
  put_le(os, static_cast<std::uint32_t>(data_bytes), 4);
}

int run(int speaker, double seconds, const std::filesystem::path& out_path, std::uint32_t rate) {
  const Voice& v = voices[static_cast<std::size_t>(speaker - 1)];
  const auto total = static_cast<std::int64_t>(std::llround(seconds * rate));
  const std::vector<float> table_a = make_table(v.vowel_a);
  const std::vector<float> table_b = make_table(v.vowel_b);

  Rng layout_rng(0x5EED0000ULL + static_cast<std::uint64_t>(speaker));
  const std::vector<Silence> zero = silences(speaker, total, rate, layout_rng);
  Planner planner(v, 0xB0B0000ULL + static_cast<std::uint64_t>(speaker), rate);
  Rng noise_rng(0xA015E000ULL + static_cast<std::uint64_t>(speaker));
  // Triangular noise (sum of two uniforms) has an RMS of 1/sqrt(6) of its half-range.
  const double noise_scale = std::pow(10.0, v.noise_dbfs / 20.0) * std::sqrt(6.0);

  std::filesystem::path tmp = out_path;
  tmp += ".partial";
  std::ofstream os(tmp, std::ios::binary | std::ios::trunc);
  if (!os) {
    std::cerr << "synth_speech: cannot write " << tmp << "\n";
    return 1;
  }
  write_header(os, rate, static_cast<std::uint64_t>(total));

  constexpr std::size_t block = 1U << 16U;
  std::vector<char> bytes(block * 3);
  Syllable syl = planner.next(0);
  double phase = 0.0;
  const double attack = 0.012 * rate;
  for (std::int64_t base = 0; base < total; base += static_cast<std::int64_t>(block)) {
    const std::int64_t n = std::min<std::int64_t>(static_cast<std::int64_t>(block), total - base);
    for (std::int64_t k = 0; k < n; ++k) {
      const std::int64_t t = base + k;
      while (t >= syl.end) {
        syl = planner.next(syl.end);
        phase = 0.0;
      }
      double x = noise_scale * (noise_rng.unit() + noise_rng.unit() - 1.0);
      if (t >= syl.start) {
        const double len = static_cast<double>(syl.end - syl.start);
        const double pos = static_cast<double>(t - syl.start);
        const double u = pos / len;
        // Fast raised-cosine onset, slower decay: a plosive-then-vowel shape.
        double env = pos < attack ? 0.5 - 0.5 * std::cos(std::numbers::pi * pos / attack) : 1.0;
        if (u > 0.55) env *= 0.5 + 0.5 * std::cos(std::numbers::pi * (u - 0.55) / 0.45);
        const double f = syl.f_start + (syl.f_end - syl.f_start) * u;
        phase += f / rate;
        phase -= std::floor(phase);
        const double idx = phase * table_size;
        const auto i0 = static_cast<std::size_t>(idx);
        const double fr = idx - static_cast<double>(i0);
        const double a = table_a[i0] + fr * (table_a[i0 + 1] - table_a[i0]);
        const double b = table_b[i0] + fr * (table_b[i0 + 1] - table_b[i0]);
        x += syl.amplitude * env * (syl.mix * a + (1.0 - syl.mix) * b);
      }
      for (const Silence& s : zero) {
        if (t >= s.start && t < s.end) x = 0.0;
      }
      const double clipped = std::clamp(x, -1.0, 1.0);
      const auto q = static_cast<std::int32_t>(std::lround(clipped * 8388607.0));
      const auto u = static_cast<std::uint32_t>(q);
      char* p = &bytes[static_cast<std::size_t>(k) * 3];
      p[0] = static_cast<char>(u & 0xFFU);
      p[1] = static_cast<char>((u >> 8U) & 0xFFU);
      p[2] = static_cast<char>((u >> 16U) & 0xFFU);
    }
    os.write(bytes.data(), static_cast<std::streamsize>(n * 3));
  }
  os.close();
  if (!os) {
    std::cerr << "synth_speech: write failed for " << tmp << "\n";
    return 1;
  }
  std::filesystem::rename(tmp, out_path);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    std::cerr << "usage: synth_speech SPEAKER(1-3) SECONDS OUT.wav [RATE]\n";
    return 2;
  }
  const int speaker = std::atoi(argv[1]);
  const double seconds = std::strtod(argv[2], nullptr);
  const long rate = argc == 5 ? std::atol(argv[4]) : 48000;
  if (speaker < 1 || speaker > 3 || !(seconds > 0.0) || rate < 8000 || rate > 384000) {
    std::cerr << "synth_speech: bad arguments\n";
    return 2;
  }
  try {
    return run(speaker, seconds, argv[3], static_cast<std::uint32_t>(rate));
  } catch (const std::exception& e) {
    std::cerr << "synth_speech: " << e.what() << "\n";
    return 1;
  }
}
