/*
 * Checks that result text becomes one list of levels per speaker, and that anything departing from
 * the expected form is refused with a reason. parseresult works on text and throws
 * malformedresult; readresultfile works on a path and reports failures as fileerror, with the path
 * in the message. The malformed inputs form a table that runs through one parameterized test, so a
 * new case needs only a new row.
 */
#include "view/result_reader.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace speaker_levels::view {
namespace {

TEST(ResultReader, ReadsLevelsAndTellsSilenceFromARealMinus1000) {
  // The spelling decides, not the value: the whole number -1000 marks silence, while -1000.0 is a
  // level. The lists may differ in length, and an empty one still counts as a speaker.
  const auto speakers = parseresult(R"({"speaker1info":[-31.0542, -1000, -27.5, -1000.0, -0.0],"speaker2info":[]})");
  ASSERT_EQ(speakers.size(), 2u);
  ASSERT_EQ(speakers[0].size(), 5u);
  EXPECT_DOUBLE_EQ(speakers[0][0], -31.0542);
  EXPECT_TRUE(issilent(speakers[0][1]));
  EXPECT_DOUBLE_EQ(speakers[0][2], -27.5);
  EXPECT_FALSE(issilent(speakers[0][3]));
  EXPECT_DOUBLE_EQ(speakers[0][3], -1000.0);
  EXPECT_DOUBLE_EQ(speakers[0][4], 0.0);
  EXPECT_TRUE(speakers[1].empty());

  // What the tool writes for a speaker count of 0 or less: a result with no speakers.
  EXPECT_TRUE(parseresult("{}").empty());
}

TEST(ResultReader, KeysFollowNumericOrderPastNine) {
  // Each speaker's single reading carries its own number, -1.5 up to -11.5, so the value at index
  // 10 proves that the eleventh key landed there.
  std::string text = "{";
  for (int y = 1; y <= 11; ++y) {
    if (y > 1) text += ',';
    text.append("\"speaker").append(std::to_string(y)).append("info\":[-").append(std::to_string(y)).append(".5]");
  }
  text += "}";
  const auto speakers = parseresult(text);
  ASSERT_EQ(speakers.size(), 11u);
  EXPECT_DOUBLE_EQ(speakers[10][0], -11.5);

  // Sorted as text, speaker10info would follow speaker1info.
  EXPECT_THROW(parseresult(R"({"speaker1info":[],"speaker10info":[],"speaker2info":[]})"), malformedresult);
}

// One input that must be refused. The name becomes part of the test's name, so it must be unique
// and made of letters, digits or underscores.
struct malformedcase {
  const char* name;
  const char* text;
  const char* message;  // a part of the reason that must be given
};

class MalformedResult : public testing::TestWithParam<malformedcase> {};

// Names the cases in the test list instead of a dump of their bytes.
void PrintTo(const malformedcase& c, std::ostream* out) { *out << c.name; }

// Reaching FAIL means the text was accepted. Only malformedresult is caught, so an exception of an
// unrelated type escapes and GoogleTest reports it as a failure. The message is searched for the
// expected part, which lets a row leave out details such as the byte position.
TEST_P(MalformedResult, IsRefusedSayingWhere) {
  try {
    parseresult(GetParam().text);
    FAIL() << "accepted: " << GetParam().text;
  } catch (const malformedresult& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
  }
}

// Byte positions count from 1: in BadNumber the x after "-2." is the 27th byte. Readings count
// from 0 but speakers from 1, so "reading 0" is a list's first entry. A duplicate key is caught by
// the order rule, since the second speaker1info stands where speaker2info is due. Whole numbers
// other than -1000, even 0, are refused rather than taken as levels. 1e999 is well-formed as text
// but too large for a double, and counts as invalid JSON.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedResult,
    testing::Values(malformedcase{"Empty", "", "invalid JSON at byte 1"},
                    malformedcase{"BadNumber", R"({"speaker1info":[-1.0, -2.x]})", "invalid JSON at byte 27"},
                    malformedcase{"TrailingText", R"({"speaker1info":[-1.0]} {})", "invalid JSON at byte 25"},
                    malformedcase{"NumberOverflow", R"({"speaker1info":[1e999]})", "invalid JSON at byte"},
                    malformedcase{"TopLevelList", "[]", "the top level is a list, not an object"},
                    malformedcase{"TopLevelNumber", "-20.0", "the top level is a number, not an object"},
                    malformedcase{"FirstKeyNotSpeaker1", R"({"speaker2info":[]})",
                                  R"(key "speaker2info" found where "speaker1info" was expected)"},
                    malformedcase{"KeyWrongCase", R"({"Speaker1info":[]})", R"(key "Speaker1info" found)"},
                    malformedcase{"DuplicateKey", R"({"speaker1info":[],"speaker1info":[]})",
                                  R"(where "speaker2info" was expected)"},
                    malformedcase{"ValueNotAList", R"({"speaker1info":-1.0})",
                                  R"(the value of "speaker1info" is a number, not a list)"},
                    malformedcase{"ValueAnObject", R"({"speaker1info":{}})",
                                  R"(the value of "speaker1info" is an object, not a list)"},
                    malformedcase{"ReadingAString", R"({"speaker1info":[-1.0, "-2.0"]})",
                                  R"(reading 1 of "speaker1info" is a string, not a number)"},
                    malformedcase{"ReadingNull", R"({"speaker1info":[-1.0],"speaker2info":[null]})",
                                  R"(reading 0 of "speaker2info" is null)"},
                    malformedcase{"ReadingBoolean", R"({"speaker1info":[true]})",
                                  "reading 0 of \"speaker1info\" is true/false"},
                    malformedcase{"ReadingAList", R"({"speaker1info":[[-1.0]]})",
                                  R"(reading 0 of "speaker1info" is a list, not a number)"},
                    malformedcase{"WholeNumberNotSilence", R"({"speaker1info":[-1.0, -20]})",
                                  "reading 1 of \"speaker1info\" is the whole number -20"},
                    malformedcase{"WholeNumberZero", R"({"speaker1info":[0]})", "is the whole number 0"}),
    [](const testing::TestParamInfo<malformedcase>& info) { return std::string(info.param.name); });

TEST(ResultReader, ReadsAFileAndNamesItWhenItCannot) {
  const auto speakers = readresultfile(VIEW_FIXTURES "/demo.json");
  ASSERT_EQ(speakers.size(), 3u);
  EXPECT_EQ(speakers[0].size(), 2400u);

  // The whole message is compared, including the system's own wording for a missing file at its
  // end.
  const std::string missing = VIEW_FIXTURES "/no-such-file.json";
  try {
    readresultfile(missing);
    FAIL();
  } catch (const fileerror& e) {
    EXPECT_EQ(std::string(e.what()), "cannot open the result file: " + missing + ": No such file or directory");
  }

  // This file opens but has its keys in text order, so the parser's reason must follow the path.
  // Only the start is compared, up to the first key out of place.
  const std::string broken = VIEW_FIXTURES "/text-ordered.json";
  try {
    readresultfile(broken);
    FAIL();
  } catch (const fileerror& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("malformed result file: " + broken + ": key \"speaker10info\""))
        << e.what();
  }
}

}  // namespace
}  // namespace speaker_levels::view
