#include "run/run.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_tracks.hpp"

namespace slr = speaker_levels::run;

TEST(WholeNumber, AcceptsBlanksSignsAndLeadingZeros) {
  struct row {
    const char* text;
    std::int64_t value;
  };
  for (const row r : {row{"3", 3}, row{" 3", 3}, row{"+3", 3}, row{"003", 3}, row{"\t-12\n", -12}, row{"0", 0},
                      row{"-0", 0}, row{"9223372036854775807", INT64_MAX}, row{"-9223372036854775808", INT64_MIN}}) {
    EXPECT_EQ(slr::wholenumber(r.text, "x"), r.value) << r.text;
  }
}

TEST(WholeNumber, RefusesEverythingElse) {
  for (const char* text : {"", " ", "+", "-", "3.0", "2.0", "1e3", "0x10", "abc", "3a", "- 3", "+-3", "1_000",
                           "\xd9\xa3", "9223372036854775808", "-9223372036854775809", "99999999999999999999999"}) {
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

namespace {

// Sets HOME (or unsets it, for std::nullopt) for the scope of one row, then puts it back.
class homevariable {
 public:
  explicit homevariable(const std::optional<std::string>& value) {
    if (const char* home = std::getenv("HOME")) saved_ = home;
    if (value) {
      ::setenv("HOME", value->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  ~homevariable() {
    if (saved_) {
      ::setenv("HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  homevariable(const homevariable&) = delete;
  homevariable& operator=(const homevariable&) = delete;

 private:
  std::optional<std::string> saved_;
};

}  // namespace

// The working folder as a run forms it from the environment: HOME when it is set, even empty or
// "/" (then the folder hangs off the root, never off the account's home), the account's home from
// the user database only when HOME is unset, and every trailing '/' dropped.
TEST(JSONpath, FollowsHOMEAndDropsEveryTrailingSlash) {
  const std::string tail = "/Library/Application Support/Kelmora Extension/TEMPFILES/";
  const passwd* account = ::getpwuid(::getuid());
  ASSERT_NE(account, nullptr) << "this account has no entry in the user database";
  std::string accounthome = account->pw_dir;
  while (accounthome.ends_with('/')) accounthome.pop_back();
  struct row {
    std::optional<std::string> home;
    std::string folder;
  };
  std::vector<row> rows{row{"", tail},
                        row{"/", tail},
                        row{"//", tail},
                        row{"/Users/x", "/Users/x" + tail},
                        row{"/Users/x/", "/Users/x" + tail},
                        row{"/Users/x///", "/Users/x" + tail},
                        row{"/Users/x/./", "/Users/x/." + tail}};
  if (accounthome.empty()) {
    // An account whose home is the root gives what an empty HOME gives: the two cannot be told apart.
    testing_support::rowmissing("HOME unset", "this account's home is the root");
  } else {
    rows.push_back({std::nullopt, accounthome + tail});
  }
  for (const row& r : rows) {
    SCOPED_TRACE(r.home ? "HOME=\"" + *r.home + "\"" : "HOME unset");
    const homevariable home(r.home);
    const std::optional<std::string> found = slr::homedirectory();
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(slr::JSONpath(*found), r.folder);
  }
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

// The run-wide reading limit holds for all tracks together: each track may only have what the
// ones before it left. Three one-second tracks at 10 windows a second need 30 readings.
TEST(AnalyzeAudio, EarlierTracksUseUpTheRunsReadingLimit) {
  struct row {
    std::int64_t limit;
    bool succeeds;
  };
  for (const row r : {row{30, true}, row{29, false}}) {
    SCOPED_TRACE(r.limit);
    testing_support::scratchhome scratch;
    const std::vector<std::string> names{"a.wav", "b.wav", "c.wav"};
    for (const std::string& name : names) {
      testing_support::writewav16(scratch.folder() / name, 8000, 1, std::vector<std::int16_t>(8000, 4096));
    }
    const std::string JSONpath = scratch.folder().string() + "/";
    if (r.succeeds) {
      slr::analyzeaudio(JSONpath, 3, 10, names, r.limit);
      const std::string ten = testing_support::readinglist("-18.0618", 10);
      EXPECT_EQ(testing_support::readfile(scratch.result()),
                "{\"speaker1info\":" + ten + ",\"speaker2info\":" + ten + ",\"speaker3info\":" + ten + "}");
      continue;
    }
    try {
      slr::analyzeaudio(JSONpath, 3, 10, names, r.limit);
      ADD_FAILURE() << "the third track went beyond the limit unnoticed";
    } catch (const std::runtime_error& error) {
      const std::string what = error.what();
      EXPECT_NE(what.find("c.wav: too many readings"), std::string::npos) << what;
    }
    EXPECT_FALSE(std::filesystem::exists(scratch.result()));
    for (const std::string& name : names) EXPECT_TRUE(std::filesystem::exists(scratch.folder() / name)) << name;
  }
}

TEST(ErrorLine, EscapesEveryControlCharacterAndNothingElse) {
  struct row {
    std::string text;
    std::string line;
  };
  std::vector<row> rows;
  // Every control byte on its own, between two letters: \n and \t by name, the rest by number.
  for (int byte = 0x01; byte <= 0x7f; byte = byte == 0x1f ? 0x7f : byte + 1) {
    char number[8];
    std::snprintf(number, sizeof number, "\\x%02x", byte);
    row r{"a", "a"};
    r.text += static_cast<char>(byte);
    r.line += byte == '\n' ? "\\n" : byte == '\t' ? "\\t" : number;
    r.text += 'b';
    r.line += 'b';
    rows.push_back(r);
  }
  ASSERT_EQ(rows.size(), 32u);
  EXPECT_EQ(rows[0x1e].line, "a\\x1fb");
  // Printable ASCII, and bytes of UTF-8 (or not), pass as they are.
  for (int byte = 0x20; byte <= 0xff; byte = byte == 0x7e ? 0x80 : byte + 1) {
    rows.push_back({std::string(1, static_cast<char>(byte)), std::string(1, static_cast<char>(byte))});
  }
  for (const row& r : {
           row{"plain name.wav: No such file", "plain name.wav: No such file"}, row{"a\nb", "a\\nb"},
           row{"tab\there", "tab\\there"}, row{std::string("nul\0end", 7), "nul\\x00end"},
           row{"\r\x1b[2J\x7f", "\\x0d\\x1b[2J\\x7f"}, row{"back\\slash", "back\\slash"},
           row{"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"},  // bytes of UTF-8 (or not) pass as they are
       }) {
    rows.push_back(r);
  }
  for (const row& r : rows) EXPECT_EQ(slr::escapecontrols(r.text), r.line) << r.line;
}
