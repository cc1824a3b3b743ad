// Runs the built executable in a scratch home directory, as the calling program does, and checks
// the result file's bytes, the exit status, both output streams and which files remain.
#include <gtest/gtest.h>

#include <regex.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "reference_decoder.hpp"
#include "test_tracks.hpp"

namespace fs = std::filesystem;
using testing_support::readfile;
using testing_support::runtool;
using testing_support::scratchhome;
using testing_support::writefile;

namespace {

// 2.6 s at 48 kHz: 1 s at a quarter of full scale, 0.5 s of digital silence, 1.1 s at half.
std::vector<std::int16_t> steps() {
  std::vector<std::int16_t> samples;
  testing_support::appendconstant(samples, 8192, 48000);
  testing_support::appendconstant(samples, 0, 24000);
  testing_support::appendconstant(samples, 16384, 52800);
  return samples;
}

// The readings of one speaker in a result text, as written.
std::vector<std::string> speakerreadings(const std::string& text, std::size_t speaker) {
  const std::string key = "\"speaker" + std::to_string(speaker) + "info\":[";
  std::vector<std::string> values;
  std::size_t at = text.find(key);
  if (at == std::string::npos) return values;
  at += key.size();
  while (text[at] != ']') {
    const std::size_t end = text.find_first_of(",]", at);
    values.push_back(text.substr(at, end - at));
    at = text[end] == ',' ? end + 2 : end;
  }
  return values;
}

// Its readings at 10 windows per second: 3 s of windows, the last four past the end.
std::string stepsreadings() {
  std::string text = "[";
  for (int x = 0; x < 30; ++x) {
    if (x != 0) text += ", ";
    text += x < 10 ? "-12.0412" : x < 15 ? "-1000" : x < 26 ? "-6.0206" : "-1000";
  }
  return text + "]";
}

// 2.49 s at 48 kHz, interleaved: a tone a channel (440 Hz, then 660 Hz a little softer) whose level
// steps every tenth of a second (or every `step` samples). 2.49 s, so that a few stray milliseconds
// of encoder delay or padding would round the length up to 3 s and add ten windows.
std::vector<std::int16_t> steppedtones(int channels, int step = 4800) {
  std::vector<std::int16_t> samples;
  for (int i = 0; i < 119520; ++i) {
    const double envelope = (i / step) % 2 == 0 ? 0.5 : 0.05;
    for (int c = 0; c < channels; ++c) {
      const double tone = std::sin(i * 2 * M_PI * 440 * (1 + 0.5 * c) / 48000) * (c == 0 ? 1 : 0.7);
      samples.push_back(static_cast<std::int16_t>(32767 * envelope * tone));
    }
  }
  return samples;
}

// The same count of readings, each within one step of the last digit (0.0001 dB) of the one
// wanted; silent windows exactly.
void expectwithinlastdigit(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t x = 0; x < got.size(); ++x) {
    if (got[x] == "-1000" || want[x] == "-1000") {
      EXPECT_EQ(got[x], want[x]) << "window " << x;
    } else {
      // In steps of the last digit, so that the tolerance is exact.
      EXPECT_LE(std::abs(std::llround(std::stod(got[x]) * 1e4) - std::llround(std::stod(want[x]) * 1e4)), 1)
          << "window " << x << ": " << got[x] << " where " << want[x] << " is wanted";
    }
  }
}

// A failed run: its kind's exit status, nothing on standard output, one line on standard error.
void expectfailure(const testing_support::runresult& result, int status, const std::string& needle) {
  EXPECT_EQ(result.status, status) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err.rfind("speaker-levels: error: ", 0), 0u) << result.err;
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  EXPECT_NE(result.err.find(needle), std::string::npos) << result.err;
}

}  // namespace

TEST(Run, MeasuresEveryTrackWritesTheFileAndRemovesTheTracks) {
  scratchhome scratch;
  testing_support::writewav16(scratch.folder() / "a.wav", 48000, 1, steps());
  testing_support::writewav16(scratch.folder() / "b.wav", 48000, 1, std::vector<std::int16_t>(48000 * 3 / 10, 0));
  writefile(scratch.folder() / "c.wav", "not taking part");
  const auto result = runtool(scratch.home(), {"2", "10", "a.wav", "b.wav", "c.wav"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(readfile(scratch.result()), "{\"speaker1info\":" + stepsreadings() + ",\"speaker2info\":[]}");
  EXPECT_FALSE(fs::exists(scratch.folder() / "a.wav"));
  EXPECT_FALSE(fs::exists(scratch.folder() / "b.wav"));
  EXPECT_TRUE(fs::exists(scratch.folder() / "c.wav"));  // beyond the speaker count
  // Nothing else: no hidden file of the writing is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(scratch.folder()), fs::directory_iterator()), 2);
}

TEST(Run, EdgesOfTheCommandLine) {
  struct row {
    std::vector<std::string> arguments;
    std::string result;
    bool trackremoved;
  };
  const std::string steps = stepsreadings();
  for (const row& r : {
           row{{"0", "10", "a.wav"}, "{}", false},
           row{{"-3", "10"}, "{}", false},
           row{{" +001", "0", "a.wav"}, "{\"speaker1info\":[]}", true},
           row{{"1", "-5", "a.wav"}, "{\"speaker1info\":[]}", true},
           row{{"2", "10", "a.wav", "a.wav"}, "{\"speaker1info\":" + steps + ",\"speaker2info\":" + steps + "}", true},
           row{{"1", "10", "/a.wav"}, "{\"speaker1info\":" + steps + "}", true},
       }) {
    scratchhome scratch;
    testing_support::writewav16(scratch.folder() / "a.wav", 48000, 1, ::steps());
    const auto result = runtool(scratch.home(), r.arguments);
    EXPECT_EQ(result.status, 0) << r.arguments[0] << ": " << result.err;
    EXPECT_EQ(result.out + result.err, "");
    EXPECT_EQ(readfile(scratch.result()), r.result) << r.arguments[0] << " " << r.arguments[1];
    EXPECT_EQ(fs::exists(scratch.folder() / "a.wav"), !r.trackremoved) << r.arguments[0];
  }
}

TEST(Run, ThreeWindowsPerSecondLandOnWholeFrames) {
  scratchhome scratch;
  // 2 s: window 5 ends 1999.9999999999998 ms, window 6 starts at 2000 ms; the loud last frame of
  // window 5 would move into window 6 (past the end, silent) if the bound were truncated.
  std::vector<std::int16_t> samples(96000, 0);
  samples[95999] = 32767;
  testing_support::writewav16(scratch.folder() / "a.wav", 48000, 1, samples);
  const auto result = runtool(scratch.home(), {"1", "3", "a.wav"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(readfile(scratch.result()), "{\"speaker1info\":[-1000, -1000, -1000, -1000, -1000, -42.0415]}");
}

TEST(Run, FailuresLeaveTracksAndTheEarlierResultAsTheyWere) {
  struct row {
    std::vector<std::string> arguments;
    std::string message;
    int status;  // 64 the command line, 65 not audio, 66 not there
  };
  for (const row& r : {
           row{{}, "missing arguments", 64},
           row{{"2"}, "missing arguments", 64},
           row{{"3.0", "10", "a.wav"}, "the speaker count is not a whole number", 64},
           row{{"1", "1e3", "a.wav"}, "the windows per second is not a whole number", 64},
           row{{"x", "y", "a.wav"}, "speaker count", 64},
           row{{"3", "10", "a.wav", "b.wav"}, "missing track names", 64},
           row{{"2", "10", "a.wav", "missing.wav"}, "missing.wav: cannot open it: No such file or directory", 66},
           row{{"2", "10", "a.wav", "text.wav"}, "text.wav: cannot recognise an audio format", 65},
           row{{"1", "10", "../TEMPFILES/a.wav"}, "leaves the working folder", 64},
           row{{"1", "10", "sub"}, "sub: cannot open it: it is a directory", 65},
           row{{"1", "10", ""}, "cannot open it: it is a directory", 65},
           row{{"1", "10", std::string(4000, 'n')}, std::strerror(ENAMETOOLONG), 66},  // the C library's own wording,
           // The name is printed escaped, so the error stays one line.
           row{{"1", "10", "new\nline\t.wav"}, "new\\nline\\t.wav: cannot open it: No such file or directory", 66},
           row{{"1", "10", "/Users/x/a.wav"},
               "/Users/x/a.wav: cannot open it: No such file or directory (track names are relative to the working "
               "folder)",
               66},
       }) {
    scratchhome scratch;
    testing_support::writewav16(scratch.folder() / "a.wav", 48000, 1, steps());
    testing_support::writewav16(scratch.folder() / "b.wav", 48000, 1, steps());
    writefile(scratch.folder() / "text.wav", "just some words, not audio\n");
    fs::create_directory(scratch.folder() / "sub");
    writefile(scratch.result(), "earlier result");
    expectfailure(runtool(scratch.home(), r.arguments), r.status, r.message);
    EXPECT_EQ(readfile(scratch.result()), "earlier result");
    EXPECT_TRUE(fs::exists(scratch.folder() / "a.wav"));
    EXPECT_TRUE(fs::exists(scratch.folder() / "b.wav"));
  }
}

namespace {

// Whether the whole of text matches the extended regular expression pattern. POSIX's regex
// rather than <regex>: GCC 12 warns, falsely, inside std::regex when built with the sanitizers.
bool matcheswhole(const std::string& text, const std::string& pattern) {
  regex_t compiled;
  if (::regcomp(&compiled, ("^" + pattern + "$").c_str(), REG_EXTENDED | REG_NOSUB) != 0) return false;
  const bool matched = ::regexec(&compiled, text.c_str(), 0, nullptr, 0) == 0;
  ::regfree(&compiled);
  return matched;
}

}  // namespace

TEST(Run, HelpAndVersionGoToStandardOutputAndBadCommandLinesShowUsage) {
  scratchhome scratch;
  for (const char* request : {"--help", "-h", "--version"}) {
    const auto result = runtool(scratch.home(), {request});
    EXPECT_EQ(result.status, 0) << request;
    EXPECT_EQ(result.err, "") << request;
    EXPECT_NE(result.out.find("speaker-levels"), std::string::npos) << request;
  }
  // For a caller's support log: the FFmpeg release and its libraries as linked, and whose build.
  const std::string version =
      std::string("speaker-levels ") + SPEAKER_LEVELS_VERSION +
      "\nFFmpeg [^ ]+ \\(libavformat [0-9]+\\.[0-9]+\\.[0-9]+, libavcodec [0-9]+\\.[0-9]+\\.[0-9]+, "
      "libavutil [0-9]+\\.[0-9]+\\.[0-9]+\\), " +
      (SPEAKER_LEVELS_OWN_FFMPEG ? "built in \\(our own static build\\)" : "the system's shared libraries") + "\n";
  const auto result = runtool(scratch.home(), {"--version"});
  EXPECT_TRUE(matcheswhole(result.out, version)) << result.out;
  for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
           {"--help", "10"}, {"1", "--version", "a.wav"}, {"0x3", "10"}, {"4", "10", "a.wav"}}) {
    expectfailure(runtool(scratch.home(), arguments), 64,
                  "(usage: speaker-levels SPEAKERS WINDOWS_PER_SECOND TRACK...)");
  }
  EXPECT_FALSE(fs::exists(scratch.result()));
  EXPECT_TRUE(fs::is_empty(scratch.folder()));
}

#ifdef __linux__  // macOS has no /dev/full
// The usage and the version are all a run of them does: standard output failing under them (a
// full disk) fails the run, with the one error line of any failure.
TEST(Run, HelpAndVersionIntoAFullStandardOutputFail) {
  for (const char* request : {"--help", "--version"}) {
    SCOPED_TRACE(request);
    std::vector<std::string> command{"sh", "-c", "exec \"$@\" >/dev/full", "sh"};
    const auto program = testing_support::builtprogram(SPEAKER_LEVELS_BINARY);
    command.insert(command.end(), program.begin(), program.end());
    command.push_back(request);
    const auto result = testing_support::runcommand(command);
    expectfailure(result, 74, "");
    EXPECT_EQ(result.err,
              std::string("speaker-levels: error: cannot write to standard output: ") + std::strerror(ENOSPC) + "\n");
  }
}
#endif

// Standard output a pipe whose reader has gone, as when a caller stops reading: the run must end
// with 74, not die of SIGPIPE (which the shell shows as 141 and a caller cannot tell from a crash).
TEST(Run, HelpAndVersionIntoAPipeWithoutReaderFailWithIOError) {
  scratchhome scratch;
  for (const char* request : {"--help", "--version"}) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ::close(ends[0]);  // the reader is gone before the tool writes
    auto command = testing_support::builtprogram(SPEAKER_LEVELS_BINARY);
    command.emplace_back(request);
    // Started with SIGPIPE at its default, as a caller starts the tool, whatever the tests inherited.
    const auto result = testing_support::runcommandinto(command, ends[1]);
    ::close(ends[1]);
    EXPECT_EQ(result.status, 74) << request << ": " << result.err;
    EXPECT_EQ(result.err,
              std::string("speaker-levels: error: cannot write to standard output: ") + std::strerror(EPIPE) + "\n");
  }
}

#ifdef SPEAKER_LEVELS_VIEW_BINARY
// The viewer draws what the tool really wrote, silence markers and all.
TEST(Run, TheViewerDrawsARealResult) {
  scratchhome scratch;
  testing_support::writewav16(scratch.folder() / "a.wav", 48000, 1, steps());
  testing_support::writewav16(scratch.folder() / "b.wav", 48000, 1, std::vector<std::int16_t>(48000 * 2, 300));
  ASSERT_EQ(runtool(scratch.home(), {"2", "10", "a.wav", "b.wav"}).status, 0);
  const fs::path picture = scratch.home() / "levels.svg";
  auto command = testing_support::builtprogram(SPEAKER_LEVELS_VIEW_BINARY);
  command.insert(command.end(), {scratch.result().string(), picture.string(), "--rate", "10"});
  const auto result = testing_support::runcommand(command);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out + result.err, "");
  const std::string svg = readfile(picture);
  EXPECT_EQ(svg.rfind("<svg", 0) == 0 || svg.rfind("<?xml", 0) == 0, true);
  EXPECT_NE(svg.find("Speaker 1"), std::string::npos);
  EXPECT_NE(svg.find("Speaker 2"), std::string::npos);
}
#endif

TEST(Run, AMissingWorkingFolderIsNamedAsSuch) {
  scratchhome scratch;
  fs::remove_all(scratch.folder());
  const std::string missing = ": the working folder does not exist: " + scratch.folder().string() + "\n";
  // With no speakers it shows when the result file is written, otherwise when the first track is opened.
  expectfailure(runtool(scratch.home(), {"0", "10"}), 66,
                "cannot open the result file: " + scratch.result().string() + missing);
  expectfailure(runtool(scratch.home(), {"1", "10", "a.wav"}), 66,
                "track " + (scratch.folder() / "a.wav").string() + ": cannot open it" + missing);
  EXPECT_FALSE(fs::exists(scratch.folder()));
}

// A track at the result file's own name would be read, replaced by the new result and then
// removed as a track: a run that ends with 0 and no result at all. It is refused before anything
// is read, however the name reaches that file; the same name in a folder below is another file.
TEST(Run, ATrackNamedLikeTheResultFileIsRefusedWithNothingReadOrRemoved) {
  for (const char* name :
       {"decibelarrayFULL.json", "./decibelarrayFULL.json", "/decibelarrayFULL.json", ".//./decibelarrayFULL.json"}) {
    SCOPED_TRACE(name);
    scratchhome scratch;
    testing_support::writewav16(scratch.result(), 48000, 1, steps());
    const std::string audio = readfile(scratch.result());
    writefile(scratch.folder() / "bad.wav", "not audio");
    expectfailure(runtool(scratch.home(), {"2", "10", "bad.wav", name}), 64,
                  std::string("track name of speaker 2 leads to the result file, which the run replaces: ") + name);
    EXPECT_EQ(readfile(scratch.result()), audio);
    EXPECT_TRUE(fs::exists(scratch.folder() / "bad.wav"));
  }
  scratchhome scratch;
  fs::create_directory(scratch.folder() / "sub");
  testing_support::writewav16(scratch.folder() / "sub" / "decibelarrayFULL.json", 48000, 1, steps());
  const auto result = runtool(scratch.home(), {"1", "10", "sub/decibelarrayFULL.json"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_FALSE(fs::exists(scratch.folder() / "sub" / "decibelarrayFULL.json"));
  EXPECT_TRUE(fs::exists(scratch.result()));
}

TEST(Run, SymbolicLinksAreRemovedThemselvesAndDanglingOnesStay) {
  scratchhome scratch;
  const fs::path outside = scratch.home() / "outside.wav";
  testing_support::writewav16(outside, 48000, 1, steps());
  testing_support::writewav16(scratch.folder() / "target.wav", 48000, 1, steps());
  fs::create_symlink(outside, scratch.folder() / "link.wav");
  fs::create_symlink(scratch.folder() / "target.wav", scratch.folder() / "second.wav");
  // Speaker 2's target is gone by the time its link is reached: the dangling link stays.
  const auto result = runtool(scratch.home(), {"3", "10", "target.wav", "second.wav", "link.wav"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_FALSE(fs::exists(scratch.folder() / "target.wav"));
  EXPECT_TRUE(fs::is_symlink(scratch.folder() / "second.wav"));
  EXPECT_FALSE(fs::is_symlink(scratch.folder() / "link.wav"));
  EXPECT_TRUE(fs::exists(outside));
}

// A folder on a name's way that is a symbolic link is refused before any track is read, wherever
// it leads: speaker 1's track is not audio, so reading it first would have failed with 65.
TEST(Run, AFolderOnTheWayThatIsALinkIsRefusedWithNothingReadOrRemoved) {
  struct row {
    const char* what;
    std::string name;
    std::string link;  // as it is named in the error line
  };
  for (const row& r : {row{"outside", "out/victim.wav", "out"}, row{"inside", "in/victim.wav", "in"},
                       row{"deeper down", "real/down/victim.wav", "real/down"},
                       row{"after a plain folder and a dot", "./real//in/victim.wav", "./real//in"}}) {
    SCOPED_TRACE(r.what);
    scratchhome scratch;
    const fs::path outside = scratch.home() / "outside";
    fs::create_directories(outside);
    fs::create_directories(scratch.folder() / "real");
    testing_support::writewav16(outside / "victim.wav", 48000, 1, steps());
    testing_support::writewav16(scratch.folder() / "real" / "victim.wav", 48000, 1, steps());
    fs::create_directory_symlink(outside, scratch.folder() / "out");
    fs::create_directory_symlink("real", scratch.folder() / "in");
    fs::create_directory_symlink("../real", scratch.folder() / "real" / "in");
    fs::create_directory_symlink(outside, scratch.folder() / "real" / "down");
    writefile(scratch.folder() / "bad.wav", "not audio");
    writefile(scratch.result(), "earlier");
    expectfailure(runtool(scratch.home(), {"2", "10", "bad.wav", r.name}), 64,
                  "track name of speaker 2 goes through a symbolic link, which only its last component may be: " +
                      r.link + " in " + r.name);
    EXPECT_TRUE(fs::exists(outside / "victim.wav"));
    EXPECT_TRUE(fs::exists(scratch.folder() / "real" / "victim.wav"));
    EXPECT_TRUE(fs::exists(scratch.folder() / "bad.wav"));
    EXPECT_EQ(readfile(scratch.result()), "earlier");
  }
}

TEST(Run, RefusesWhatIsNotARegularFile) {
  scratchhome scratch;
  ASSERT_EQ(::mkfifo((scratch.folder() / "fifo.wav").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", scratch.folder() / "device.wav");
  expectfailure(runtool(scratch.home(), {"1", "10", "fifo.wav"}), 65, "not a regular file");
  expectfailure(runtool(scratch.home(), {"1", "10", "device.wav"}), 65, "not a regular file");
  EXPECT_TRUE(fs::exists(scratch.folder() / "fifo.wav"));
  // A socket cannot even be opened (ENXIO): still something that is there but no audio file.
  // Bound by a relative name: the folder's full path is longer than a socket address holds.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, "socket.wav");
  const int listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listening, 0);
  const fs::path here = fs::current_path();
  fs::current_path(scratch.folder());
  const int bound = ::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  fs::current_path(here);
  ASSERT_EQ(bound, 0) << std::strerror(errno);
  expectfailure(runtool(scratch.home(), {"1", "10", "socket.wav"}), 65, "socket.wav: cannot open it: it is a socket");
  ::close(listening);
  EXPECT_TRUE(fs::exists(scratch.folder() / "socket.wav"));
}

// --folder DIR takes the place of the folder under HOME for the whole run, however DIR is given
// (relative to the current folder, with trailing slashes, through a link, without HOME), and
// --keep leaves out the removal alone. The usual folder, which holds tracks of the same names and
// an earlier result, is never touched.
TEST(Run, AFolderOfOnesOwnAndTheTracksKept) {
  struct row {
    const char* what;
    std::vector<std::string> options;  // "DIR" stands for the folder as the row gives it
    std::string given;                 // "relative", "absolute///", "link" or "" for the usual folder
    bool keep;
    bool withouthome = false;
  };
  for (const row& r :
       {row{"relative, kept", {"--folder", "DIR", "--keep"}, "relative", true},
        row{"kept, then a folder with trailing slashes", {"--keep", "--folder", "DIR"}, "absolute///", true},
        row{"through a link, tracks removed", {"--folder", "DIR"}, "link", false},
        row{"without HOME", {"--folder", "DIR"}, "absolute///", false, true},
        row{"the usual folder, kept", {"--keep"}, "", true}}) {
    SCOPED_TRACE(r.what);
    scratchhome scratch;
    const fs::path rec = r.given.empty() ? scratch.folder() : scratch.home() / "rec";
    fs::create_directories(rec);
    fs::create_directory_symlink(rec, scratch.home() / "link");
    for (const char* name : {"a.wav", "b.wav"}) testing_support::writewav16(rec / name, 48000, 1, steps());
    if (!r.given.empty()) {
      writefile(scratch.folder() / "a.wav", "the usual folder's own");
      writefile(scratch.result(), "earlier result");
    }
    const std::string folder = r.given == "relative"      ? fs::relative(rec, fs::current_path()).string()
                               : r.given == "absolute///" ? rec.string() + "///"
                                                          : (scratch.home() / "link").string();
    std::vector<std::string> arguments;
    for (const std::string& option : r.options) arguments.push_back(option == "DIR" ? folder : option);
    for (const char* argument : {"2", "10", "a.wav", "b.wav"}) arguments.emplace_back(argument);
    std::vector<std::string> command{"env", "-u", "HOME"};
    for (const std::string& word : testing_support::builtprogram(SPEAKER_LEVELS_BINARY)) command.push_back(word);
    command.insert(command.end(), arguments.begin(), arguments.end());
    const auto result = r.withouthome ? testing_support::runcommand(command) : runtool(scratch.home(), arguments);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out + result.err, "");
    const std::string readings = stepsreadings();
    EXPECT_EQ(readfile(rec / "decibelarrayFULL.json"),
              "{\"speaker1info\":" + readings + ",\"speaker2info\":" + readings + "}");
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(rec)) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    const std::vector<std::string> kept{"a.wav", "b.wav", "decibelarrayFULL.json"};
    EXPECT_EQ(left, r.keep ? kept : std::vector<std::string>{"decibelarrayFULL.json"});
    if (!r.given.empty()) {
      EXPECT_EQ(readfile(scratch.folder() / "a.wav"), "the usual folder's own");
      EXPECT_EQ(readfile(scratch.result()), "earlier result");
    }
    EXPECT_TRUE(fs::is_symlink(scratch.home() / "link"));
  }
}

// In a folder given, names are confined to it and a failure leaves it as it was, as in the usual
// one; a wrong option fails before anything is read.
TEST(Run, AFolderGivenFailsAsTheUsualOne) {
  scratchhome scratch;
  const fs::path rec = scratch.home() / "rec";
  fs::create_directories(rec);
  testing_support::writewav16(scratch.home() / "outside.wav", 48000, 1, steps());
  testing_support::writewav16(rec / "a.wav", 48000, 1, steps());
  writefile(rec / "decibelarrayFULL.json", "earlier result");
  const std::string gone = (scratch.home() / "gone").string();
  struct row {
    std::vector<std::string> arguments;
    int status;
    std::string message;
  };
  for (const row& r : {
           row{{"--folder", rec.string(), "2", "10", "a.wav", "../outside.wav"},
               64,
               "track name of speaker 2 leaves the working folder: ../outside.wav (usage: speaker-levels SPEAKERS "
               "WINDOWS_PER_SECOND TRACK...)"},
           row{{"--folder", rec.string(), "--keep", "2", "10", "a.wav", "b.wav"},
               66,
               "track " + rec.string() + "/b.wav: cannot open it: No such file or directory"},
           row{{"--folder", gone, "1", "10", "a.wav"},
               66,
               "track " + gone + "/a.wav: cannot open it: the working folder does not exist: " + gone},
           row{{"--folder", gone + "/", "0", "10"},
               66,
               "cannot open the result file: " + gone +
                   "/decibelarrayFULL.json: the working folder does not exist: " + gone},
           row{{"--folder", rec.string(), "--hlep", "1", "10", "a.wav"}, 64, "unknown option --hlep; see --help"},
       }) {
    SCOPED_TRACE(r.message);
    const auto result = runtool(scratch.home(), r.arguments);
    expectfailure(result, r.status, r.message);
    EXPECT_EQ(result.err, "speaker-levels: error: " + r.message + "\n");
    EXPECT_EQ(readfile(rec / "decibelarrayFULL.json"), "earlier result");
    EXPECT_TRUE(fs::exists(rec / "a.wav"));
    EXPECT_TRUE(fs::exists(scratch.home() / "outside.wav"));
  }
  EXPECT_FALSE(fs::exists(gone));
}

// Every format a recording may arrive in, made from one signal by the ffmpeg tool. Lossless ones
// must read exactly like the WAV; lossy ones must keep the length (decoder delay and padding
// trimmed) and come close in level.
TEST(Formats, EveryFormatDecodesToTheSameWindows) {
  scratchhome scratch;
  const fs::path source = scratch.home() / "source.wav";
  testing_support::writewav16(source, 48000, 1, steppedtones(1));
  struct row {
    std::string name;
    std::vector<std::string> encoding;
    double tolerance;  // dB; 0 means the readings must be the same to the byte
  };
  // Containers that carry no encoder delay or padding (raw ADTS, ASF, Vorbis in Matroska) and
  // block-coded ADPCM lengthen the track by up to a frame, which can add a second of windows:
  // for these only that the track is read at all.
  constexpr double readonly = -1;
  const std::vector<row> rows{
      {"s16.wav", {"-c:a", "pcm_s16le"}, 0},
      {"u8.wav", {"-c:a", "pcm_u8"}, 0.5},  // 8-bit quantization noise
      {"s24.wav", {"-c:a", "pcm_s24le"}, 0},
      {"s32.wav", {"-c:a", "pcm_s32le"}, 0},
      {"f32.wav", {"-c:a", "pcm_f32le"}, 0},
      {"f64.wav", {"-c:a", "pcm_f64le"}, 0},
      {"stereo.wav", {"-filter_complex", "asplit=2[a][b];[a][b]amerge=inputs=2", "-c:a", "pcm_s16le"}, 0},
      {"extensible.wav",
       {"-filter_complex", "asplit=6[a][b][c][d][e][f];[a][b][c][d][e][f]amerge=inputs=6", "-c:a", "pcm_s24le"},
       0},
      {"track.aiff", {"-c:a", "pcm_s16be"}, 0},
      {"track.flac", {"-c:a", "flac"}, 0},
      {"flac24.flac", {"-c:a", "flac", "-sample_fmt", "s32"}, 0},
      {"alac.m4a", {"-c:a", "alac"}, 0},
      {"track.mp3", {"-c:a", "libmp3lame", "-b:a", "192k"}, 0.5},
      {"aac.m4a", {"-c:a", "aac", "-b:a", "192k"}, 0.5},
      {"vorbis.ogg", {"-c:a", "libvorbis"}, 0.5},
      {"track.opus", {"-c:a", "libopus", "-b:a", "128k"}, 0.5},
      {"named-wrongly.mp3", {"-c:a", "flac", "-f", "flac"}, 0},
      {"video.mp4",
       {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5", "-map", "1:v", "-map", "0:a", "-c:a", "aac", "-b:a", "192k",
        "-c:v", "mpeg4", "-shortest"},
       0.5},
      // The rest of the formats read (README, Formats), each through its demuxer and decoder.
      {"rf64.wav", {"-c:a", "pcm_s16le", "-rf64", "always"}, 0},
      {"track.w64", {"-c:a", "pcm_s24le", "-f", "w64"}, 0},
      {"alaw.wav", {"-c:a", "pcm_alaw"}, 0.5},
      {"mulaw.wav", {"-c:a", "pcm_mulaw"}, 0.5},
      {"aifc.aiff", {"-c:a", "pcm_f32be", "-f", "aiff"}, 0},  // AIFF-C: only it holds float
      {"track.caf", {"-c:a", "pcm_s24le", "-f", "caf"}, 0},
      {"track.wv", {"-c:a", "wavpack"}, 0},
      {"flac.mkv", {"-c:a", "flac"}, 0},
      {"pcm.mov", {"-c:a", "pcm_s16be"}, 0},
      {"opus.webm", {"-c:a", "libopus", "-b:a", "128k"}, 0.5},
      {"msadpcm.wav", {"-c:a", "adpcm_ms"}, readonly},
      {"ima.wav", {"-c:a", "adpcm_ima_wav"}, readonly},
      {"ima4.aiff", {"-c:a", "adpcm_ima_qt", "-f", "aiff"}, readonly},
      {"adts.aac", {"-c:a", "aac", "-b:a", "192k", "-f", "adts"}, readonly},
      {"vorbis.mka", {"-c:a", "libvorbis"}, readonly},
      {"track.wma", {"-c:a", "wmav2", "-b:a", "128k"}, readonly},
      {"wmav1.wma", {"-c:a", "wmav1", "-b:a", "128k"}, readonly},
  };
  // A row the ffmpeg tool here cannot make is left out (in CI it fails); the others still run.
  std::vector<row> made;
  for (const row& r : rows) {
    std::vector<std::string> arguments{"-i", source.string()};
    arguments.insert(arguments.end(), r.encoding.begin(), r.encoding.end());
    arguments.push_back((scratch.folder() / r.name).string());
    if (testing_support::ffmpeg(arguments)) {
      made.push_back(r);
    } else {
      testing_support::rowmissing(r.name);
    }
  }
  fs::copy_file(source, scratch.folder() / "source.wav");
  std::vector<std::string> arguments{std::to_string(made.size() + 1), "10", "source.wav"};
  for (const row& r : made) arguments.push_back(r.name);
  const auto result = runtool(scratch.home(), arguments);
  ASSERT_EQ(result.status, 0) << result.err;
  const std::string text = readfile(scratch.result());
  const auto readings = [&text](std::size_t speaker) { return speakerreadings(text, speaker); };
  const auto expected = readings(1);
  ASSERT_EQ(expected.size(), 20u);
  for (std::size_t i = 0; i < made.size(); ++i) {
    const auto got = readings(i + 2);
    if (made[i].tolerance == readonly) {
      EXPECT_TRUE(got.size() == 20u || got.size() == 30u) << made[i].name << ": " << got.size() << " windows";
      continue;
    }
    ASSERT_EQ(got.size(), expected.size()) << made[i].name;
    for (std::size_t x = 0; x < got.size(); ++x) {
      if (made[i].tolerance == 0) {
        EXPECT_EQ(got[x], expected[x]) << made[i].name << " window " << x;
      } else if (x != 0 && x != 19) {  // lossy codecs smear the first and last few milliseconds
        EXPECT_NEAR(std::stod(got[x]), std::stod(expected[x]), made[i].tolerance) << made[i].name << " window " << x;
      }
    }
  }
}

// The forms cameras, phones, phone systems and broadcast write, each made by the tool that writes
// it where Debian has one other than FFmpeg (GStreamer, SoX, TwoLAME), else by the ffmpeg tool.
// Lossless ones must read exactly like the samples written. Lossy ones must read like the samples
// the linked FFmpeg decodes from them (every reading within one step of the last digit), and, so
// that a fault shared with that FFmpeg still fails, keep the source's windows and read its levels
// within the codec's tolerance in every steady window: the level steps every half second, and the
// windows beside a step, or first or last, where encoder delay and padding sit, are left out.
TEST(Formats, CameraPhoneAndBroadcastFormsReadTheirSamples) {
  scratchhome scratch;
  // Stereo, as DV and Blu-ray carry it; the phone forms, mono, are held to its mix.
  const fs::path source = scratch.home() / "source.wav";
  const std::vector<std::int16_t> samples = steppedtones(2, 24000);
  testing_support::writewav16(source, 48000, 2, samples);
  std::vector<std::int16_t> mix;
  for (std::size_t i = 0; i < samples.size(); i += 2) {
    mix.push_back(static_cast<std::int16_t>((samples[i] + samples[i + 1]) / 2));
  }
  testing_support::writewav16(scratch.folder() / "mix.wav", 48000, 1, mix);
  struct row {
    std::string name;
    std::string maker;  // a shell command: $1 the source WAV, $2 the track to write
    double tolerance;   // dB from the source's levels; 0 for a lossless row, read exactly
    bool mono = false;  // mixed to one channel, so held to the mix
  };
  const std::string ff = "ffmpeg -nostdin -loglevel error -y -i \"$1\" ";
  const std::string gst = "gst-launch-1.0 -q filesrc location=\"$1\" ! wavparse ! audioconvert ! ";
  const std::string phone = "audioresample ! audio/x-raw,channels=1,rate=";
  // .amr is the codec's frames after a magic line, which no GStreamer element writes.
  const auto amr = [&](const std::string& rate, const std::string& encoder, const std::string& magic) {
    return gst + phone + rate + " ! " + encoder + " ! filesink location=\"$2.frames\" && { printf '" + magic +
           "\\n'; cat \"$2.frames\"; } >\"$2\" && rm \"$2.frames\"";
  };
  // Where the container marks no encoder delay or padding, LAME's or the AAC encoder's (up to 2,300
  // samples) would round the length up to 3 s: such a track ends early, in the last window.
  const std::string early = "-af atrim=end_sample=117000 ";
  const std::string lame = early + "-c:a libmp3lame -b:a 192k ";
  // AMR, a speech codec, keeps a steady tone's level only roughly (up to 2 dB low at -13 dBFS, 10
  // at -33): its rows catch a window lost or silenced, or the length changed.
  constexpr double amrtolerance = 12;
  const std::vector<row> rows{
      {"pcm.avi", gst + "avimux ! filesink location=\"$2\"", 0},
      {"pcm.mxf", gst + "mxfmux ! filesink location=\"$2\"", 0},
      {"lpcm.m2ts", ff + "-c:a pcm_bluray -f mpegts -mpegts_m2ts_mode 1 \"$2\"", 0},
      {"lpcm.vob", ff + "-c:a pcm_dvd -f vob \"$2\"", 0},
      {"camera.dv",
       ff + "-f lavfi -i color=size=720x576:rate=25 -map 1:v -map 0:a -c:v dvvideo -pix_fmt yuv420p -c:a pcm_s16le "
            "-shortest -f dv \"$2\"",
       0},
      {"track.sph", "sox \"$1\" -t sph \"$2\"", 0},
      {"track.au", "sox \"$1\" -t au \"$2\"", 0},
      {"track.tta", ff + "-c:a tta \"$2\"", 0},
      {"mp2.mxf", gst + "twolamemp2enc ! mpegaudioparse ! mxfmux ! filesink location=\"$2\"", 0.5},
      {"ac3.m2ts", ff + "-c:a ac3 -f mpegts -mpegts_m2ts_mode 1 \"$2\"", 0.5},
      {"eac3.ts", ff + "-c:a eac3 -f mpegts \"$2\"", 0.5},
      {"mp2.ts", ff + "-c:a mp2 -f mpegts \"$2\"", 0.5},
      {"mp3.ts", ff + lame + "-f mpegts \"$2\"", 0.5},
      {"aac.ts", gst + "voaacenc ! aacparse ! mpegtsmux ! filesink location=\"$2\"", 0.5},
      {"latm.ts", ff + early + "-c:a aac -f mpegts -mpegts_flags latm \"$2\"", 0.5},
      {"ac3.vob", ff + "-c:a ac3 -f vob \"$2\"", 0.5},
      {"mp2.mpg", ff + "-c:a mp2 -f mpeg \"$2\"", 0.5},
      {"mp3.vob", ff + lame + "-f vob \"$2\"", 0.5},
      {"mp3.avi", ff + lame + "\"$2\"", 0.5},
      {"ac3.avi", ff + "-c:a ac3 \"$2\"", 0.5},
      {"mp2.avi", ff + "-c:a mp2 \"$2\"", 0.5},
      {"alaw.avi", ff + "-c:a pcm_alaw \"$2\"", 0.5},
      {"mulaw.avi", ff + "-c:a pcm_mulaw \"$2\"", 0.5},
      {"ima.avi", ff + "-c:a adpcm_ima_wav \"$2\"", 0.5},
      {"aac.flv", gst + "voaacenc ! aacparse ! flvmux ! filesink location=\"$2\"", 0.5},
      // nginx-rtmp's mark in the metadata, where it records it, sends the file to live_flv.
      {"live.flv",
       gst +
           "voaacenc ! aacparse ! flvmux ! filesink location=\"$2\" && printf 'NGINX RTMP' | dd of=\"$2\" bs=1 seek=49 "
           "conv=notrunc 2>/dev/null",
       0.5},
      // FLV takes MP3 and PCM only at 44.1 kHz and its halves.
      {"mp3.flv", ff + "-ar 44100 " + lame + "\"$2\"", 0.5},
      {"pcm.flv", ff + "-ar 44100 -c:a pcm_s16le \"$2\"", 0.5},
      {"track.ac3", ff + "-c:a ac3 \"$2\"", 0.5},
      {"track.eac3", ff + "-c:a eac3 \"$2\"", 0.5},
      {"track.mp2", "twolame --quiet \"$1\" \"$2\"", 0.5},
      {"alaw.au", "sox -D \"$1\" -t au -e a-law \"$2\"", 0.5},
      {"mulaw.au", "sox -D \"$1\" -t au -e u-law \"$2\"", 0.5},
      {"alaw.sph", "sox -D \"$1\" -t sph -e a-law \"$2\"", 0.5},
      {"mulaw.sph", "sox -D \"$1\" -t sph -e u-law \"$2\"", 0.5},
      {"track.amr", amr("8000", "amrnbenc", "#!AMR"), amrtolerance, true},
      {"amrwb.amr", amr("16000", "voamrwbenc", "#!AMR-WB"), amrtolerance, true},
      {"amrwb.3gp", gst + phone + "16000 ! voamrwbenc ! 3gppmux ! filesink location=\"$2\"", amrtolerance, true},
      {"amrnb.mov", gst + phone + "8000 ! amrnbenc ! qtmux ! filesink location=\"$2\"", amrtolerance, true},
      // WAV's GSM comes in blocks of 40 ms, the last filled up: the track ends early, at 2.4 s, a
      // whole block, where FFmpeg's own decode, which does not stop at the fact chunk's count as
      // the tool does, ends too; undithered, to read the same each time.
      {"gsm.wav", "sox -D \"$1\" -r 8000 -c 1 -e gsm-full-rate \"$2\" trim 0 2.4", 0.5, true},
      {"gsm.mov", ff + "-ar 8000 -ac 1 -c:a libgsm \"$2\"", 0.5, true},
      {"g722.wav", ff + "-ar 16000 -ac 1 -c:a g722 \"$2\"", 0.5, true},
      {"g726.wav", ff + "-ar 8000 -ac 1 -c:a g726 \"$2\"", 0.5, true},
      {"g726le.au", ff + "-ar 8000 -ac 1 -c:a g726le -f au \"$2\"", 0.5, true},
  };
  // Speaker 1 is the source, speaker 2 its mix; each row's track follows, then for a lossy one
  // its decode.
  std::vector<std::string> tracks{"source.wav", "mix.wav"};
  fs::copy_file(source, scratch.folder() / "source.wav");
  struct made {
    const row* from;
    std::size_t speaker;
    std::size_t decoded;  // the speaker of its decode; 0 for a lossless row
  };
  std::vector<made> rowsmade;
  for (const row& r : rows) {
    const fs::path track = scratch.folder() / r.name;
    const auto maker = testing_support::runcommand({"sh", "-c", r.maker, "sh", source.string(), track.string()});
    if (maker.status != 0 || !fs::exists(track)) {
      testing_support::rowmissing(r.name, "cannot make it here: " + maker.err);
      continue;
    }
    tracks.push_back(r.name);
    made m{&r, tracks.size(), 0};
    if (r.tolerance != 0) {
      const std::string decode = r.name + ".decoded.wav";
      ASSERT_TRUE(testing_support::decodetowav(track, scratch.folder() / decode)) << r.name;
      tracks.push_back(decode);
      m.decoded = tracks.size();
    }
    rowsmade.push_back(m);
  }
  std::vector<std::string> arguments{std::to_string(tracks.size()), "10"};
  arguments.insert(arguments.end(), tracks.begin(), tracks.end());
  const auto result = runtool(scratch.home(), arguments);
  ASSERT_EQ(result.status, 0) << result.err;
  const std::string text = readfile(scratch.result());
  const auto written = speakerreadings(text, 1);
  const auto mixed = speakerreadings(text, 2);
  ASSERT_EQ(written.size(), 20u);
  ASSERT_EQ(mixed.size(), 20u);
  for (const made& m : rowsmade) {
    SCOPED_TRACE(m.from->name);
    const auto got = speakerreadings(text, m.speaker);
    if (m.from->tolerance == 0) {
      EXPECT_EQ(got, written);
      continue;
    }
    expectwithinlastdigit(got, speakerreadings(text, m.decoded));
    const auto& wanted = m.from->mono ? mixed : written;
    EXPECT_EQ(got.size(), wanted.size());
    for (std::size_t x = 1; got.size() == wanted.size() && x + 1 < got.size(); ++x) {
      if (wanted[x - 1] != wanted[x] || wanted[x + 1] != wanted[x]) continue;  // beside a step
      EXPECT_NEAR(std::stod(got[x]), std::stod(wanted[x]), m.from->tolerance) << "window " << x;
    }
  }
}

// The tool sets no bound of its own on the sample rate or the channels: uncompressed WAV, folded
// without a decoder, reads at any rate and width its demuxer takes. A constant sample of 3277
// (0.100006 of full scale) reads 20 log10(3277 / 32768) = -19.99947 in every window.
TEST(Formats, AnySampleRateAndChannelCountReads) {
  struct row {
    int rate;
    int channels;
  };
  scratchhome scratch;
  const std::vector<row> rows{{1, 1}, {4000, 1}, {8000, 10}, {768000, 2}, {8000, 1024}};
  std::vector<std::string> arguments{std::to_string(rows.size()), "1"};
  for (const row& r : rows) {
    const std::string name = std::to_string(r.rate) + "Hz-" + std::to_string(r.channels) + ".wav";
    testing_support::writewav16(scratch.folder() / name, r.rate, r.channels,
                                std::vector<std::int16_t>(static_cast<std::size_t>(2 * r.rate * r.channels), 3277));
    arguments.push_back(name);
  }
  const auto result = runtool(scratch.home(), arguments);
  ASSERT_EQ(result.status, 0) << result.err;
  const std::string text = readfile(scratch.result());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(speakerreadings(text, i + 1), (std::vector<std::string>{"-19.9995", "-19.9995"})) << arguments[i + 2];
  }
}

// Known answers for lossy formats, from small committed tracks (a 330 Hz sine whose volume swells
// and falls, 2.2 s at 16 kHz, encoded once). FFmpeg decodes these in floating point with code of
// its own for each architecture (x86-64 assembly, Arm NEON), so the same file may read a last
// digit apart on another machine: the tolerance is one step of the last digit, 0.0001 dB, and
// nothing more (on arm64 a dozen of MP3's 200 windows read so). Silent windows match exactly.
TEST(Formats, LossyTracksReadTheirKnownAnswersToTheLastDigit) {
  scratchhome scratch;
  const std::vector<std::string> tracks{"lossy.mp3", "lossy.m4a", "lossy.ogg", "lossy.opus", "lossy.wma"};
  for (const std::string& track : tracks) {
    fs::copy_file(fs::path(SPEAKER_LEVELS_FIXTURES) / "lossy" / track, scratch.folder() / track);
  }
  std::vector<std::string> arguments{std::to_string(tracks.size()), "100"};
  arguments.insert(arguments.end(), tracks.begin(), tracks.end());
  const auto result = runtool(scratch.home(), arguments);
  ASSERT_EQ(result.status, 0) << result.err;
  const std::string text = readfile(scratch.result());
  const std::string known = readfile(fs::path(SPEAKER_LEVELS_FIXTURES) / "lossy" / "expected.json");
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    SCOPED_TRACE(tracks[i]);
    const auto got = speakerreadings(text, i + 1);
    ASSERT_EQ(got.size(), 200u);
    expectwithinlastdigit(got, speakerreadings(known, i + 1));
  }
}

// Formats outside the set the tool reads are refused, whichever FFmpeg is inside: the system's
// knows them, and the tool names what it found; the self-contained one has no demuxer or decoder
// for them at all. Either way the track stays.
TEST(Formats, FormatsOutsideTheSetAreRefused) {
  scratchhome scratch;
  const fs::path source = scratch.home() / "source.wav";
  testing_support::writewav16(source, 48000, 1, std::vector<std::int16_t>(48000, 8192));
  struct row {
    std::string name;
    std::vector<std::string> encoding;
    std::string reason;  // in both builds
    std::string named;   // only where FFmpeg knows it
  };
  const std::vector<row> rows{
      {"creative.voc",
       {"-c:a", "pcm_u8", "-f", "voc"},
       "cannot recognise an audio format: ",
       "FFmpeg found voc, which is not among the formats read"},
      {"dts.mka",
       {"-c:a", "dca", "-strict", "-2"},
       "no decoder for its audio codec dts",
       "FFmpeg's dca decoder is not among the codecs read"},
      {"yamaha.wav",
       {"-c:a", "adpcm_yamaha"},
       "no decoder for its audio codec adpcm_yamaha",
       "decoder is not among the codecs read"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const fs::path track = scratch.folder() / r.name;
    std::vector<std::string> arguments{"-i", source.string()};
    arguments.insert(arguments.end(), r.encoding.begin(), r.encoding.end());
    arguments.push_back(track.string());
    if (!testing_support::ffmpeg(arguments)) {
      testing_support::rowmissing(r.name);
      continue;  // this row only: the others still run
    }
    const auto result = runtool(scratch.home(), {"1", "10", r.name});
    expectfailure(result, 65, r.reason);
    if (SPEAKER_LEVELS_OWN_FFMPEG) {
      EXPECT_EQ(result.err.find("among the"), std::string::npos) << result.err;
    } else {
      EXPECT_NE(result.err.find(r.named), std::string::npos) << result.err;
    }
    EXPECT_TRUE(fs::exists(track));
    EXPECT_FALSE(fs::exists(scratch.result()));
  }
}

namespace {

// A pipe for the tool's progress: the write end goes to the tool as descriptor 3.
struct progresspipe {
  int ends[2] = {-1, -1};
  progresspipe() { EXPECT_EQ(::pipe(ends), 0); }
  ~progresspipe() {
    for (const int fd : ends) {
      if (fd >= 0) ::close(fd);
    }
  }
  int writeend() const { return ends[1]; }
  void closereadend() {
    ::close(ends[0]);
    ends[0] = -1;
  }
  // Every line the tool wrote, once it has ended.
  std::vector<std::string> lines() {
    ::close(ends[1]);
    ends[1] = -1;
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(ends[0], buffer, sizeof buffer)) > 0;) {
      text.append(buffer, static_cast<std::size_t>(got));
    }
    std::vector<std::string> found;
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      found.push_back(text.substr(at, end - at));
    }
    EXPECT_TRUE(text.empty() || text.ends_with('\n')) << text;
    return found;
  }
};

const std::string progressfd = "SPEAKER_LEVELS_PROGRESS_FD=3";

}  // namespace

// A calling program reads progress from a pipe: every line parses, each track's lines rise from 0
// to exactly 1 in speaker order, and one closing line follows the removal. The run itself is as
// without progress: same result, nothing on the standard streams.
TEST(Progress, LinesRiseToOneForEverySpeakerAndEndWithTheRun) {
  scratchhome scratch;
  const std::string b = "b \"new\nline\" \xc3\xa9.wav";
  testing_support::writewav16(scratch.folder() / "a.wav", 48000, 1, steps());
  testing_support::writewav16(scratch.folder() / b, 48000, 1, steps());
  progresspipe pipe;
  const auto result =
      testing_support::runtoolwith(scratch.home(), {"2", "10", "a.wav", b}, {progressfd}, pipe.writeend());
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out + result.err, "");
  EXPECT_EQ(readfile(scratch.result()),
            "{\"speaker1info\":" + stepsreadings() + ",\"speaker2info\":" + stepsreadings() + "}");
  std::vector<std::string> lines = pipe.lines();
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines.back(), "{\"done\":true,\"speakers\":2,\"readings\":60,\"removed\":2}");
  lines.pop_back();
  std::int64_t speaker = 0;
  double fraction = 1;
  for (const std::string& line : lines) {
    const auto json = nlohmann::json::parse(line);  // throws, failing the test, on a line that does not parse
    ASSERT_EQ(json.size(), 4u) << line;
    EXPECT_EQ(json.at("speakers"), 2) << line;
    if (json.at("speaker") != speaker) {
      EXPECT_EQ(fraction, 1.0) << "the track before ended below 1: " << line;
      EXPECT_EQ(json.at("speaker"), speaker + 1) << line;
      EXPECT_EQ(json.at("fraction"), 0.0) << "a track starts at 0: " << line;
      speaker = json.at("speaker");
    }
    EXPECT_GE(json.at("fraction").get<double>(), fraction == 1 ? 0 : fraction) << line;
    fraction = json.at("fraction");
    EXPECT_EQ(json.at("track"), speaker == 1 ? "a.wav" : b) << line;
  }
  EXPECT_EQ(speaker, 2);
  EXPECT_EQ(fraction, 1.0);
}

// Progress never fails or stops a run, whatever its descriptor: not open, its reader gone (a
// broken pipe), or a variable that names none. A run that fails still fails as it would, with
// no closing line.
TEST(Progress, NoDescriptorEverChangesTheRun) {
  struct row {
    std::string label;
    std::vector<std::string> environment;
    bool readergone;
    std::vector<std::string> arguments;
    int status;
    bool progress;  // whether lines arrive
  };
  const std::vector<std::string> both{"2", "10", "a.wav", "b.wav"};
  for (const row& r : {
           row{"a broken pipe", {progressfd}, true, both, 0, false},
           row{"a descriptor that is not open", {"SPEAKER_LEVELS_PROGRESS_FD=517"}, false, both, 0, false},
           row{"a blank before the number", {"SPEAKER_LEVELS_PROGRESS_FD= 3"}, false, both, 0, false},
           row{"a sign", {"SPEAKER_LEVELS_PROGRESS_FD=+3"}, false, both, 0, false},
           row{"leading zeros", {"SPEAKER_LEVELS_PROGRESS_FD=003"}, false, both, 0, true},
           row{"unset", {}, false, both, 0, false},
           row{"a missing track", {progressfd}, false, {"2", "10", "a.wav", "missing.wav"}, 66, true},
       }) {
    SCOPED_TRACE(r.label);
    scratchhome scratch;
    testing_support::writewav16(scratch.folder() / "a.wav", 48000, 1, steps());
    testing_support::writewav16(scratch.folder() / "b.wav", 48000, 1, steps());
    progresspipe pipe;
    if (r.readergone) pipe.closereadend();
    const auto result = testing_support::runtoolwith(scratch.home(), r.arguments, r.environment, pipe.writeend());
    EXPECT_EQ(result.status, r.status) << result.err;
    EXPECT_EQ(result.out, "");
    if (r.status == 0) {
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(readfile(scratch.result()),
                "{\"speaker1info\":" + stepsreadings() + ",\"speaker2info\":" + stepsreadings() + "}");
      EXPECT_FALSE(fs::exists(scratch.folder() / "a.wav"));
    } else {
      EXPECT_FALSE(fs::exists(scratch.result()));
      EXPECT_TRUE(fs::exists(scratch.folder() / "a.wav"));
    }
    if (!r.readergone) {
      const auto lines = pipe.lines();
      if (!r.progress) {
        EXPECT_TRUE(lines.empty()) << lines.front();
      } else if (r.status == 0) {
        ASSERT_GE(lines.size(), 5u);  // two tracks' first and last lines, and the closing one
        EXPECT_EQ(lines.back(), "{\"done\":true,\"speakers\":2,\"readings\":60,\"removed\":2}");
      } else {
        ASSERT_GE(lines.size(), 3u);  // the first track's lines, and the missing one's first
        EXPECT_EQ(lines.back(), "{\"speaker\":2,\"speakers\":2,\"track\":\"missing.wav\",\"fraction\":0.0}");
      }
    }
  }
}

// The closing line counts the tracks really removed: a name given for two speakers is one file,
// removed once.
TEST(Progress, TheClosingLineCountsTheTracksReallyRemoved) {
  scratchhome scratch;
  testing_support::writewav16(scratch.folder() / "a.wav", 48000, 1, steps());
  progresspipe pipe;
  const auto result =
      testing_support::runtoolwith(scratch.home(), {"2", "10", "a.wav", "a.wav"}, {progressfd}, pipe.writeend());
  EXPECT_EQ(result.status, 0) << result.err;
  const auto lines = pipe.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), R"({"done":true,"speakers":2,"readings":60,"removed":1})");
}

TEST(Progress, TheClosingLineOfARunThatKeepsItsTracksCountsNoneRemoved) {
  scratchhome scratch;
  testing_support::writewav16(scratch.folder() / "a.wav", 48000, 1, steps());
  progresspipe pipe;
  const auto result =
      testing_support::runtoolwith(scratch.home(), {"--keep", "1", "10", "a.wav"}, {progressfd}, pipe.writeend());
  EXPECT_EQ(result.status, 0) << result.err;
  const auto lines = pipe.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), R"({"done":true,"speakers":1,"readings":30,"removed":0})");
  EXPECT_TRUE(fs::exists(scratch.folder() / "a.wav"));
}

// Standard output may carry the progress (a Swift caller's only way: Process hands a child no
// other descriptor), since the tool writes nothing else there during a run.
TEST(Progress, StandardOutputMayCarryIt) {
  scratchhome scratch;
  testing_support::writewav16(scratch.folder() / "a.wav", 48000, 1, steps());
  const auto result =
      testing_support::runtoolwith(scratch.home(), {"1", "10", "a.wav"}, {"SPEAKER_LEVELS_PROGRESS_FD=1"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(result.out.starts_with("{\"speaker\":1,\"speakers\":1,\"track\":\"a.wav\",\"fraction\":0.0}\n"))
      << result.out;
  EXPECT_TRUE(
      result.out.ends_with("{\"speaker\":1,\"speakers\":1,\"track\":\"a.wav\",\"fraction\":1.0}\n"
                           "{\"done\":true,\"speakers\":1,\"readings\":30,\"removed\":1}\n"))
      << result.out;
}
