// Numbers at and far beyond what a run can hold: window rates whose readings could never fit in
// memory, speaker counts far beyond the names, thousands of speakers. Each ends in a clear message
// or a correct result, never an abort, a crash, or a long wait before failing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "child.hpp"
#include "test_tracks.hpp"

namespace fs = std::filesystem;
using robustness::runchild;
using testing_support::readfile;
using testing_support::scratchhome;
using testing_support::writefile;

namespace {

void writetrack(const fs::path& path, int rate, int frames) {
  testing_support::writewav16(path, rate, 1, std::vector<std::int16_t>(static_cast<std::size_t>(frames), 4096));
}

}  // namespace

TEST(Limits, ReadingsBeyondWhatARunMayHoldAreRefusedAtOnce) {
  struct row {
    std::vector<std::string> arguments;
    std::string reason;
    int status;  // a limit of the program (70), or the command line (64)
  };
  for (const row& r : {
           row{{"1", "1000000000000", "a.wav"}, "too many readings", 70},
           row{{"1", "4611686018427387904", "a.wav"}, "too many readings", 70},
           row{{"1", "9223372036854775807", "a.wav"}, "too many readings", 70},
           // Just past the limit on a one-second track.
           row{{"1", "67108865", "a.wav"}, "too many readings", 70},
           row{{"1000000000000000", "10", "a.wav", "a.wav"},
               "missing track names: 1000000000000000 speakers but 2",
               64},
           row{{"9223372036854775807", "10", "a.wav"}, "missing track names", 64},
       }) {
    SCOPED_TRACE(r.arguments[0] + " " + r.arguments[1]);
    scratchhome scratch;
    writetrack(scratch.folder() / "a.wav", 8000, 8000);
    writefile(scratch.result(), "earlier result");
    const auto before = robustness::snapshot(scratch.folder());
    robustness::expectfailure(runchild(scratch.home(), r.arguments), r.status, {r.reason});
    EXPECT_EQ(robustness::snapshot(scratch.folder()), before);
  }
}

// A track shorter than half a second has no windows, however many a second are asked for.
TEST(Limits, ShortTrackAtAHugeWindowRateHasNoReadings) {
  for (const std::string rate : {"1000000000000", "9223372036854775807"}) {
    scratchhome scratch;
    writetrack(scratch.folder() / "a.wav", 8000, 3920);
    const auto result = runchild(scratch.home(), {"1", rate, "a.wav"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(readfile(scratch.result()), "{\"speaker1info\":[]}");
  }
}

// Windows far shorter than a sample: millions of them fall into one decoded piece of a short
// track, and a run must not hold them all open at once. Measured as the data segment the run may
// use. AddressSanitizer's shadow memory would not fit such a limit: under it the run is still
// made, and only its result is checked.
TEST(Limits, WindowsShorterThanASampleKeepMemoryFlat) {
  scratchhome scratch;
  writetrack(scratch.folder() / "a.wav", 8000, 3920);  // 0.49 s: no windows in the result
  robustness::childoptions options;
  if (!robustness::sanitized()) options.datalimit = 128ul << 20;
  // 2^23 windows a second: about 4 million windows pass by, 32 MiB of readings at most.
  const auto result = runchild(scratch.home(), {"1", "8388608", "a.wav"}, options);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(readfile(scratch.result()), "{\"speaker1info\":[]}");
}

// Readings go into the result's new file as they are taken, so a run holds none of them: eight
// million readings (63 MB held, as they once were) fit in a 64 MiB data segment with the decoder
// and everything else. A 30-second track at 2^18 windows a second, of one constant sample: each
// window reads -18.0618 or, holding no sample, -1000, and there are exactly 30 * 2^18.
TEST(Limits, ReadingsAreNotHeldWhateverTheirNumber) {
  scratchhome scratch;
  writetrack(scratch.folder() / "a.wav", 8000, 30 * 8000);
  robustness::childoptions options;
  if (!robustness::sanitized()) options.datalimit = 64ul << 20;
  const auto result = runchild(scratch.home(), {"1", "262144", "a.wav"}, options);
  ASSERT_EQ(result.status, 0) << result.err;
  const std::string text = readfile(scratch.result());
  const std::string head = "{\"speaker1info\":[";
  ASSERT_TRUE(text.starts_with(head) && text.ends_with("]}")) << text.substr(0, 80);
  std::size_t readings = 0;
  std::size_t silent = 0;
  for (std::size_t at = head.size(); at < text.size() - 2; ++readings) {
    std::size_t end = text.find(", ", at);
    if (end == std::string::npos) end = text.size() - 2;
    const std::string_view reading(text.data() + at, end - at);
    if (reading == "-1000") {
      ++silent;
    } else if (reading != "-18.0618") {
      FAIL() << "reading " << readings << ": " << reading;
    }
    at = end + 2;
  }
  EXPECT_EQ(readings, 30u * 262144u);
  EXPECT_EQ(readings - silent, 30u * 8000u);  // one window for each sample
}

// 3000 speakers: on 3000 tracks, on one track named 3000 times, and on 3000 tracks each two
// folders down (s<y>/d/t.wav), with at most 256 files open, as on macOS by default: every entry in
// order, every track removed (a name given again leads nowhere by then and is passed over). Open
// files must not pile up: 3000 tracks, or their folders, are far more than the run may hold open.
TEST(Limits, ThreeThousandSpeakers) {
  constexpr int speakers = 3000;
  std::string expected = "{";
  for (int y = 1; y <= speakers; ++y) {
    if (y != 1) expected += ',';
    expected += "\"speaker" + std::to_string(y) + "info\":" + testing_support::readinglist("-18.0618", 2);
  }
  expected += "}";
  struct row {
    const char* what;
    const char* before;  // speaker y's name: before, then y when numbered, then after
    bool numbered;
    const char* after;
  };
  for (const row& r : {row{"3000 tracks", "t", true, ".wav"}, row{"one track named 3000 times", "t", false, ".wav"},
                       row{"3000 tracks two folders down", "s", true, "/d/t.wav"}}) {
    SCOPED_TRACE(r.what);
    scratchhome scratch;
    std::vector<std::string> arguments{std::to_string(speakers), "2"};
    for (int y = 1; y <= speakers; ++y) {
      std::string name = r.before;
      if (r.numbered) name += std::to_string(y);
      name += r.after;
      if (r.numbered || y == 1) {
        fs::create_directories((scratch.folder() / name).parent_path());
        writetrack(scratch.folder() / name, 1000, 1000);
      }
      arguments.push_back(name);
    }
    robustness::childoptions options;
    options.openfileslimit = 256;
    const auto result = runchild(scratch.home(), arguments, options);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(readfile(scratch.result()), expected);
    std::vector<std::string> left;  // the folders of the names stay
    for (const auto& [entry, kind] : robustness::snapshot(scratch.folder())) {
      if (kind != "folder") left.push_back(entry);
    }
    EXPECT_EQ(left, std::vector<std::string>{"decibelarrayFULL.json"}) << "tracks left behind";
  }
}

// Readings that outgrow the memory the run may have: the run stops with the one line of a
// shortage (70), never blaming the track, and leaves every file as it was. Readings are held only
// where the folder may not be written to and the result must be written in place at the end.
// AddressSanitizer's shadow memory would not fit such a limit, and its allocator ends the process
// rather than report the shortage, so the sanitized build has no such run; nor has an emulated
// one, where qemu does not pass the limit on.
#if defined(__SANITIZE_ADDRESS__)
#define SPEAKER_LEVELS_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SPEAKER_LEVELS_ADDRESS_SANITIZER 1
#endif
#endif
#if !defined(SPEAKER_LEVELS_ADDRESS_SANITIZER) && !defined(SPEAKER_LEVELS_EMULATED)
TEST(Limits, RunningOutOfMemoryWhileDecodingIsNoDamagedTrack) {
  scratchhome scratch;
  writetrack(scratch.folder() / "a.wav", 8000, 16000);
  writefile(scratch.result(), "earlier result");
  fs::permissions(scratch.result(), fs::perms(0666));
  robustness::givetounprivileged(scratch.home());
  fs::permissions(scratch.folder(), fs::perms(0555));
  const auto before = robustness::snapshot(scratch.folder());
  // 2^24 windows a second of a two-second track: some 235 MB of text to hold, beyond the limit.
  robustness::childoptions options;
  options.unprivileged = true;
  options.datalimit = 128ul << 20;
  const auto result = runchild(scratch.home(), {"1", "16777216", "a.wav"}, options);
  EXPECT_EQ(result.status, 70) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "speaker-levels: error: out of memory\n");
  EXPECT_EQ(robustness::snapshot(scratch.folder()), before);
  fs::permissions(scratch.folder(), fs::perms(0755));
}
#endif
