// Makes one synthetic meeting for the turns benchmark: three close-talk channels, each hearing
// its own speaker and the other two through the room, and the reference of who speaks when.
//
//   make_meeting CLIPS OUT SEED SECONDS CROSSTALK_DB RT60 NOISE_DB
//
// CLIPS holds espeak-ng's 16-bit mono WAV files (bench/turns/run.sh makes them): sN-turn-K.wav,
// a turn of speaker N, and sN-reply-K.wav, a short reply. OUT gets speaker1.wav ... speaker3.wav
// (32-bit float, the clips' rate) and reference.rttm, one line per clip as placed, from its
// first to its last sound.
//
// The channels: speaker 1's speech at -18 dBFS, speaker 2's at -24 and speaker 3's at -30 (12 dB
// apart), as the active level of each clip. Channel s also hears speaker t at t's own channel
// level plus the pair's crosstalk: CROSSTALK_DB for the closest pairs, down to 10 dB less for the
// farthest (never below -30 dB), different each way. That leak goes through the room: a direct
// sound and a tail of noise decaying 60 dB in RT60 seconds (0 for a dry room), of equal energy,
// each pair its own tail. Each channel has white noise at NOISE_DB dBFS RMS, 3 dB apart from
// channel to channel. The schedule: turns of one to three sentences in a random order of
// speakers, gaps of 0.3 to 1.5 s, a next turn now and then starting before the last has ended,
// short replies overlapping a turn's end or middle, and one silence of 8 s.
#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <numbers>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

class rng {
 public:
  explicit rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30U)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27U)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31U);
  }
  double uniform() { return static_cast<double>(next() >> 11U) * 0x1p-53; }
  double between(double low, double high) { return low + (high - low) * uniform(); }
  // Box-Muller: the same numbers on every platform, unlike <random>'s distributions.
  double gaussian() {
    const double u = std::max(uniform(), 1e-300), v = uniform();
    return std::sqrt(-2 * std::log(u)) * std::cos(2 * std::numbers::pi * v);
  }

 private:
  std::uint64_t state_;
};

struct clip {
  std::vector<double> samples;
  std::size_t first = 0, last = 0;  // the sound, without espeak-ng's silence around it
};

std::uint32_t le32(const unsigned char* p) {
  return p[0] | p[1] << 8U | p[2] << 16U | static_cast<std::uint32_t>(p[3]) << 24U;
}

clip readclip(const fs::path& path, unsigned& rate) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 12 || std::string(bytes.begin(), bytes.begin() + 4) != "RIFF")
    throw std::runtime_error(path.string() + ": not a WAV file");
  clip result;
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const std::string id(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                         bytes.begin() + static_cast<std::ptrdiff_t>(at + 4));
    std::size_t size = le32(&bytes[at + 4]);
    const std::size_t body = at + 8;
    size = std::min(size, bytes.size() - body);  // espeak-ng may leave the size of a stream unset
    if (id == "fmt ") rate = le32(&bytes[body + 4]);
    if (id == "data") {
      for (std::size_t i = body; i + 1 < body + size; i += 2)
        result.samples.push_back(static_cast<std::int16_t>(bytes[i] | bytes[i + 1] << 8U) / 32768.0);
    }
    at = body + size + (size & 1U);
  }
  double peak = 0;
  for (const double s : result.samples) peak = std::max(peak, std::fabs(s));
  std::size_t first = result.samples.size(), last = 0;
  for (std::size_t i = 0; i < result.samples.size(); ++i) {
    if (std::fabs(result.samples[i]) > peak * 0.01) {
      first = std::min(first, i);
      last = i + 1;
    }
  }
  if (first >= last) throw std::runtime_error(path.string() + ": no sound");
  // The active level: RMS over the 20 ms frames within 20 dB of the loudest one.
  const std::size_t frame = rate / 50;
  std::vector<double> energies;
  for (std::size_t i = first; i + frame <= last; i += frame) {
    double e = 0;
    for (std::size_t j = i; j < i + frame; ++j) e += result.samples[j] * result.samples[j];
    energies.push_back(e / static_cast<double>(frame));
  }
  const double loudest = *std::max_element(energies.begin(), energies.end());
  double sum = 0;
  std::size_t count = 0;
  for (const double e : energies)
    if (e >= loudest * 0.01) sum += e, ++count;
  const double scale = 1 / std::sqrt(sum / static_cast<double>(count));  // to an active RMS of 1
  for (double& s : result.samples) s *= scale;
  result.first = first;
  result.last = last;
  return result;
}

using complexes = std::vector<std::complex<double>>;

void fft(complexes& a, bool inverse) {
  const std::size_t n = a.size();
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1U;
    for (; j & bit; bit >>= 1U) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (std::size_t len = 2; len <= n; len <<= 1U) {
    const double angle = 2 * std::numbers::pi / static_cast<double>(len) * (inverse ? 1 : -1);
    const std::complex<double> step(std::cos(angle), std::sin(angle));
    for (std::size_t i = 0; i < n; i += len) {
      std::complex<double> w(1);
      for (std::size_t j = 0; j < len / 2; ++j) {
        const auto u = a[i + j], v = a[i + j + len / 2] * w;
        a[i + j] = u + v;
        a[i + j + len / 2] = u - v;
        w *= step;
      }
    }
  }
  if (inverse)
    for (auto& x : a) x /= static_cast<double>(n);
}

void writewav(const fs::path& path, const std::vector<double>& samples, unsigned rate) {
  std::ofstream out(path, std::ios::binary);
  const auto u32 = [&](std::uint32_t v) {
    const char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8U), static_cast<char>(v >> 16U),
                       static_cast<char>(v >> 24U)};
    out.write(b, 4);
  };
  const auto u16 = [&](unsigned v) {
    const char b[2] = {static_cast<char>(v), static_cast<char>(v >> 8U)};
    out.write(b, 2);
  };
  const auto bytes = static_cast<std::uint32_t>(samples.size() * 4);
  out.write("RIFF", 4);
  u32(36 + bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(3);  // IEEE float
  u16(1);
  u32(rate);
  u32(rate * 4);
  u16(4);
  u16(32);
  out.write("data", 4);
  u32(bytes);
  for (const double s : samples) {
    const float f = static_cast<float>(s);
    std::uint32_t bits;
    static_assert(sizeof bits == sizeof f);
    std::memcpy(&bits, &f, sizeof bits);
    u32(bits);
  }
  if (!out) throw std::runtime_error(path.string() + ": cannot write");
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc != 8) {
    std::cerr << "usage: make_meeting CLIPS OUT SEED SECONDS CROSSTALK_DB RT60 NOISE_DB\n";
    return 2;
  }
  const fs::path clips = argv[1], out = argv[2];
  rng random(std::stoull(argv[3]));
  const double seconds = std::stod(argv[4]), crosstalk = std::stod(argv[5]), rt60 = std::stod(argv[6]),
               noise = std::stod(argv[7]);
  constexpr std::size_t speakers = 3;
  constexpr std::array<double, speakers> speech{-18, -24, -30};

  unsigned rate = 0;
  std::array<std::vector<clip>, speakers> turns, replies;
  for (std::size_t s = 0; s < speakers; ++s) {
    for (const auto& [kind, list] : {std::pair{"-turn-", &turns[s]}, std::pair{"-reply-", &replies[s]}}) {
      for (int k = 1;; ++k) {
        std::string name = "s";
        name += std::to_string(s + 1);
        name += kind;
        name += std::to_string(k);
        name += ".wav";
        if (!fs::exists(clips / name)) break;
        list->push_back(readclip(clips / name, rate));
      }
    }
    if (turns[s].empty() || replies[s].empty())
      throw std::runtime_error("no clips for speaker " + std::to_string(s + 1));
  }
  const auto length = static_cast<std::size_t>(seconds * rate);

  // The schedule: where each clip goes, in seconds.
  struct placed {
    std::size_t speaker;
    const clip* sound;
    double start;  // of the clip's first sample
  };
  std::vector<placed> schedule;
  const auto end = [&](const placed& p) { return p.start + static_cast<double>(p.sound->last) / rate; };
  const auto soundstart = [&](const placed& p) { return p.start + static_cast<double>(p.sound->first) / rate; };
  std::array<std::size_t, speakers> nextturn{}, nextreply{};
  double at = 0.5;
  std::size_t speaker = 0;
  bool silence = false;
  for (;;) {
    const clip& turn = turns[speaker][nextturn[speaker]++ % turns[speaker].size()];
    const placed main{speaker, &turn, at - static_cast<double>(turn.first) / rate};
    if (end(main) > seconds - 0.5) break;
    schedule.push_back(main);
    double finished = end(main);
    const std::size_t other = (speaker + 1 + random.next() % (speakers - 1)) % speakers;
    const double pick = random.uniform();
    bool replied = false;
    if (pick < 0.6) {
      // A short reply by another speaker over the end or the middle of the turn.
      const clip& reply = replies[other][nextreply[other]++ % replies[other].size()];
      const double replylength = static_cast<double>(reply.last - reply.first) / rate;
      const double start =
          pick < 0.35 ? end(main) - random.between(0.3, 0.8) : (soundstart(main) + end(main) - replylength) / 2;
      const placed answer{other, &reply, start - static_cast<double>(reply.first) / rate};
      if (end(answer) < seconds - 0.5) {
        schedule.push_back(answer);
        finished = std::max(finished, end(answer));
        replied = true;
      }
    }
    if (!silence && at > seconds / 2) {
      silence = true;
      at = finished + 8;
    } else if (!replied && random.uniform() < 0.4) {
      at = end(main) - random.between(0.2, 0.6);  // the next one starts before this one has ended
    } else {
      at = finished + random.between(0.3, 1.5);
    }
    speaker = other;
  }

  // Each speaker's dry voice at its own level.
  std::array<std::vector<double>, speakers> voice;
  for (auto& v : voice) v.assign(length, 0);
  for (const auto& p : schedule) {
    const double gain = std::pow(10, speech[p.speaker] / 20);
    const auto offset = static_cast<long long>(std::llround(p.start * rate));
    for (std::size_t i = 0; i < p.sound->samples.size(); ++i) {
      const long long j = offset + static_cast<long long>(i);
      if (j >= 0 && j < static_cast<long long>(length))
        voice[p.speaker][static_cast<std::size_t>(j)] += gain * p.sound->samples[i];
    }
  }

  // The leak of t into s: the pair's crosstalk, through the room.
  // The quietest speaker sits closest to the loudest: its channel hears the loud one 2 dB above its
  // own voice at a crosstalk of -10 dB.
  constexpr std::array<std::array<double, speakers>, speakers> farther{{{0, 3, 10}, {6, 0, 4}, {0, 8, 0}}};
  const std::size_t irlength = rt60 > 0 ? static_cast<std::size_t>(rt60 * rate) : 1;
  std::size_t size = 1;
  while (size < length + irlength) size <<= 1U;
  std::array<complexes, speakers> spectra;
  for (std::size_t t = 0; t < speakers; ++t) {
    spectra[t].assign(size, 0);
    for (std::size_t i = 0; i < length; ++i) spectra[t][i] = voice[t][i];
    fft(spectra[t], false);
  }
  std::array<std::vector<double>, speakers> channel = voice;
  for (std::size_t s = 0; s < speakers; ++s) {
    for (std::size_t t = 0; t < speakers; ++t) {
      if (s == t) continue;
      const double db = std::max(crosstalk - farther[s][t], -30.0);
      std::vector<double> ir(irlength, 0);
      ir[0] = 1;
      if (rt60 > 0) {
        // A tail of the same energy as the direct sound, decaying 60 dB in rt60.
        double tail = 0;
        for (std::size_t i = 1; i < irlength; ++i) {
          ir[i] = random.gaussian() * std::pow(10, -3.0 * static_cast<double>(i) / (rt60 * rate));
          tail += ir[i] * ir[i];
        }
        for (std::size_t i = 1; i < irlength; ++i) ir[i] /= std::sqrt(tail);
      }
      const double gain = std::pow(10, db / 20) / std::sqrt(rt60 > 0 ? 2.0 : 1.0);
      complexes response(size, 0);
      for (std::size_t i = 0; i < irlength; ++i) response[i] = ir[i] * gain;
      fft(response, false);
      for (std::size_t i = 0; i < size; ++i) response[i] *= spectra[t][i];
      fft(response, true);
      for (std::size_t i = 0; i < length; ++i) channel[s][i] += response[i].real();
    }
    const double floor = std::pow(10, (noise - 3.0 * static_cast<double>(s)) / 20);
    for (double& x : channel[s]) x += floor * random.gaussian();
    writewav(out / ("speaker" + std::to_string(s + 1) + ".wav"), channel[s], rate);
  }

  std::sort(schedule.begin(), schedule.end(),
            [&](const placed& a, const placed& b) { return soundstart(a) < soundstart(b); });
  std::ofstream reference(out / "reference.rttm");
  reference.setf(std::ios::fixed);
  reference.precision(3);
  for (const auto& p : schedule) {
    reference << "SPEAKER meeting 1 " << soundstart(p) << ' ' << (end(p) - soundstart(p)) << " <NA> <NA> speaker"
              << p.speaker + 1 << " <NA> <NA>\n";
  }
  return reference ? 0 : 1;
} catch (const std::exception& e) {
  std::cerr << "make_meeting: " << e.what() << '\n';
  return 1;
}
