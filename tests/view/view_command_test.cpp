// Runs the real executable, as a caller would, to check what it prints and returns.
#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <string>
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
      {{ten, picture, "--rate", "1e-19"},
       prefix + "cannot draw it: at 1e-19 windows per second, its 10 windows last longer than the time axis can "
                "show (2^53 s); give the rate the result was made with\n"},
      {{"a.json", "b.svg", "--threshold", "-40,5"},
       "speaker-levels-view: error: invalid option: --threshold: \"-40,5\" is not a number\n"},
      {{"a.json", "b.svg", "--rate=-2"},
       "speaker-levels-view: error: invalid option: --rate: windows per second must be above 0\n"},
      {{"a.json", "b.svg", "--threshold"},
       "speaker-levels-view: error: invalid option: --threshold: a value must follow\n"},
      {{"a.json", "b.svg", "--width", "3"},
       "speaker-levels-view: error: invalid option: --width: unknown (see --help)\n"},
      // Named as it was given, value and all.
      {{"a.json", "b.svg", "--width=3"},
       "speaker-levels-view: error: invalid option: --width=3: unknown (see --help)\n"},
      {{"a.json"},
       "speaker-levels-view: error: invalid arguments: expected RESULT.json and OUT.svg, .rttm, .vtt or .csv (see "
       "--help)\n"},
  };
  for (const auto& c : cases) {
    const auto result = run(c.arguments);
    EXPECT_NE(result.status, 0) << c.arguments.back();
    EXPECT_EQ(result.out, "") << c.arguments.back();
    EXPECT_EQ(result.err, c.line);
  }
  EXPECT_FALSE(std::filesystem::exists(picture));
}

}  // namespace
