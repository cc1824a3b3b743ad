// Tracks that are empty, truncated, lying in their headers, random, damaged, not audio at all or
// not files: each must end either in a correct analysis (the file is merely unusual) or in one
// clear line naming the track and the reason, with exit status 65 (the track's data; 66 for a
// name no file can have) and every track and the earlier
// result file left byte for byte as they were. Never a crash, a hang or a leak.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "child.hpp"
#include "reference_decoder.hpp"
#include "test_tracks.hpp"

namespace fs = std::filesystem;
using robustness::runchild;
using testing_support::readfile;
using testing_support::scratchhome;
using testing_support::writefile;

namespace {

void put(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

// A canonical PCM WAV whose every header field can be made to lie.
struct wavheader {
  std::uint16_t format = 1;
  std::uint16_t channels = 1;
  std::uint32_t rate = 8000;
  std::uint16_t bits = 16;
  std::optional<std::uint32_t> byterate = std::nullopt;
  std::optional<std::uint16_t> blockalign = std::nullopt;
  std::optional<std::uint32_t> riffsize = std::nullopt;
  std::uint32_t fmtsize = 16;
  std::optional<std::uint32_t> datasize = std::nullopt;
  bool datachunk = true;
  std::string after = "";  // chunks after the data
};

std::string wav(const wavheader& h, const std::string& data) {
  std::string body = "WAVEfmt ";
  put(body, h.fmtsize, 4);
  put(body, h.format, 2);
  put(body, h.channels, 2);
  put(body, h.rate, 4);
  put(body, h.byterate.value_or(h.rate * h.channels * h.bits / 8), 4);
  put(body, h.blockalign.value_or(static_cast<std::uint16_t>(h.channels * h.bits / 8)), 2);
  put(body, h.bits, 2);
  if (h.datachunk) {
    body += "data";
    put(body, h.datasize.value_or(static_cast<std::uint32_t>(data.size())), 4);
    body += data;
    if (data.size() % 2 != 0) body += '\0';  // chunks start at even offsets
  }
  body += h.after;
  std::string file = "RIFF";
  put(file, h.riffsize.value_or(static_cast<std::uint32_t>(body.size())), 4);
  return file + body;
}

// `frames` 16-bit samples of one value (4096: a level of -18.0618 dBFS).
std::string constant16(std::size_t frames, std::int16_t value = 4096) {
  std::string data;
  for (std::size_t i = 0; i < frames; ++i) put(data, static_cast<std::uint16_t>(value), 2);
  return data;
}

// One second at 8 kHz of one floating-point value, in the sample width of its type.
template <class Float>
std::string floats(Float value) {
  std::string data;
  for (int i = 0; i < 8000; ++i) data.append(reinterpret_cast<const char*>(&value), sizeof value);
  return data;
}

std::string randombytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes;
  for (std::size_t i = 0; i < size; ++i) bytes.push_back(static_cast<char>(random() & 0xff));
  return bytes;
}

// One second at 8 kHz, -18.0618 dBFS: speaker 1 of every run, in front of the track under test,
// so a failure is seen to leave an already measured track in place too.
const std::string firsttrack = wav({}, constant16(8000));
const std::string firstreadings = testing_support::readinglist("-18.0618", 10);

// A 1x1 greyscale PNG: a picture, no audio stream.
const std::string png(
    "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\0\0\0\0\x3a\x7e\x9b\x55\0\0\0\nIDATx\x9c"
    "c\xf8\x0f\0\x01\x01\x01\0\x18\xdd\x8d\xb0\0\0\0\0IEND\xae\x42\x60\x82",
    67);

struct row {
  std::string label;
  std::string name;                           // the track's name in the working folder
  std::function<void(const fs::path&)> make;  // puts it there
  std::vector<std::string> reasons;           // empty: the run must succeed
  std::string readings;                       // speaker 2's readings when it succeeds
  std::string orreason = "";                  // when set, may stand for the last of `reasons`
  bool whole = false;  // the last reason (or orreason) is all the line says after the track's name
  int status = 65;     // the exit status when it fails
};

// A LIST chunk whose INFO tag claims 2 GB: FFmpeg's WAV reader logs that it could not take the
// memory for it, at error level, and reads on without the tag.
std::string gigabytetag() {
  std::string list = "INFOISFT";
  put(list, 0x7a000000, 4);
  list += std::string(64, 'x');
  std::string chunk = "LIST";
  put(chunk, 0x7ffffff0, 4);
  return chunk + list;
}

std::function<void(const fs::path&)> bytes(std::string content) {
  return [content](const fs::path& path) { writefile(path, content); };
}

// Readings of three samples at 1 Hz: a window of 100 ms covers frame round(x / 10) onwards, so
// only windows 5, 14 and 25 (bounds rounded half to even) hold a sample; the rest are empty.
std::string onehertzreadings() {
  std::string text = "[";
  for (int x = 0; x < 30; ++x)
    text += std::string(x == 0 ? "" : ", ") + (x == 5 || x == 14 || x == 25 ? "-6.0206" : "-1000");
  return text + "]";
}

void checkrow(const row& r) {
  SCOPED_TRACE(r.label);
  scratchhome scratch;
  writefile(scratch.folder() / "first.wav", firsttrack);
  r.make(scratch.folder() / r.name);
  writefile(scratch.result(), "earlier result");
  const auto before = robustness::snapshot(scratch.folder());
  const auto result = runchild(scratch.home(), {"2", "10", "first.wav", r.name});
  ASSERT_NE(result.status, robustness::hung) << "the run did not end";
  if (r.reasons.empty()) {
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out + result.err, "");
    EXPECT_EQ(readfile(scratch.result()),
              "{\"speaker1info\":" + firstreadings + ",\"speaker2info\":" + r.readings + "}");
    EXPECT_FALSE(fs::exists(scratch.folder() / "first.wav"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(scratch.folder() / r.name)));
    return;
  }
  const std::string track = "track " + (scratch.folder() / r.name).string() + ": ";
  if (r.whole) {
    const std::string line = "speaker-levels: error: " + track + r.reasons.back() + "\n";
    if (r.orreason.empty()) {
      EXPECT_EQ(result.err, line);
    } else {
      const std::string orline = "speaker-levels: error: " + track + r.orreason + "\n";
      EXPECT_TRUE(result.err == line || result.err == orline)
          << "neither\n  " << line << "nor\n  " << orline << "but\n  " << result.err;
    }
  }
  std::vector<std::string> needles{track};
  needles.insert(needles.end(), r.reasons.begin(), r.reasons.end());
  if (!r.orreason.empty()) {
    const std::string either = needles.back();
    needles.pop_back();
    EXPECT_TRUE(result.err.find(either) != std::string::npos || result.err.find(r.orreason) != std::string::npos)
        << "neither \"" << either << "\" nor \"" << r.orreason << "\" in: " << result.err;
  }
  robustness::expectfailure(result, r.status, needles);
  EXPECT_EQ(robustness::snapshot(scratch.folder()), before);
}

}  // namespace

TEST(BadTracks, FailCleanlyOrReadCorrectly) {
  const std::string second = constant16(8000);
  const std::string ten = testing_support::readinglist("-18.0618", 10);
  const std::string unrecognised = "cannot recognise an audio format";
  const std::vector<row> rows{
      {"empty file", "empty.wav", bytes(""), {unrecognised + ": the file is empty"}, "", "", true},
      {"RIFF header cut short", "cut.wav", bytes(wav({}, second).substr(0, 20)), {unrecognised}, ""},
      // Where FFmpeg logs why, its line follows in parentheses: the whole line is pinned.
      {"header without a data chunk",
       "nodatachunk.wav",
       bytes(wav({.datachunk = false}, "")),
       {unrecognised + ": Invalid data found when processing input (no 'data' tag found)"},
       "",
       "",
       true},
      {"data chunk of no bytes", "nodata.wav", bytes(wav({}, "")), {}, "[]"},
      {"data chunk claims a megabyte", "overclaim.wav", bytes(wav({.datasize = 1000000}, second)), {}, ten},
      {"RIFF and data sizes of 2^32-1 (streamed WAV)",
       "streamed.wav",
       bytes(wav({.riffsize = 0xffffffff, .datasize = 0xffffffff}, second)),
       {},
       ten},
      {"RIFF and data sizes of 0", "zerosizes.wav", bytes(wav({.riffsize = 0, .datasize = 0}, second)), {}, ten},
      {"fmt chunk claims 4 GiB", "hugefmt.wav", bytes(wav({.fmtsize = 0xfffffff0}, second)), {unrecognised}, ""},
      {"block alignment and byte rate of 0",
       "zeroalign.wav",
       bytes(wav({.byterate = 0, .blockalign = 0}, second)),
       {},
       ten},
      {"sample rate 0",
       "rate0.wav",
       bytes(wav({.rate = 0}, second)),
       {unrecognised + ": Invalid data found when processing input (Invalid sample rate: 0)"},
       "",
       "",
       true},
      {"sample rate 1", "rate1.wav", bytes(wav({.rate = 1}, constant16(3, 16384))), {}, onehertzreadings()},
      {"sample rate 2^31-1", "ratemax.wav", bytes(wav({.rate = 0x7fffffff}, second)), {}, "[]"},
      {"no channels", "channels0.wav", bytes(wav({.channels = 0}, second)), {"it holds no audio stream"}, ""},
      // Refused where the decoder is opened, or, by FFmpeg 7.1 and 8.1, already when the stream is
      // read (it then holds no usable stream): both are the clean refusal wanted.
      {"65535 channels",
       "channels65535.wav",
       bytes(wav({.channels = 65535}, constant16(65535 * 2))),
       {"cannot open the pcm_s16le decoder: Invalid argument (Too many channels: 65535)"},
       "",
       "it holds no audio stream",
       true},
      // Without a block alignment the samples are read straight from the packets: 131,070 bytes a
      // frame; three frames are far less than a second, so no windows.
      {"65535 channels read from the packets",
       "channels65535raw.wav",
       bytes(wav({.channels = 65535, .blockalign = 0}, constant16(65535 * 3))),
       {},
       "[]"},
      // Each would otherwise reach the result file as a level of nan or inf.
      {"float samples that are not numbers",
       "nan.wav",
       bytes(wav({.format = 3, .bits = 32}, floats(std::numeric_limits<float>::quiet_NaN()))),
       {"not finite numbers"},
       ""},
      {"float samples of plus infinity",
       "inf.wav",
       bytes(wav({.format = 3, .bits = 32}, floats(std::numeric_limits<float>::infinity()))),
       {"not finite numbers"},
       ""},
      {"float samples of minus infinity",
       "minusinf.wav",
       bytes(wav({.format = 3, .bits = 32}, floats(-std::numeric_limits<float>::infinity()))),
       {"not finite numbers"},
       ""},
      {"64-bit float samples whose squares overflow",
       "huge.wav",
       bytes(wav({.format = 3, .bits = 64}, floats(1e200))),
       {"too large to measure"},
       ""},
      {"0 bits a sample", "bits0.wav", bytes(wav({.bits = 0}, second)), {"no decoder for its audio codec"}, ""},
      {"MP3 format tag over random bytes",
       "mp3inwav.wav",
       bytes(wav({.format = 0x55}, randombytes(4000, 2))),
       {"cannot decode any audio: Invalid data found when processing input (Header missing)"},
       "",
       "",
       true},
      // The MP3 decoder refuses a packet of three bytes without a word. The line FFmpeg logged
      // earlier, while reading the header, is no reason for that and must not be given as one.
      {"MP3 packet too short to decode, after a tag that could not be read",
       "shortmp3.wav",
       bytes(wav({.format = 0x55, .after = gigabytetag()}, "\xff\xfb\x90")),
       {"cannot decode any audio: Invalid data found when processing input"},
       "",
       "",
       true},
      {"random bytes named .wav", "random.wav", bytes(randombytes(4096, 1)), {unrecognised}, ""},
      {"random bytes named .mp3", "random.mp3", bytes(randombytes(4096, 3)), {unrecognised}, ""},
      {"text", "notes.wav", bytes("just some words, not audio\n"), {unrecognised}, ""},
      // Pictures are no format the tool reads: the system's FFmpeg recognises the PNG and the tool
      // refuses it by name; the self-contained one does not recognise it at all.
      {"a PNG picture", "picture.mp3", bytes(png), {unrecognised}, ""},
      // Found by fuzzing: a Matroska header whose Duration (-6.5e206 s) no integer can hold, in
      // front of a WavPack track whose blocks are damaged beyond decoding.
      {"Matroska with a Duration out of every integer's range",
       "hugeduration.mkv",
       bytes(readfile(fs::path(SPEAKER_LEVELS_FUZZ_REGRESSIONS) / "track" / "matroska-huge-duration.mkv")),
       {"it holds no audio stream"},
       ""},
      {"a directory", "folder.wav", [](const fs::path& p) { fs::create_directory(p); }, {"it is a directory"}, ""},
      {"a FIFO",
       "fifo.wav",
       [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       {"not a regular file"},
       ""},
      {"a link to a FIFO",
       "fifolink.wav",
       [](const fs::path& p) {
         ASSERT_EQ(::mkfifo((p.string() + ".fifo").c_str(), 0600), 0);
         fs::create_symlink(p.string() + ".fifo", p);
       },
       {"not a regular file"},
       ""},
      {"a link to /dev/zero",
       "zero.wav",
       [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       {"not a regular file"},
       ""},
      {"a link to /dev/urandom",
       "urandom.mp3",
       [](const fs::path& p) { fs::create_symlink("/dev/urandom", p); },
       {"not a regular file"},
       ""},
  };
  for (const row& r : rows) checkrow(r);
}

// Header fields that ask the demuxer for gigabytes: a LIST chunk whose INFO tag claims 2 GB
// within a 120-byte file. The run must fail on it without first taking that memory, which on a
// small machine would bring the kernel's out-of-memory killer instead of a message.
TEST(BadTracks, TagsClaimingGigabytesFailWithoutTakingThem) {
  const std::string wave = wav({.bits = 8, .datachunk = false, .after = gigabytetag()}, "");  // no data chunk
  scratchhome scratch;
  writefile(scratch.folder() / "list.wav", wave);
  const auto before = robustness::snapshot(scratch.folder());
  const auto result = runchild(scratch.home(), {"1", "10", "list.wav"});
  robustness::expectfailure(result, 65, {"track " + (scratch.folder() / "list.wav").string() + ": "});
  EXPECT_LT(result.peakkilobytes, 512L * 1024) << "peak memory in KiB";
  EXPECT_EQ(robustness::snapshot(scratch.folder()), before);
}

// Names no file can be found at: longer than a path may be (the working folder's own path comes
// on top), or a symbolic link that leads back to itself. Each is a missing track.
TEST(BadTracks, NamesNoFileCanHaveAreMissing) {
  checkrow({"a symbolic link to itself",
            "loop.wav",
            [](const fs::path& p) { fs::create_symlink(p.filename(), p); },
            {std::strerror(ELOOP)},
            "",
            "",
            false,
            66});
  std::string deep;
  while (deep.size() < 4000) deep += "abcdefgh/";
  for (const std::string& name : {std::string(4000, 'n'), deep + "a.wav"}) {
    checkrow({"name of " + std::to_string(name.size()) + " characters",
              name,
              [](const fs::path&) {},
              {std::strerror(ENAMETOOLONG)},  // the C library's own wording
              "",
              "",
              false,
              66});
  }
}

// A silent video and an MP3 with damaged frames, made by the ffmpeg tool. Where a plain decode
// with the libraries the tool links gets audio out of a damaged file, the run must read it
// exactly as that decode reads; damage that leaves no audio at all must fail.
TEST(BadTracks, DamagedAndSilentMediaReadAsFFmpegReadsThem) {
  scratchhome scratch;
  const fs::path mp3 = scratch.home() / "sine.mp3";
  const fs::path video = scratch.home() / "video.mp4";
  // Each fixture that cannot be made here leaves out only its own rows (in CI it fails).
  if (testing_support::ffmpeg(
          {"-f", "lavfi", "-i", "testsrc=size=16x16:rate=5", "-t", "1", "-c:v", "mpeg4", video.string()})) {
    checkrow({"a video without sound", "video.mp4", bytes(readfile(video)), {"it holds no audio stream"}, ""});
  } else {
    testing_support::rowmissing("a video without sound");
  }
  if (!testing_support::ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000:duration=2", "-c:a",
                                "libmp3lame", "-b:a", "32k", mp3.string()})) {
    testing_support::rowmissing("the damaged MP3s");
    return;
  }

  const std::string clean = readfile(mp3);
  struct damage {
    std::string label;
    std::size_t from;
    std::size_t count;
    bool random;
    bool decodable;  // whether FFmpeg gets audio out of it
  };
  for (const damage& d : {damage{"600 random bytes a third in", clean.size() / 3, 600, true, true},
                          damage{"2000 zero bytes a third in", clean.size() / 3, 2000, false, true},
                          damage{"all zero after the first bytes of the ID3 tag", 4, clean.size() - 4, false, false}}) {
    SCOPED_TRACE(d.label);
    std::string damaged = clean;
    const std::string noise = randombytes(d.count, 7);
    for (std::size_t i = 0; i < d.count; ++i) damaged[d.from + i] = d.random ? noise[i] : '\0';
    const fs::path damagedpath = scratch.home() / "damaged.mp3";
    writefile(damagedpath, damaged);
    // The libraries' own decoding, as float samples in a WAV: our run must read the same.
    const fs::path decoded = scratch.home() / "decoded.wav";
    const bool decodes = testing_support::decodetowav(damagedpath, decoded).has_value();
    ASSERT_EQ(decodes, d.decodable) << "FFmpeg reads this damage otherwise than expected";
    if (!decodes) {
      checkrow({d.label, "damaged.mp3", bytes(damaged), {"cannot"}, ""});
      continue;
    }
    scratchhome reference;
    fs::copy_file(decoded, reference.folder() / "decoded.wav");
    const auto referencerun = runchild(reference.home(), {"1", "10", "decoded.wav"});
    ASSERT_EQ(referencerun.status, 0) << referencerun.err;
    const std::string text = readfile(reference.result());
    const std::string readings = text.substr(text.find('['), text.rfind(']') - text.find('[') + 1);
    EXPECT_NE(readings, "[]");
    checkrow({d.label, "damaged.mp3", bytes(damaged), {}, readings});
  }
}

// A trailing chunk that claims 2^50 bytes has the demuxer seek past anything the file system can
// hold: ext4 refuses the seek with EINVAL, which is the header's fault, not the disk's, so the
// track reads to its end as it would without the chunk.
TEST(BadTracks, AChunkClaimingMoreThanTheFileSystemHoldsIsPassedOver) {
  scratchhome scratch;
  const fs::path plain = scratch.folder() / "plain.caf";
  if (!testing_support::ffmpeg(
          {"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-c:a", "pcm_s16be", "-f", "caf", plain.string()})) {
    testing_support::rowmissing("a CAF track");
    return;
  }
  std::string claim = readfile(plain) + "free";
  for (int shift = 56; shift >= 0; shift -= 8) claim.push_back(static_cast<char>((std::uint64_t{1} << 50) >> shift));
  writefile(scratch.folder() / "claim.caf", claim);
  const auto result = runchild(scratch.home(), {"2", "10", "plain.caf", "claim.caf"});
  EXPECT_EQ(result.status, 0) << result.err;
  const std::string ten = testing_support::readinglist("-21.074", 10);
  EXPECT_EQ(readfile(scratch.result()), "{\"speaker1info\":" + ten + ",\"speaker2info\":" + ten + "}");
}
