// Runs the real executable, as a caller would, to check what it prints and returns.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "test_tracks.hpp"

namespace {

using testing_support::readfile;

class ViewCommand : public testing::Test {
 protected:
  std::filesystem::path dir;

  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("view-command-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // The viewer with these arguments, no shell between: its exit status and both output streams.
  static testing_support::runresult run(std::vector<std::string> arguments) {
    auto command = testing_support::builtprogram(VIEW_BINARY);
    command.insert(command.end(), arguments.begin(), arguments.end());
    return testing_support::runcommand(command);
  }

  std::string write(const std::string& name, const std::string& text) {
    testing_support::writefile(dir / name, text);
    return (dir / name).string();
  }
};

TEST_F(ViewCommand, DrawsTheResultQuietly) {
  const auto picture = dir / "demo.svg";
  const auto result = run({VIEW_FIXTURES "/demo.json", picture.string(), "--rate", "10"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(readfile(picture).starts_with("<?xml"));
}

TEST_F(ViewCommand, HelpAndVersionGoToStandardOutput) {
  for (const char* request : {"--help", "-h"}) {
    const auto result = run({request});
    EXPECT_EQ(result.status, 0) << request;
    EXPECT_TRUE(result.out.starts_with("usage: speaker-levels-view RESULT.json OUT.svg|OUT.rttm|OUT.vtt|OUT.csv"))
        << result.out;
    EXPECT_EQ(result.err, "") << request;
  }
  const auto version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(version.out.starts_with("speaker-levels-view ")) << version.out;
  EXPECT_EQ(version.out.find('\n'), version.out.size() - 1) << version.out;
  EXPECT_EQ(version.err, "");
}

// Options take their value as the next argument or after '='; both set the same thing. Every
// digit and every form of plain decimal text is taken, and the picture says what it was given.
TEST_F(ViewCommand, OptionValuesAreReadAsGiven) {
  const std::string result = write("r.json", R"({"speaker1info":[-30.0, -30.0, -30.0]})");
  const auto picture = dir / "r.svg";
  const struct {
    std::vector<std::string> options;
    std::string rate;       // as the header shows it
    std::string threshold;  // as the note under the strip shows it
  } cases[] = {
      {{"--rate=0.1", "--threshold=-40"}, "0.1", "-40"},
      {{"--rate", "0.1", "--threshold", "-40"}, "0.1", "-40"},
      // With an exponent and without a leading digit.
      {{"--rate=1E-1", "--threshold=-.4e+2"}, "0.1", "-40"},
      {{"--rate", "9", "--threshold", "-19"}, "9", "-19"},
      {{"--rate", "5.", "--threshold", "-0.9"}, "5", "-0.9"},
      {{"--rate", "1234567890", "--threshold", "1e-300"}, "1234567890", "1e-300"},
      // The slowest rate the time axis can show for three windows: they last exactly 2^53 s.
      {{"--rate", "3.3306690738754696e-16"}, "3.3306690738754696e-16", "-50"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> arguments{result, picture.string()};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    const auto outcome = run(arguments);
    EXPECT_EQ(outcome.status, 0) << c.options[1] << ": " << outcome.err;
    const std::string svg = readfile(picture);
    EXPECT_NE(svg.find(" at " + c.rate + " windows/s"), std::string::npos) << c.options[1];
    EXPECT_NE(svg.find("(at " + c.threshold + " dBFS or more,"), std::string::npos) << c.options[1];
    std::filesystem::remove(picture);
  }
}

// The tool writes {} for a speaker count of 0 or less; the viewer draws that rather than refuse it.
TEST_F(ViewCommand, DrawsAResultWithoutSpeakers) {
  const auto picture = dir / "none.svg";
  const auto result = run({write("none.json", "{}"), picture.string()});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out + result.err, "");
  EXPECT_NE(readfile(picture).find("No speakers in this result"), std::string::npos);
}

TEST_F(ViewCommand, FailuresGiveOneLineOnStandardErrorAndNoPicture) {
  const std::string bad = write("bad.json", R"({"speaker1info":[-1.0, "loud"]})");
  const std::string three = write("three.json", R"({"speaker1info":[-30.0, -30.0, -30.0]})");
  const std::string ten =
      write("ten.json", R"({"speaker1info":[-1.0, -1.0, -1.0, -1.0, -1.0, -1.0, -1.0, -1.0, -1.0, -1.0]})");
  const std::string picture = (dir / "bad.svg").string();
  const std::string missing = (dir / "missing.json").string();
  const std::string unreachable = (dir / "no-dir" / "x.svg").string();
  const std::string folder = (dir / "folder.rttm").string();
  std::filesystem::create_directory(folder);
  const std::string fifo = (dir / "fifo.vtt").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string prefix = "speaker-levels-view: error: ";
  const struct {
    std::vector<std::string> arguments;
    std::string line;
  } cases[] = {
      {{bad, picture},
       prefix + "malformed result file: " + bad + ": reading 1 of \"speaker1info\" is a string, not a number\n"},
      {{missing, picture}, prefix + "cannot open the result file: " + missing + ": No such file or directory\n"},
      {{dir.string(), picture}, prefix + "cannot open the result file: " + dir.string() + ": Is a directory\n"},
      {{VIEW_FIXTURES "/demo.json", unreachable},
       prefix + "cannot create the picture: " + unreachable + ": No such file or directory\n"},
      {{VIEW_FIXTURES "/demo.json", unreachable + ".csv"},
       prefix + "cannot create the turns: " + unreachable + ".csv: No such file or directory\n"},
      {{VIEW_FIXTURES "/demo.json", folder}, prefix + "cannot create the turns: " + folder + ": Is a directory\n"},
      {{"a.json", "b.svg", "--rate", "0"},
       "speaker-levels-view: error: invalid option: --rate: windows per second must be above 0\n"},
      {{"a.json", "b.svg", "--rate", "ten"},
       "speaker-levels-view: error: invalid option: --rate: \"ten\" is not a number\n"},
      {{"a.json", "b.svg", "--rate="}, "speaker-levels-view: error: invalid option: --rate: \"\" is not a number\n"},
      // Plain decimal text only, on every system: what a C library's strtod() reads besides is refused.
      {{"a.json", "b.svg", "--rate", "+5"},
       "speaker-levels-view: error: invalid option: --rate: \"+5\" is not a number\n"},
      {{"a.json", "b.svg", "--rate", " 5"},
       "speaker-levels-view: error: invalid option: --rate: \" 5\" is not a number\n"},
      {{"a.json", "b.svg", "--rate", "0x10"},
       "speaker-levels-view: error: invalid option: --rate: \"0x10\" is not a number\n"},
      {{"a.json", "b.svg", "--rate", "1e"},
       "speaker-levels-view: error: invalid option: --rate: \"1e\" is not a number\n"},
      {{"a.json", "b.svg", "--rate", "inf"},
       "speaker-levels-view: error: invalid option: --rate: \"inf\" is not a number\n"},
      // Beyond a double's range, on either side, rather than infinity, 0 or a number of fewer digits.
      {{"a.json", "b.svg", "--rate", "1e999"},
       "speaker-levels-view: error: invalid option: --rate: \"1e999\" is out of range: further from 0 than "
       "1.7976931348623157e+308\n"},
      {{"a.json", "b.svg", "--threshold=-1e400"},
       "speaker-levels-view: error: invalid option: --threshold: \"-1e400\" is out of range: further from 0 than "
       "1.7976931348623157e+308\n"},
      {{"a.json", "b.svg", "--threshold", "1e-400"},
       "speaker-levels-view: error: invalid option: --threshold: \"1e-400\" is out of range: closer to 0 than "
       "2.2250738585072014e-308\n"},
      {{"a.json", "b.svg", "--rate", "1e-310"},
       "speaker-levels-view: error: invalid option: --rate: \"1e-310\" is out of range: closer to 0 than "
       "2.2250738585072014e-308\n"},
      // A rate at which the result lasts longer than the time axis can show is refused at once,
      // before drawing anything: just past 2^53 s for three windows, and ten windows at 1e-19.
      {{three, picture, "--rate", "3.330669073875469e-16"},
       prefix + "cannot draw it: at 3.330669073875469e-16 windows per second, its 3 windows last longer than the "
                "time axis can show (2^53 s); give the rate the result was made with\n"},
      {{three, (dir / "bad.csv").string(), "--rate", "3.330669073875469e-16"},
       prefix + "cannot time the turns: at 3.330669073875469e-16 windows per second, its 3 windows last longer "
                "than 2^53 s; give the rate the result was made with\n"},
      {{ten, picture, "--rate", "1e-19"},
       prefix + "cannot draw it: at 1e-19 windows per second, its 10 windows last longer than the time axis can "
                "show (2^53 s); give the rate the result was made with\n"},
      {{"a.json", "b.svg", "--threshold", "-40,5"},
       "speaker-levels-view: error: invalid option: --threshold: \"-40,5\" is not a number\n"},
      {{"a.json", "b.svg", "--rate=-2"},
       "speaker-levels-view: error: invalid option: --rate: windows per second must be above 0\n"},
      {{"a.json", "b.svg", "--threshold"},
       "speaker-levels-view: error: invalid option: --threshold: a value must follow\n"},
      {{"a.json", "b.svg", "--bridge", "-0.1"},
       "speaker-levels-view: error: invalid option: --bridge: seconds must be 0 or more\n"},
      {{"a.json", "b.svg", "--min-turn=-1"},
       "speaker-levels-view: error: invalid option: --min-turn: seconds must be 0 or more\n"},
      {{"a.json", "b.svg", "--width", "3"},
       "speaker-levels-view: error: invalid option: --width: unknown (see --help)\n"},
      // Named as it was given, value and all.
      {{"a.json", "b.svg", "--width=3"},
       "speaker-levels-view: error: invalid option: --width=3: unknown (see --help)\n"},
      // The form is told by the output's extension, before the result is read.
      {{"a.json", "b.txt"},
       prefix + "invalid arguments: b.txt: the extension \".txt\" picks no form; the forms are .svg, .rttm, .vtt "
                "and .csv\n"},
      {{"a.json", "dir.svg/b"},
       prefix + "invalid arguments: dir.svg/b: it has no extension to pick a form; the forms are .svg, .rttm, .vtt "
                "and .csv\n"},
      {{"a.json"},
       "speaker-levels-view: error: invalid arguments: expected RESULT.json and OUT.svg, .rttm, .vtt or .csv (see "
       "--help)\n"},
      // A name's control characters are written out, so the error stays one line and cannot
      // move a terminal's cursor.
      {{"a.json", "two\nlines\x1b[2J.txt"},
       prefix + "invalid arguments: two\\nlines\\x1b[2J.txt: the extension \".txt\" picks no form; the forms are "
                ".svg, .rttm, .vtt and .csv\n"},
      {{missing + "\tno\n", picture},
       prefix + "cannot open the result file: " + missing + "\\tno\\n: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    const auto result = run(c.arguments);
    EXPECT_NE(result.status, 0) << c.arguments.back();
    EXPECT_EQ(result.out, "") << c.arguments.back();
    EXPECT_EQ(result.err, c.line);
  }
  EXPECT_FALSE(std::filesystem::exists(picture));
  EXPECT_TRUE(std::filesystem::is_empty(folder));
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
}

// Levels as the tool writes them, from (level, windows) runs.
std::string list(std::initializer_list<std::pair<double, int>> runs) {
  std::string text = "[";
  for (const auto& [level, count] : runs) {
    for (int i = 0; i < count; ++i) {
      if (text.size() > 1) text += ", ";
      std::string number = std::to_string(level);  // "-24.900000"
      while (number.ends_with('0') && !number.ends_with(".0")) number.pop_back();
      text += number;
    }
  }
  return text + "]";
}

// Each text form, exactly, for small results made by hand.
TEST_F(ViewCommand, WritesTheTurnsInEachForm) {
  // At 10 windows a second: speaker 1 speaks from 0.5 to 4.5 s and leaks into speaker 2's
  // channel 20 dB down; speaker 2 answers at 4.2 s, over speaker 1's last 0.3 s, and speaks to
  // the end of the result at 6 s.
  const std::string meeting =
      write("small meeting.json", "{\"speaker1info\":" + list({{-70, 5}, {-20, 40}, {-45, 15}}) +
                                      ",\"speaker2info\":" + list({{-70, 5}, {-40, 37}, {-24.9, 3}, {-25, 15}}) + "}");
  // At 25 windows a second, one speaker from 0.2 to 0.6 s.
  const std::string alone = write("alone.json", "{\"speaker1info\":" + list({{-70, 5}, {-30, 10}, {-70, 5}}) + "}");
  const std::string none = write("none.json", "{}");
  const struct {
    std::string result;
    std::string rate;
    std::string output;
    std::string text;
  } cases[] = {
      {meeting, "10", "turns.rttm",
       // The file id is the result's name without ".json", its space made '_'.
       "SPEAKER small_meeting 1 0.500 4.000 <NA> <NA> speaker1 <NA> <NA>\n"
       "SPEAKER small_meeting 1 4.200 1.800 <NA> <NA> speaker2 <NA> <NA>\n"},
      {meeting, "10", "turns.vtt",
       "WEBVTT\n"
       "\n"
       "00:00:00.500 --> 00:00:04.500\n"
       "<v Speaker 1>Speaker 1\n"
       "\n"
       "00:00:04.200 --> 00:00:06.000\n"
       "<v Speaker 2>Speaker 2\n"},
      {meeting, "10", "turns.csv", "speaker,start,end\n1,0.500,4.500\n2,4.200,6.000\n"},
      {alone, "25", "alone.rttm", "SPEAKER alone 1 0.200 0.400 <NA> <NA> speaker1 <NA> <NA>\n"},
      {alone, "25", "alone.vtt", "WEBVTT\n\n00:00:00.200 --> 00:00:00.600\n<v Speaker 1>Speaker 1\n"},
      // The extension in any case.
      {alone, "25", "ALONE.CSV", "speaker,start,end\n1,0.200,0.600\n"},
      // A rate that does not divide a second: edges rounded to the millisecond.
      {alone, "3", "thirds.csv", "speaker,start,end\n1,1.667,5.000\n"},
      // WebVTT's hours past the first, and past the 99th: windows of 370.37 s and of 50000 s.
      {alone, "0.0027", "hours.vtt", "WEBVTT\n\n00:30:51.852 --> 01:32:35.556\n<v Speaker 1>Speaker 1\n"},
      {alone, "0.00002", "days.vtt", "WEBVTT\n\n69:26:40.000 --> 208:20:00.000\n<v Speaker 1>Speaker 1\n"},
      // No speakers: an empty but valid file of each form.
      {none, "10", "none.rttm", ""},
      {none, "10", "none.vtt", "WEBVTT\n"},
      {none, "10", "none.csv", "speaker,start,end\n"},
  };
  for (const auto& c : cases) {
    const auto out = dir / c.output;
    const auto result = run({c.result, out.string(), "--rate", c.rate});
    EXPECT_EQ(result.status, 0) << c.output << ": " << result.err;
    EXPECT_EQ(result.out + result.err, "") << c.output;
    EXPECT_EQ(readfile(out), c.text) << c.output;
  }
}

// --bridge and --min-turn set the rule for the turns and the picture alike.
TEST_F(ViewCommand, BridgeAndMinimumTurnAreTheCallers) {
  // At 10 windows a second, two stretches of 0.5 s, 1 s apart, and a blip of one window later.
  const std::string result = write(
      "two.json",
      "{\"speaker1info\":" + list({{-70, 5}, {-30, 5}, {-70, 10}, {-30, 5}, {-70, 16}, {-30, 1}, {-70, 3}}) + "}");
  const auto out = dir / "turns.csv";
  const struct {
    std::vector<std::string> options;
    std::string text;
  } cases[] = {
      {{}, "speaker,start,end\n1,0.500,1.000\n1,2.000,2.500\n"},
      {{"--bridge", "1.01"}, "speaker,start,end\n1,0.500,2.500\n"},
      {{"--min-turn=0.6"}, "speaker,start,end\n"},
      {{"--bridge=1.01", "--min-turn", "0.6"}, "speaker,start,end\n1,0.500,2.500\n"},
      // At 2000 windows a second the blip, window 41, lasts from 20.5 to 21 ms: rounded to the
      // millisecond it is no time at all, and is left out.
      {{"--rate", "2000", "--min-turn", "0", "--bridge", "0"}, "speaker,start,end\n1,0.003,0.005\n1,0.010,0.013\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> arguments{result, out.string()};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    const auto outcome = run(arguments);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(readfile(out), c.text) << (c.options.empty() ? "defaults" : c.options[0]);
  }
}

// An output is written to a hidden file beside it and renamed into place, so a run that fails
// while writing leaves the earlier file whole, and one that succeeds leaves nothing else behind.
TEST_F(ViewCommand, ReplacesAnOutputWholeOrNotAtAll) {
  const auto picture = dir / "levels.svg";
  testing_support::writefile(picture, "earlier picture");
  // A file size limit below the picture's size makes the write fail part-way.
  auto limited = testing_support::builtprogram(VIEW_BINARY);
  limited.insert(limited.begin(), {"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 1; exec \"$0\" \"$@\""});
  limited.insert(limited.end(), {VIEW_FIXTURES "/demo.json", picture.string()});
  const auto failed = testing_support::runcommand(limited);
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err,
            "speaker-levels-view: error: cannot write the picture: " + picture.string() + ": File too large\n");
  EXPECT_EQ(readfile(picture), "earlier picture");
  // Where the limit's signal is not ignored, it ends the run, and the hidden file goes with it.
  limited[2] = "ulimit -f 1; exec \"$0\" \"$@\"";
  const auto killed = testing_support::runcommand(limited);
  EXPECT_EQ(killed.status, -1) << killed.err;
  EXPECT_EQ(readfile(picture), "earlier picture");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);

  // The permission bits of the file replaced are kept; a link stays, and what it leads to is
  // replaced, or made where it is not there yet.
  std::filesystem::permissions(picture, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                            std::filesystem::perms::group_read);
  const auto link = dir / "link.csv";
  std::filesystem::create_symlink("target.csv", link);
  testing_support::writefile(dir / "target.csv", "earlier turns");
  const auto dangling = dir / "dangling.vtt";
  std::filesystem::create_symlink("new.vtt", dangling);
  for (const auto& out : {picture, link, dangling}) {
    const auto result = run({VIEW_FIXTURES "/demo.json", out.string()});
    EXPECT_EQ(result.status, 0) << result.err;
  }
  EXPECT_TRUE(readfile(picture).starts_with("<?xml"));
  EXPECT_EQ(
      std::filesystem::status(picture).permissions() & std::filesystem::perms::all,
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write | std::filesystem::perms::group_read);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_TRUE(readfile(dir / "target.csv").starts_with("speaker,start,end\n1,"));
  EXPECT_TRUE(std::filesystem::is_symlink(dangling));
  EXPECT_TRUE(readfile(dir / "new.vtt").starts_with("WEBVTT\n\n"));

  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"dangling.vtt", "levels.svg", "link.csv", "new.vtt", "target.csv"}));
}

// The hidden file's name is the output's with 8 more bytes: for a name near the folder's limit
// (255 bytes) it is cut short rather than refused, new or replacing a file.
TEST_F(ViewCommand, WritesAnOutputWhoseNameIsAtTheLimit) {
  const std::string name = std::string(251, 'n') + ".csv";
  const auto out = dir / name;
  for (const bool replacing : {false, true}) {
    if (replacing) testing_support::writefile(out, "earlier turns");
    const auto result = run({VIEW_FIXTURES "/demo.json", out.string()});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(readfile(out).starts_with("speaker,start,end\n1,")) << replacing;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);
  }
}

}  // namespace
