// A track is read on its own timeline: its samples lie where its timestamps put them. Tracks with
// late starts, holes, overlaps and discontinuities, made by the writers that make them (GStreamer's
// muxers, an RTP round trip as a WebRTC server records it, the ffmpeg tool, a few bytes of FLV
// written here), read through the built executable at 10 windows per second.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "reference_decoder.hpp"
#include "test_tracks.hpp"

namespace fs = std::filesystem;
using testing_support::scratchhome;

namespace {

constexpr double silence = -1000;

// Windows first to last (inclusive) read `level`: exactly when tolerance is 0 (and always so for
// silence), else within tolerance dB.
struct stretch {
  int first;
  int last;
  double level;
  double tolerance = 0;
};

// The readings of every speaker in the result file, as numbers (silence as -1000).
std::vector<std::vector<double>> allreadings(const scratchhome& scratch) {
  const auto result = nlohmann::json::parse(testing_support::readfile(scratch.result()));
  std::vector<std::vector<double>> speakers;
  for (std::size_t speaker = 1; result.contains("speaker" + std::to_string(speaker) + "info"); ++speaker) {
    speakers.push_back(result["speaker" + std::to_string(speaker) + "info"].get<std::vector<double>>());
  }
  return speakers;
}

void expectstretches(const std::vector<double>& got, std::size_t windows, const std::vector<stretch>& stretches) {
  ASSERT_EQ(got.size(), windows);
  for (const stretch& s : stretches) {
    for (int x = s.first; x <= s.last; ++x) {
      const double reading = got[static_cast<std::size_t>(x)];
      if (s.level == silence || s.tolerance == 0) {
        EXPECT_EQ(reading, s.level) << "window " << x;
      } else {
        EXPECT_NE(reading, silence) << "window " << x;
        EXPECT_NEAR(reading, s.level, s.tolerance) << "window " << x;
      }
    }
  }
}

struct track {
  std::string name;
  std::string maker;  // a shell command run in the working folder
  std::size_t windows;
  std::vector<stretch> stretches;
};

// Makes every track it can (in CI a track that cannot be made fails), runs the tool over them all
// and holds each to its windows.
void expecttracks(const std::vector<track>& tracks) {
  scratchhome scratch;
  std::vector<std::string> arguments{"", "10"};
  std::vector<const track*> made;
  for (const track& t : tracks) {
    const auto maker = testing_support::runcommand({"sh", "-c", "cd \"$1\" && " + t.maker, "sh", scratch.folder()});
    if (maker.status != 0 || !fs::exists(scratch.folder() / t.name)) {
      testing_support::rowmissing(t.name, "cannot make it here: " + maker.err);
      continue;
    }
    arguments.push_back(t.name);
    made.push_back(&t);
  }
  ASSERT_FALSE(made.empty());
  arguments[0] = std::to_string(made.size());
  const auto result = testing_support::runtool(scratch.home(), arguments);
  ASSERT_EQ(result.status, 0) << result.err;
  const auto readings = allreadings(scratch);
  ASSERT_EQ(readings.size(), made.size());
  for (std::size_t i = 0; i < made.size(); ++i) {
    SCOPED_TRACE(made[i]->name);
    expectstretches(readings[i], made[i]->windows, made[i]->stretches);
  }
}

// Sources with a 2 s jump in their timestamps after 2 s, in 20 ms frames so that the jump falls
// between two of them: a constant of a quarter, then of an eighth of full scale (-12.0412 and
// -18.0618 dBFS as 16-bit samples), or a 440 Hz tone of half, then of a quarter of full scale
// (-9.0309 and -15.0515 dBFS). As Matroska PCM, made by the ffmpeg tool.
std::string source(const std::string& name, bool tone, int rate) {
  const std::string level = tone ? "if(lt(t\\,2)\\,0.5\\,0.25)*sin(2*PI*440*t)" : "if(lt(t\\,2)\\,0.25\\,0.125)";
  return "ffmpeg -nostdin -loglevel error -y -f lavfi -i 'aevalsrc=" + level + ":s=" + std::to_string(rate) +
         ":d=4:n=" + std::to_string(rate / 50) + "' -af 'asetpts=PTS+gte(T\\,2)*2/TB' -c:a pcm_s16le " + name + " && ";
}

const std::string gst = "gst-launch-1.0 -q filesrc location=";
const std::string ff = "ffmpeg -nostdin -loglevel error -y ";

// 6 s on the timeline: the first level up to 2 s, a hole up to 4 s, the second level to 6 s.
const std::vector<stretch> exacthole{{0, 19, -12.0412}, {20, 39, silence}, {40, 59, -18.0618}};
// The same from a lossy codec: the windows beside the edges hold its delay and padding.
const std::vector<stretch> tonehole{{1, 18, -9.0309, 0.5}, {21, 39, silence}, {41, 58, -15.0515, 0.5}};

}  // namespace

// Holes and late starts: the windows without samples read -1000, exactly where the timestamps say.
TEST(Timeline, HolesAndLateStartsLeaveWindowsWithoutSamples) {
  const std::string pcm48 = source("pcm48.mka", false, 48000);
  const std::string pcm44 = source("pcm44.mka", false, 44100);
  const std::string tone44 = source("tone44.mka", true, 44100);
  const std::string tone48 = source("tone48.mka", true, 48000);
  // 3 s without a jump: the constant and the tone of the first level.
  const std::string steady = ff + "-f lavfi -i 'aevalsrc=0.25:s=48000:d=3' -c:a pcm_s16le pcm.wav && " + ff +
                             "-f lavfi -i 'aevalsrc=0.5*sin(2*PI*440*t):s=48000:d=3' -c:a pcm_s16le tone.wav && ";
  const std::string video = "-f lavfi -i testsrc=size=64x48:rate=25:d=4 -itsoffset 1 ";
  expecttracks({
      {"matroskamux.mkv", pcm48 + gst + "pcm48.mka ! matroskademux ! matroskamux ! filesink location=matroskamux.mkv",
       60, exacthole},
      {"flvmux.flv", pcm44 + gst + "pcm44.mka ! matroskademux ! flvmux ! filesink location=flvmux.flv", 60, exacthole},
      {"flvmux-aac.flv",
       tone44 + gst + "tone44.mka ! matroskademux ! audioconvert ! voaacenc ! aacparse ! flvmux ! " +
           "filesink location=flvmux-aac.flv",
       60, tonehole},
      {"matroskamux-aac.mka",
       tone44 + gst + "tone44.mka ! matroskademux ! audioconvert ! voaacenc ! aacparse ! matroskamux ! " +
           "filesink location=matroskamux-aac.mka",
       60, tonehole},
      // The stream a WebRTC server receives when a client sends nothing for 2 s (RTP timestamps
      // jump, sequence numbers do not), depayloaded and written a packet to a page as such a
      // server writes it.
      {"rtp.opus",
       tone48 + gst + "tone48.mka ! matroskademux ! audioconvert ! opusenc ! rtpopuspay ! rtpopusdepay ! " +
           "opusparse ! oggmux max-page-delay=1 ! filesink location=rtp.opus",
       60, tonehole},
      // A page a packet: Ogg stamps only the end of a page, so a hole inside one is placed at its
      // start, wherever the packets lay. Vorbis's blocks overlap, and the first one stamped after
      // the jump still ends the first tone: window 39 holds it.
      {"vorbis.ogg",
       tone48 + ff + "-i tone48.mka -c:a libvorbis -page_duration 20000 vorbis.ogg",
       60,
       {{1, 18, -9.0309, 0.5}, {21, 38, silence}, {41, 58, -15.0515, 0.5}}},
      {"opus.webm", tone48 + ff + "-i tone48.mka -c:a libopus opus.webm", 60, tonehole},
      // 2 s is within the bound of a reset of MPEG-TS's clock: a hole.
      {"mp2.ts", tone48 + ff + "-i tone48.mka -c:a mp2 mp2.ts", 60, tonehole},
      // An empty edit of 1.3 s before the audio: 4.3 s, so 40 windows, the first 12 without samples
      // (the 13th holds the AAC encoder's delay and the tone's start).
      {"empty-edit.m4a",
       steady + ff + "-itsoffset 1.3 -i tone.wav -c:a aac empty-edit.m4a",
       40,
       {{0, 11, silence}, {13, 39, -9.0309, 0.5}}},
      // The audio 1 s after the video.
      {"late.mov",
       steady + ff + video + "-i pcm.wav -map 0:v -map 1:a -c:v mpeg4 -c:a pcm_s16be late.mov",
       40,
       {{0, 9, silence}, {10, 39, -12.0412}}},
      // In MPEG-TS the timeline starts with the earliest stream, here the video.
      {"late.ts",
       steady + ff + video + "-i tone.wav -map 0:v -map 1:a -c:v mpeg4 -c:a mp2 late.ts",
       40,
       {{0, 8, silence}, {10, 38, -9.0309, 0.5}}},
  });
}

// Timestamps that only jitter are no hole: AAC and MP3 at 44.1 kHz stamped in milliseconds
// (Matroska, FLV) read exactly the samples the linked FFmpeg decodes, joined up.
TEST(Timeline, MillisecondTimestampsOfAacAndMp3AreNoHoles) {
  scratchhome scratch;
  const std::string tone = "aevalsrc=0.5*sin(2*PI*440*t):s=44100:d=3";
  struct row {
    std::string name;
    std::string maker;
  };
  const std::string encode = "filesrc location=tone.wav ! wavparse ! audioconvert ! voaacenc ! aacparse ! ";
  const std::vector<row> rows{
      {"aac.mka", "gst-launch-1.0 -q " + encode + "matroskamux ! filesink location=aac.mka"},
      {"aac.flv", "gst-launch-1.0 -q " + encode + "flvmux ! filesink location=aac.flv"},
      {"mp3.mka", ff + "-i tone.wav -c:a libmp3lame mp3.mka"},
      {"mp3.flv", ff + "-i tone.wav -c:a libmp3lame mp3.flv"},
  };
  const auto made = testing_support::runcommand(
      {"sh", "-c", "cd \"$1\" && " + ff + "-f lavfi -i '" + tone + "' -c:a pcm_s16le tone.wav", "sh", scratch.home()});
  ASSERT_EQ(made.status, 0) << made.err;
  std::vector<std::string> arguments{"", "10"};
  for (const row& r : rows) {
    const auto maker = testing_support::runcommand({"sh", "-c", "cd \"$1\" && " + r.maker, "sh", scratch.home()});
    if (maker.status != 0) {
      testing_support::rowmissing(r.name, "cannot make it here: " + maker.err);
      continue;
    }
    fs::copy_file(scratch.home() / r.name, scratch.folder() / r.name);
    ASSERT_TRUE(testing_support::decodetowav(scratch.home() / r.name, scratch.folder() / (r.name + ".wav")));
    arguments.push_back(r.name);
    arguments.push_back(r.name + ".wav");
  }
  arguments[0] = std::to_string(arguments.size() - 2);
  const auto result = testing_support::runtool(scratch.home(), arguments);
  ASSERT_EQ(result.status, 0) << result.err;
  const auto readings = allreadings(scratch);
  for (std::size_t i = 0; i + 1 < readings.size(); i += 2) {
    SCOPED_TRACE(arguments[i + 2]);
    EXPECT_EQ(readings[i].size(), 30u);
    EXPECT_EQ(readings[i], readings[i + 1]);
  }
}

namespace {

// An FLV of 16-bit stereo PCM at 44.1 kHz written here, tag by tag, with the timestamps (ms)
// and samples of each tag chosen freely: no muxer writes timestamps that go back.
std::string flvpcm(const std::vector<std::pair<std::uint32_t, std::vector<std::int16_t>>>& tags) {
  std::string out("FLV\x01\x04\x00\x00\x00\x09\x00\x00\x00\x00", 13);
  const auto put = [&out](std::uint32_t value, int bytes) {
    for (int b = bytes - 1; b >= 0; --b) out.push_back(static_cast<char>((value >> (8 * b)) & 0xff));
  };
  for (const auto& [ms, samples] : tags) {
    const auto size = static_cast<std::uint32_t>(1 + 2 * samples.size());
    out.push_back(8);  // audio
    put(size, 3);
    put(ms & 0xffffff, 3);
    put(ms >> 24, 1);
    put(0, 3);
    out.push_back(0x3f);  // PCM little-endian, 44 kHz, 16-bit, stereo
    for (const std::int16_t sample : samples) {
      out.push_back(static_cast<char>(sample & 0xff));
      out.push_back(static_cast<char>((sample >> 8) & 0xff));
    }
    put(11 + size, 4);
  }
  return out;
}

}  // namespace

// Timestamps that go back overlap what was placed before them: the later part's overlapping
// samples are dropped, as a player drops them, and nothing is heard twice. Here 2 s at a quarter
// of full scale in tags of 10 ms, then 2 s more stamped from 1,555 ms on: its first 19,624 frames,
// at a sixteenth, lie before 2 s (1,555 ms is frame 68,576, 2 s frame 88,200; the tag across 2 s
// is cut after 220 of its 441 frames), the rest at an eighth. So the track runs to 3,555 ms:
// 2 s at -12.0412, then 1,555 ms at -18.0618 alone, then the windows past its end.
TEST(Timeline, AnOverlapDropsTheLaterPartsOverlappingSamples) {
  scratchhome scratch;
  std::vector<std::pair<std::uint32_t, std::vector<std::int16_t>>> tags;
  for (std::uint32_t t = 0; t < 200; ++t) tags.emplace_back(10 * t, std::vector<std::int16_t>(2 * 441, 8192));
  for (std::uint32_t t = 0; t < 200; ++t) {
    std::vector<std::int16_t> samples;
    for (int frame = 0; frame < 441; ++frame) {
      const std::int16_t value = t * 441 + static_cast<std::uint32_t>(frame) < 19624 ? 2048 : 4096;
      samples.push_back(value);
      samples.push_back(value);
    }
    tags.emplace_back(1555 + 10 * t, samples);
  }
  testing_support::writefile(scratch.folder() / "overlap.flv", flvpcm(tags));
  const auto result = testing_support::runtool(scratch.home(), {"1", "10", "overlap.flv"});
  ASSERT_EQ(result.status, 0) << result.err;
  expectstretches(allreadings(scratch)[0], 40, {{0, 19, -12.0412}, {20, 35, -18.0618}, {36, 39, silence}});
}

// Jumps that are no holes are joined up: MPEG-TS's 33-bit clock wrapping within the track (here
// 1.3 s in), a reset of that clock by more than 10 s either way (two captures cut together, as
// MPEG-TS allows byte by byte), and the next link of a chained Ogg file, whose timestamps start
// again. Each reads 2 s of the first level, then the second, without a window of silence between.
TEST(Timeline, WrapsResetsAndChainsAreJoinedUp) {
  const auto part = [](const std::string& name, double level, const std::string& options) {
    return ff + "-f lavfi -i 'aevalsrc=" + std::to_string(level) + "*sin(2*PI*440*t):s=48000:d=2' " + options + " " +
           name + " && ";
  };
  const std::string first = part("a.ts", 0.5, "-c:a mp2");
  const std::vector<stretch> joined{{1, 18, -9.0309, 0.5}, {21, 38, -15.0515, 0.5}};
  expecttracks({
      {"wrap.ts",
       ff + "-f lavfi -i 'aevalsrc=if(lt(t\\,2)\\,0.5\\,0.25)*sin(2*PI*440*t):s=48000:d=4' -c:a mp2 " +
           "-output_ts_offset 95441 wrap.ts",
       40, joined},
      {"ahead.ts", first + part("b.ts", 0.25, "-c:a mp2 -output_ts_offset 40") + "cat a.ts b.ts >ahead.ts", 40, joined},
      {"back.ts",
       part("a.ts", 0.5, "-c:a mp2 -output_ts_offset 40") + part("b.ts", 0.25, "-c:a mp2") + "cat a.ts b.ts >back.ts",
       40, joined},
      {"chain.ogg",
       part("a.ogg", 0.5, "-c:a libopus") + part("b.ogg", 0.25, "-c:a libopus") + "cat a.ogg b.ogg >chain.ogg", 40,
       joined},
  });
}

namespace {

// The CRC of an Ogg page (polynomial 0x04c11db7, not reflected, its own field taken as zero).
std::uint32_t oggcrc(const std::string& page) {
  std::uint32_t crc = 0;
  for (const char c : page) {
    crc ^= static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 24;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04c11db7u : crc << 1;
  }
  return crc;
}

}  // namespace

// A hole counts against the readings limit like sound does: a small Ogg whose last granule
// position jumps to 2^62 is refused at once with the limit's status, before any of the readings
// its hole would need is held. Also at 100 Hz, where 2^62 frames are more milliseconds than 64
// bits hold.
TEST(Timeline, AHoleOfAgesIsRefusedByTheReadingsLimit) {
  struct row {
    std::string name;
    std::vector<std::string> encoding;  // what the ffmpeg tool is told after its input
  };
  const std::vector<row> rows{
      // 0.2 s in pages of 20 ms, one packet each.
      {"ages.opus",
       {"-f", "lavfi", "-i", "aevalsrc=0.5*sin(2*PI*440*t):s=48000:d=0.2", "-c:a", "libopus", "-b:a", "8k",
        "-page_duration", "20000"}},
      // 1.2 s in pages of 160 ms, one block of 16 frames each.
      {"ages.oga",
       {"-f", "lavfi", "-i", "aevalsrc=0.5*sin(2*PI*10*t):s=100:d=1.2", "-c:a", "flac", "-frame_size", "16",
        "-page_duration", "100000"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    scratchhome scratch;
    const fs::path track = scratch.folder() / r.name;
    std::vector<std::string> arguments = r.encoding;
    arguments.push_back(track.string());
    if (!testing_support::ffmpeg(arguments)) {
      testing_support::rowmissing(r.name);
      continue;
    }
    std::string bytes = testing_support::readfile(track);
    ASSERT_LT(bytes.size(), 1024u);
    std::vector<std::size_t> pages;
    for (std::size_t at = bytes.find("OggS"); at != std::string::npos; at = bytes.find("OggS", at + 4)) {
      pages.push_back(at);
    }
    ASSERT_GE(pages.size(), 6u);
    // Not the last pages: the decoder trims what the last granule position cuts off.
    const std::size_t page = pages[pages.size() - 3];
    const std::size_t end = pages[pages.size() - 2];
    const std::uint64_t granule = std::uint64_t{1} << 62;
    for (int b = 0; b < 8; ++b) bytes[page + 6 + b] = static_cast<char>((granule >> (8 * b)) & 0xff);
    for (int b = 0; b < 4; ++b) bytes[page + 22 + b] = 0;
    const std::uint32_t crc = oggcrc(bytes.substr(page, end - page));
    for (int b = 0; b < 4; ++b) bytes[page + 22 + b] = static_cast<char>((crc >> (8 * b)) & 0xff);
    testing_support::writefile(track, bytes);
    const auto result = testing_support::runtool(scratch.home(), {"1", "10", r.name});
    EXPECT_EQ(result.status, 70) << result.err;
    EXPECT_NE(result.err.find("too many readings"), std::string::npos) << result.err;
    EXPECT_TRUE(fs::exists(track));
  }
}
