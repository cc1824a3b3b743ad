#include "analysis/audio_source.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/level_windows.hpp"
#include "failure_kind.hpp"
#include "reference_decoder.hpp"
#include "test_tracks.hpp"

namespace sla = speaker_levels::analysis;

namespace {

struct measured {
  sla::decibelarray readings;
  std::int64_t frames;
  bool frompackets;
};

measured measure(const std::string& path, bool rawpcmpackets) {
  sla::setupdecoder();  // as a run does before its first track
  sla::windowfolder folder(7, sla::maxreadings);
  bool frompackets = !rawpcmpackets;  // must be told, either way
  sla::decodetrack(
      path, [&folder](const sla::samplechunk& chunk) { folder.fold(chunk); }, rawpcmpackets, {}, &frompackets);
  const std::int64_t frames = folder.frames();
  return {folder.finish(), frames, frompackets};
}

}  // namespace

// Uncompressed packets are folded as they stand instead of going through the decoder; the
// readings must not differ by a single bit.
TEST(AudioSource, RawPcmPacketsReadExactlyLikeTheDecoder) {
  testing_support::scratchhome scratch;
  // 2.73 s of noise with 0.4 s of digital silence from 1 s on, written here so that no row
  // depends on the ffmpeg tool making it.
  const auto source = scratch.folder() / "source.wav";
  std::mt19937 random(5);
  std::uniform_real_distribution<float> noise(-0.3f, 0.3f);
  std::vector<float> signal(120393);
  for (std::size_t i = 0; i < signal.size(); ++i) signal[i] = i >= 44100 && i < 61740 ? 0.0f : noise(random);
  testing_support::writewavfloat(source, 44100, 1, signal);
  for (const char* codec : {"pcm_u8", "pcm_s16le", "pcm_s24le", "pcm_s32le", "pcm_f32le", "pcm_f64le"}) {
    for (const char* channels : {"2", "6"}) {
      const auto track = scratch.folder() / (std::string(codec) + "-" + channels + ".wav");
      if (!testing_support::ffmpeg({"-i", source.string(), "-ac", channels, "-c:a", codec, track.string()})) {
        testing_support::rowmissing(track.filename().string());
        continue;
      }
      const auto raw = measure(track.string(), true);
      const auto decoded = measure(track.string(), false);
      EXPECT_EQ(raw.frames, 120393) << track;
      // Otherwise both would be the decoder's readings, and equal for nothing.
      EXPECT_TRUE(raw.frompackets) << track;
      EXPECT_FALSE(decoded.frompackets) << track;
      ASSERT_EQ(raw.readings.size(), decoded.readings.size()) << track;
      EXPECT_TRUE(std::equal(raw.readings.begin(), raw.readings.end(), decoded.readings.begin(),
                             [](double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }))
          << track;
    }
  }
}

// A known answer rather than a comparison: 0.1 in 32-bit float is 0.100000001490116..., whose
// level is -19.99999987 dB and reads -20.0. Squares of float samples summed in float instead of
// double drift by 1e-4 dB over a window of 4,800 samples and read -19.9999.
TEST(AudioSource, AConstantTenthInFloatReadsExactlyMinusTwenty) {
  testing_support::scratchhome scratch;
  const auto track = scratch.folder() / "tenth.wav";
  testing_support::writewavfloat(track, 48000, 1, std::vector<float>(48000, 0.1f));
  for (const bool rawpcmpackets : {true, false}) {
    sla::windowfolder folder(10, sla::maxreadings);
    sla::decodetrack(
        track.string(), [&folder](const sla::samplechunk& chunk) { folder.fold(chunk); }, rawpcmpackets);
    EXPECT_EQ(folder.finish(), sla::decibelarray(10, -20.0)) << (rawpcmpackets ? "from the packets" : "decoded");
  }
}

// Some decoders hold samples back until they are drained at the end of the file (WMA keeps its
// last 2,048 frames); the decoded length must be that of a plain decode with the libraries the
// tool links, frame for frame. (Releases differ here: from FFmpeg 9.0 on, AAC in MP4 loses its
// end padding too.) A lossless track has the source's exact length whatever the release.
TEST(AudioSource, DecodedLengthIsTheLibrariesOwn) {
  testing_support::scratchhome scratch;
  // 2.49 s of a 440 Hz sine, written here so that no row depends on the ffmpeg tool making it.
  const auto source = scratch.home() / "source.wav";
  std::vector<std::int16_t> sine(109809);
  for (std::size_t i = 0; i < sine.size(); ++i) {
    sine[i] = static_cast<std::int16_t>(std::lround(4096 * std::sin(2 * M_PI * 440 * static_cast<double>(i) / 44100)));
  }
  testing_support::writewav16(source, 44100, 1, sine);
  struct row {
    std::string name;
    std::vector<std::string> encoding;
    std::int64_t frames;  // known exactly; 0: only the reference decode knows
  };
  for (const row& r : {row{"wmav2.wma", {"-c:a", "wmav2"}, 0}, row{"track.mp3", {"-c:a", "libmp3lame"}, 0},
                       row{"aac.m4a", {"-c:a", "aac"}, 0}, row{"vorbis.ogg", {"-c:a", "libvorbis"}, 0},
                       row{"track.opus", {"-c:a", "libopus"}, 0}, row{"track.flac", {"-c:a", "flac"}, 109809}}) {
    const auto track = scratch.folder() / r.name;
    std::vector<std::string> arguments{"-i", source.string()};
    arguments.insert(arguments.end(), r.encoding.begin(), r.encoding.end());
    arguments.push_back(track.string());
    if (!testing_support::ffmpeg(arguments)) {
      testing_support::rowmissing(r.name);
      continue;
    }
    const auto reference = testing_support::decodetowav(track, scratch.home() / "reference.wav");
    ASSERT_TRUE(reference) << r.name;
    const auto frames = measure(track.string(), true).frames;
    EXPECT_EQ(frames, reference->frames) << r.name;
    if (r.frames != 0) {
      EXPECT_EQ(frames, r.frames) << r.name;
    }
  }
}

TEST(AudioSource, APartialLastFrameIsDroppedBothWays) {
  testing_support::scratchhome scratch;
  const auto track = scratch.folder() / "partial.wav";
  testing_support::writewav16(track, 8000, 2, std::vector<std::int16_t>(2 * 8000, 1000));
  {
    // Three more bytes inside the data chunk: less than one stereo frame.
    std::fstream file(track, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(0, std::ios::end);
    file.write("\x01\x02\x03", 3);
    const char riff[4] = {static_cast<char>((36 + 32003) & 0xff), static_cast<char>((36 + 32003) >> 8), 0, 0};
    const char data[4] = {static_cast<char>(32003 & 0xff), static_cast<char>(32003 >> 8), 0, 0};
    file.seekp(4);
    file.write(riff, 4);
    file.seekp(40);
    file.write(data, 4);
  }
  EXPECT_EQ(measure(track.string(), true).frames, 8000);
  EXPECT_EQ(measure(track.string(), false).frames, 8000);
}

// Containers with edit lists drop and skip samples across packets; such PCM must read exactly
// like a plain decode of it with the same libraries, not like the untrimmed packets.
TEST(AudioSource, PcmInQuickTimeHonoursTheEditList) {
  testing_support::scratchhome scratch;
  const auto source = scratch.home() / "a.wav";
  const auto movie = scratch.home() / "c.mov";
  const auto decoded = scratch.home() / "c.wav";
  if (!testing_support::ffmpeg({"-f", "lavfi", "-i", "sine=f=440:sample_rate=48000:d=4", "-af",
                                "volume='if(lt(t,1),0.01,1)':eval=frame", source.string()}) ||
      !testing_support::ffmpeg({"-itsoffset", "-0.7", "-i", source.string(), "-c:a", "pcm_s16le", movie.string()})) {
    SKIP_OR_FAIL_IN_CI("the ffmpeg tool cannot make the test tracks");
  }
  ASSERT_TRUE(testing_support::decodetowav(movie, decoded));
  const auto frommovie = measure(movie.string(), true);
  const auto fromwav = measure(decoded.string(), true);
  EXPECT_EQ(frommovie.frames, fromwav.frames);
  EXPECT_EQ(frommovie.readings, fromwav.readings);
}

// A playlist names other files; a track is one file, and nothing it names is ever opened.
TEST(AudioSource, PlaylistsCannotOpenOtherFiles) {
  testing_support::scratchhome scratch;
  const auto outside = scratch.home() / "outside.wav";
  testing_support::writewav16(outside, 8000, 1, std::vector<std::int16_t>(16000, 1000));
  const auto playlist = scratch.folder() / "p.txt";
  testing_support::writefile(playlist, "ffconcat version 1.0\nfile outside.wav\n");
  // A relative entry would be looked up from the current directory: put the file right there.
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(scratch.home());
  EXPECT_EQ(testing_support::failurekindof([&] { measure(playlist.string(), true); }),
            speaker_levels::failurekind::data);
  std::filesystem::current_path(before);
}

// ALAC CAFs of libsndfile's (sndfile-convert -alac16) at 8 kHz, three packets of 4096 frames: a
// quarter of full scale for 12,100 frames, then half for the rest of the valid ones. libsndfile
// writes the last packet short (its header says how many frames it holds) and declares the
// frames left to a whole packet as remainder: here 12,200 valid and 88 remainder. In the padded
// one, written with 88 more frames at full scale and its packet table then set to the same
// counts, the last packet is full and its remainder must go. A track filling its last packet
// exactly (12,288 frames) libsndfile declares with a whole packet's remainder, 4096, which leaves
// no valid frame in that packet by the letter of its counts. Each must read as its valid frames.
TEST(AudioSource, ACafYieldsExactlyTheValidFramesItDeclares) {
  testing_support::scratchhome scratch;
  const std::filesystem::path fixtures = std::filesystem::path(SPEAKER_LEVELS_FIXTURES) / "caf";
  struct row {
    const char* name;
    std::int64_t valid;
  };
  for (const row r :
       {row{"alac-short-last.caf", 12200}, row{"alac-padded-last.caf", 12200}, row{"alac-whole-last.caf", 12288}}) {
    SCOPED_TRACE(r.name);
    std::vector<std::int16_t> samples;
    testing_support::appendconstant(samples, 8192, 12100);
    testing_support::appendconstant(samples, 16384, r.valid - 12100);
    const auto valid = scratch.home() / "valid.wav";
    testing_support::writewav16(valid, 8000, 1, samples);
    const auto track = fixtures / r.name;
    const auto got = measure(track.string(), true);
    EXPECT_EQ(got.frames, r.valid);
    EXPECT_EQ(got.readings, measure(valid.string(), true).readings);
  }
  // The padded one declaring its first 100 frames priming and the 12,100 after them valid (the
  // remainder stays 88): the track is its frames 100 to 12,200, 12,000 at a quarter and 100 at
  // half. An FFmpeg that skipped the priming itself as well would give 11,900.
  const auto primed = scratch.home() / "primed.caf";
  std::string bytes = testing_support::readfile(fixtures / "alac-padded-last.caf");
  const std::size_t table = bytes.find("pakt") + 12;  // after the chunk's type and size
  ASSERT_LT(table + 24, bytes.size());
  for (int i = 0; i < 8; ++i) bytes[table + 8 + i] = static_cast<char>((std::int64_t{12100} >> (8 * (7 - i))) & 0xff);
  for (int i = 0; i < 4; ++i) bytes[table + 16 + i] = static_cast<char>((100 >> (8 * (3 - i))) & 0xff);
  testing_support::writefile(primed, bytes);
  std::vector<std::int16_t> samples;
  testing_support::appendconstant(samples, 8192, 12000);
  testing_support::appendconstant(samples, 16384, 100);
  const auto valid = scratch.home() / "primed-valid.wav";
  testing_support::writewav16(valid, 8000, 1, samples);
  const auto got = measure(primed.string(), true);
  EXPECT_EQ(got.frames, 12100);
  EXPECT_EQ(got.readings, measure(valid.string(), true).readings);
}

// A WAV of a block codec counts its frames in its fact chunk, and its last block is filled up:
// the track ends at the count. 10.49 s at 8 kHz, 83,920 frames, written by SoX (which counts
// them exactly; the ffmpeg tool counts whole blocks, so its G.722 and G.726 are given a count one
// short of the frames decoded). A count only ever cuts into the last block: one that blocks
// follow (a header never brought up to date), one of 0 (a writer that never finished), or one
// beyond the frames, leaves every frame decoded, as does any count for PCM, which has no fill.
TEST(AudioSource, AWavEndsAtTheFramesItsFactChunkDeclares) {
  testing_support::scratchhome scratch;
  const auto source = scratch.home() / "source.wav";
  std::vector<std::int16_t> sine(83920);
  for (std::size_t i = 0; i < sine.size(); ++i) {
    sine[i] = static_cast<std::int16_t>(std::lround(8192 * std::sin(2 * M_PI * 440 * static_cast<double>(i) / 8000)));
  }
  testing_support::writewav16(source, 8000, 1, sine);
  const std::string s = source.string();
  struct row {
    std::string name;
    std::vector<std::string> maker;  // the command that writes the track, its path last
    std::int64_t fact;               // what the fact chunk is set to; -1: as written
    std::int64_t frames;
  };
  const std::vector<row> rows{
      // 263 blocks of GSM, 84,160 frames decoded, 10.52 s: 110 windows at 10 a second, not 100.
      {"gsm.wav", {"sox", "-D", s, "-e", "gsm-full-rate"}, -1, 83920},
      // 167 blocks of 505 frames, 84,335 decoded; MS ADPCM in stereo, 168 of 500, 84,000.
      {"ima.wav", {"sox", "-D", s, "-e", "ima-adpcm"}, -1, 83920},
      {"ms.wav", {"sox", "-D", s, "-e", "ms-adpcm", "-c", "2"}, -1, 83920},
      // G.722 at 16 kHz: 167,840 frames.
      {"g722.wav",
       {"ffmpeg", "-nostdin", "-loglevel", "error", "-i", s, "-ar", "16000", "-c:a", "g722"},
       167839,
       167839},
      {"g726.wav", {"ffmpeg", "-nostdin", "-loglevel", "error", "-i", s, "-c:a", "g726"}, 83919, 83919},
      // In stereo the IMA decoder gives a plane a channel, the MS one the channels interleaved.
      {"ima-stale.wav", {"sox", "-D", s, "-e", "ima-adpcm", "-c", "2"}, 1000, 84335},
      {"ima-unfinished.wav", {"sox", "-D", s, "-e", "ima-adpcm"}, 0, 84335},
      {"ima-beyond.wav", {"sox", "-D", s, "-e", "ima-adpcm"}, 99999, 84335},
      {"ms-stale.wav", {"sox", "-D", s, "-e", "ms-adpcm", "-c", "2"}, 1250, 84000},
      {"float.wav", {"sox", "-D", s, "-e", "floating-point"}, 83910, 83920},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const auto track = scratch.folder() / r.name;
    std::vector<std::string> maker = r.maker;
    maker.push_back(track.string());
    if (testing_support::runcommand(maker).status != 0) {
      testing_support::rowmissing(r.name, "cannot make it here: " + maker[0]);
      continue;
    }
    const auto setfact = [&track](std::int64_t frames, const std::filesystem::path& to) {
      std::string bytes = testing_support::readfile(track);
      const std::size_t fact = bytes.find("fact");
      ASSERT_LT(fact + 12, bytes.size());
      for (int i = 0; i < 4; ++i) bytes[fact + 8 + i] = static_cast<char>((frames >> (8 * i)) & 0xff);
      testing_support::writefile(to, bytes);
    };
    if (r.fact >= 0) setfact(r.fact, track);
    // PCM through the decoder too, where the count would apply if anywhere.
    const auto got = measure(track.string(), false);
    EXPECT_EQ(got.frames, r.frames);
    if (r.fact > 0 && r.fact != r.frames) {
      // The frames held back past a count that is set aside come after the others unchanged.
      const auto undeclared = scratch.home() / "undeclared.wav";
      setfact(0, undeclared);
      EXPECT_EQ(got.readings, measure(undeclared.string(), false).readings);
    }
  }
}

// A file with several audio streams (a microphone a track, as cameras and recorders write them)
// is read by its best one, as FFmpeg chooses it: one marked default before the others, else the
// first of streams alike. Here the first stream is loud, the second quiet.
TEST(AudioSource, OfSeveralAudioStreamsTheBestIsRead) {
  testing_support::scratchhome scratch;
  const auto loud = scratch.home() / "loud.wav";
  const auto quiet = scratch.home() / "quiet.wav";
  testing_support::writewav16(loud, 48000, 1, std::vector<std::int16_t>(48000, 16384));
  testing_support::writewav16(quiet, 48000, 1, std::vector<std::int16_t>(48000, 1024));
  const auto onestream = [](const std::filesystem::path& wav) { return measure(wav.string(), true).readings; };
  struct row {
    std::string name;
    std::vector<std::string> maker;
    std::filesystem::path read;
  };
  const std::string l = loud.string(), q = quiet.string();
  const auto out = [&scratch](const std::string& name) { return (scratch.folder() / name).string(); };
  const auto gst = [&](const std::string& muxer, const std::string& name) {
    return std::vector<std::string>{
        "gst-launch-1.0", "-q", muxer,      "name=m", "!",  "filesink", "location=" + out(name), "filesrc",
        "location=" + l,  "!",  "wavparse", "!",      "m.", "filesrc",  "location=" + q,         "!",
        "wavparse",       "!",  "m."};
  };
  const std::vector<row> rows{
      // Neither marked default (MXF has no such mark), or both (GStreamer's MOV): the first.
      {"two.mxf", gst("mxfmux", "two.mxf"), loud},
      {"two.mov", gst("qtmux", "two.mov"), loud},
      // The second marked default, the first not: the second.
      {"default-second.mov",
       {"ffmpeg",    "-nostdin",
        "-loglevel", "error",
        "-y",        "-i",
        l,           "-i",
        q,           "-map",
        "0",         "-map",
        "1",         "-c:a",
        "pcm_s16le", "-disposition:a:0",
        "0",         "-disposition:a:1",
        "default",   out("default-second.mov")},
       quiet},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    if (testing_support::runcommand(r.maker).status != 0) {
      testing_support::rowmissing(r.name, "cannot make it here: " + r.maker[0]);
      continue;
    }
    EXPECT_EQ(measure(out(r.name), true).readings, onestream(r.read));
  }
}
