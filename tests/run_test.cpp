#include "run/run.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace slr = speaker_levels::run;

TEST(WholeNumber, AcceptsBlanksSignsAndLeadingZeros) {
  struct row {
    const char* text;
    std::int64_t value;
  };
  for (const row r : {row{"3", 3}, row{" 3", 3}, row{"+3", 3}, row{"003", 3}, row{"\t-12\n", -12}, row{"0", 0},
                      row{"-0", 0}, row{"9223372036854775807", INT64_MAX},
                      row{"-9223372036854775808", INT64_MIN}}) {
    EXPECT_EQ(slr::wholenumber(r.text, "x"), r.value) << r.text;
  }
}

TEST(WholeNumber, RefusesEverythingElse) {
  for (const char* text : {"", " ", "+", "-", "3.0", "2.0", "1e3", "0x10", "abc", "3a", "- 3", "+-3", "1_000",
                           "\xd9\xa3", "9223372036854775808", "-9223372036854775809",
                           "99999999999999999999999"}) {
    EXPECT_THROW(slr::wholenumber(text, "x"), std::runtime_error) << text;
  }
}

TEST(CommandLine, NeedsTwoArgumentsAndConvertsTheCountFirst) {
  EXPECT_THROW(slr::readcommandline({}), std::runtime_error);
  EXPECT_THROW(slr::readcommandline({"2"}), std::runtime_error);
  try {
    slr::readcommandline({"x", "y"});
    FAIL();
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("speaker count"), std::string::npos) << error.what();
  }
  const auto line = slr::readcommandline({"2", "10", "a.wav", "b.wav", "c.wav"});
  EXPECT_EQ(line.speakersnumber, 2);
  EXPECT_EQ(line.CutInterval, 10);
  EXPECT_EQ(line.AudioPathArray, (std::vector<std::string>{"a.wav", "b.wav", "c.wav"}));
}

TEST(JSONpath, DropsTrailingSlashesOfTheHomeDirectory) {
  const std::string tail = "/Library/Application Support/Kelmora Extension/TEMPFILES/";
  EXPECT_EQ(slr::JSONpath("/Users/x"), "/Users/x" + tail);
  EXPECT_EQ(slr::JSONpath("/Users/x/"), "/Users/x" + tail);
  EXPECT_EQ(slr::JSONpath("/"), tail);
  EXPECT_EQ(slr::JSONpath(""), tail);
  EXPECT_EQ(slr::trackpath(slr::JSONpath("/h"), "/a.wav"), "/h" + tail + "/a.wav");
}

TEST(TrackNames, RefuseLeavingTheWorkingFolderAndTooFewNames) {
  for (const char* name : {"a.wav", "sub/a.wav", "/a.wav", "..a.wav", "a..wav", "...", ""}) {
    EXPECT_NO_THROW(slr::checktracknames(1, {name})) << name;
  }
  for (const char* name : {"..", "../a.wav", "sub/../../a.wav", "sub/..", "/../a.wav"}) {
    EXPECT_THROW(slr::checktracknames(1, {name}), std::runtime_error) << name;
  }
  // Names beyond the speaker count take no part in the run, whatever they are.
  EXPECT_NO_THROW(slr::checktracknames(1, {"a.wav", "../b.wav"}));
  EXPECT_THROW(slr::checktracknames(3, {"a.wav", "b.wav"}), std::runtime_error);
  try {
    slr::checktracknames(2, {"a.wav"});
    FAIL();
  } catch (const std::runtime_error& error) {
    EXPECT_TRUE(std::string(error.what()).starts_with("missing track names: 2 speakers but 1 name (usage: "))
        << error.what();
  }
  EXPECT_NO_THROW(slr::checktracknames(0, {}));
  EXPECT_NO_THROW(slr::checktracknames(-2, {}));
}
