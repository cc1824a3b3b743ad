#include "run/run.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "analysis/track_analysis.hpp"
#include "failure_kind.hpp"
#include "test_tracks.hpp"

namespace slr = speaker_levels::run;
using speaker_levels::failurekind;
using testing_support::failurekindof;

namespace {

// A folder's descriptor, closed when it goes or is given another.
struct ownedfolder {
  int fd = -1;
  explicit ownedfolder(int opened) : fd(opened) {}
  ownedfolder(const ownedfolder&) = delete;
  ownedfolder& operator=(ownedfolder&& other) noexcept {
    if (fd >= 0) ::close(fd);
    fd = std::exchange(other.fd, -1);
    return *this;
  }
  ~ownedfolder() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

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
    EXPECT_EQ(failurekindof([&] { slr::wholenumber(text, "x"); }), failurekind::usage) << text;
  }
}

TEST(CommandLine, NeedsTwoArgumentsAndConvertsTheCountFirst) {
  EXPECT_EQ(failurekindof([] { slr::readcommandline({}); }), failurekind::usage);
  EXPECT_EQ(failurekindof([] { slr::readcommandline({"2"}); }), failurekind::usage);
  EXPECT_EQ(failurekindof([] { slr::readcommandline({"2", "x"}); }), failurekind::usage);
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

// An option among other arguments in a number's place is a person asking for help the wrong way:
// the error says how, rather than that "--help" is not a whole number. A track may be named so.
TEST(CommandLine, AnOptionWithOtherArgumentsIsToldToStandAlone) {
  const std::string usage = " (usage: speaker-levels SPEAKERS WINDOWS_PER_SECOND TRACK...)";
  struct row {
    std::vector<std::string> arguments;
    std::string option;
  };
  for (const row& r : {row{{"--help", "2", "10", "a.wav"}, "--help"}, row{{"-h", "10"}, "-h"},
                       row{{"2", "--version", "a.wav"}, "--version"}, row{{"--version", "--help"}, "--version"}}) {
    try {
      slr::readcommandline(r.arguments);
      ADD_FAILURE() << r.arguments.size() << " arguments, the first " << r.arguments[0];
    } catch (const speaker_levels::failure& error) {
      EXPECT_EQ(error.kind(), failurekind::usage);
      EXPECT_EQ(std::string(error.what()),
                r.option + " stands alone: --help (or -h) and --version are each the only argument" + usage);
    }
  }
  EXPECT_EQ(slr::readcommandline({"1", "10", "--help"}).AudioPathArray, std::vector<std::string>{"--help"});
}

// The options come before the speaker count, in any order. There an argument is an option when a
// letter or a second '-' follows its '-': a negative count or a malformed number is still read as
// a number, and after the count an option's text is a track name like any other.
TEST(CommandLine, ReadsTheOptionsBeforeTheSpeakerCount) {
  struct row {
    std::vector<std::string> arguments;
    std::optional<std::string> folder;
    bool keep;
    std::int64_t speakersnumber;
    std::vector<std::string> names;
  };
  for (const row& r : {row{{"2", "10", "a.wav", "b.wav"}, std::nullopt, false, 2, {"a.wav", "b.wav"}},
                       row{{"--folder", "rec", "--keep", "2", "10", "a.wav"}, "rec", true, 2, {"a.wav"}},
                       row{{"--keep", "--folder", "/r c/", "-3", "10"}, "/r c/", true, -3, {}},
                       row{{"--folder", "--keep", "1", "10"}, "--keep", false, 1, {}},  // the folder's name
                       row{{"-0", "10", "--keep", "--folder"}, std::nullopt, false, 0, {"--keep", "--folder"}}}) {
    SCOPED_TRACE(r.arguments[0] + " ... " + r.arguments.back());
    const auto line = slr::readcommandline(r.arguments);
    EXPECT_EQ(line.folder, r.folder);
    EXPECT_EQ(line.keep, r.keep);
    EXPECT_EQ(line.speakersnumber, r.speakersnumber);
    EXPECT_EQ(line.CutInterval, 10);
    EXPECT_EQ(line.AudioPathArray, r.names);
  }
}

TEST(CommandLine, AWrongOptionFailsOnALineOfItsOwn) {
  const std::string usage = " (usage: speaker-levels SPEAKERS WINDOWS_PER_SECOND TRACK...)";
  struct row {
    std::vector<std::string> arguments;
    std::string message;
  };
  for (const row& r : {
           row{{"--hlep"}, "unknown option --hlep; see --help"},
           row{{"-help", "2", "10", "a.wav"}, "unknown option -help; see --help"},
           row{{"-v"}, "unknown option -v; see --help"},
           row{{"--keep", "--Keep", "2", "10"}, "unknown option --Keep; see --help"},
           row{{"--keep", "--folder", "r", "--keep", "2", "10"}, "option --keep given twice; see --help"},
           row{{"--folder", "r", "--folder", "r", "2", "10"}, "option --folder given twice; see --help"},
           row{{"--keep", "--folder"}, "option --folder needs a folder after it; see --help"},
           row{{"--folder", "", "2", "10"}, "option --folder needs a folder, not an empty name; see --help"},
           row{{"2", "--keep", "10", "a.wav"}, "option --keep comes before SPEAKERS; see --help"},
           row{{"--keep", "--help", "2", "10"},
               "--help stands alone: --help (or -h) and --version are each the only "
               "argument" +
                   usage},
           row{{"--keep", "2", "--version"},
               "--version stands alone: --help (or -h) and --version are each the "
               "only argument" +
                   usage},
           row{{"--keep"}, "missing arguments: expected a speaker count, windows per second and track names" + usage},
           row{{"--keep", "-3.0", "10"}, "the speaker count is not a whole number: \"-3.0\"" + usage},
           row{{"- 3", "10"}, "the speaker count is not a whole number: \"- 3\"" + usage},
       }) {
    try {
      slr::readcommandline(r.arguments);
      ADD_FAILURE() << "accepted: " << r.message;
    } catch (const speaker_levels::failure& error) {
      EXPECT_EQ(error.kind(), failurekind::usage);
      EXPECT_EQ(std::string(error.what()), r.message);
    }
  }
}

TEST(JSONpath, AFolderGivenHasOneClosingSlash) {
  struct row {
    const char* folder;
    const char* JSONpath;
  };
  for (const row r : {row{"rec", "rec/"}, row{"rec///", "rec/"}, row{"./", "./"}, row{"/", "/"}, row{"///", "/"},
                      row{"/a b/c/", "/a b/c/"}}) {
    EXPECT_EQ(slr::folderJSONpath(r.folder), r.JSONpath) << r.folder;
  }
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
  for (const char* name : {"a.wav", "sub/a.wav", "/a.wav", "..a.wav", "a..wav", "...", "", "sub/decibelarrayFULL.json",
                           "decibelarrayFULL.json.wav", ".decibelarrayFULL.json"}) {
    EXPECT_NO_THROW(slr::checktracknames(1, {name})) << name;
  }
  for (const char* name :
       {"..", "../a.wav", "sub/../../a.wav", "sub/..", "/../a.wav", "decibelarrayFULL.json", "./decibelarrayFULL.json",
        "//decibelarrayFULL.json", "././decibelarrayFULL.json", "decibelarrayFULL.json/",
        // Where case is ignored (macOS's usual file system, exFAT), these are the result file too.
        "DECIBELARRAYFULL.JSON", "./DecibelArrayFull.json"}) {
    EXPECT_EQ(failurekindof([&] { slr::checktracknames(1, {name}); }), failurekind::usage) << name;
  }
  // Names beyond the speaker count take no part in the run, whatever they are.
  EXPECT_NO_THROW(slr::checktracknames(1, {"a.wav", "../b.wav"}));
  EXPECT_EQ(failurekindof([] { slr::checktracknames(3, {"a.wav", "b.wav"}); }), failurekind::usage);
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
    } catch (const speaker_levels::failure& error) {
      const std::string what = error.what();
      EXPECT_NE(what.find("c.wav: too many readings"), std::string::npos) << what;
      EXPECT_EQ(error.kind(), failurekind::software);  // a limit of the program, not the track's fault
    }
    EXPECT_FALSE(std::filesystem::exists(scratch.result()));
    for (const std::string& name : names) EXPECT_TRUE(std::filesystem::exists(scratch.folder() / name)) << name;
  }
}

// Reading and removal each walk the name's folders again, and a track is removed only from the
// folder it was read from: a folder swapped for a link to a decoy outside (of another length), or
// replaced by another folder holding a decoy, before reading or between reading and removal,
// redirects neither. The track and the decoy both stay.
TEST(TrackPlaces, AFolderSwappedForALinkAfterwardsRedirectsNeitherReadingNorRemoval) {
  namespace fs = std::filesystem;
  enum class swap { none, link, folder };
  struct row {
    const char* what;
    swap how;
    bool beforereading;
  };
  for (const row& r :
       {row{"left as it was", swap::none, false}, row{"a link before reading", swap::link, true},
        row{"a link after reading", swap::link, false}, row{"another folder after reading", swap::folder, false}}) {
    SCOPED_TRACE(r.what);
    testing_support::scratchhome scratch;
    const fs::path sub = scratch.folder() / "sub";
    const fs::path decoy = scratch.home() / "outside" / "a.wav";
    fs::create_directories(sub);
    fs::create_directories(decoy.parent_path());
    testing_support::writewav16(sub / "a.wav", 8000, 1, std::vector<std::int16_t>(8000, 4096));
    testing_support::writewav16(decoy, 8000, 1, std::vector<std::int16_t>(16000, 0));
    const std::string JSONpath = scratch.folder().string() + "/";
    slr::trackplaces places(JSONpath, {"sub/a.wav"}, 1);
    EXPECT_EQ(places.of(1).path, JSONpath + "sub/a.wav");
    const auto swapfolder = [&] {
      if (r.how == swap::none) return;
      fs::rename(sub, scratch.folder() / "moved");
      if (r.how == swap::link) {
        fs::create_directory_symlink(decoy.parent_path(), sub);
      } else {
        fs::create_directory(sub);
        fs::copy_file(decoy, sub / "a.wav");
      }
    };
    if (r.beforereading) swapfolder();
    speaker_levels::analysis::decibelarray readings;
    try {
      places.read(1, [&](int folder, const std::string& name) {
        readings = speaker_levels::analysis::analyzetrack(folder, name, places.of(1).path, 10, 1000);
      });
      EXPECT_FALSE(r.beforereading) << "read through the link";
    } catch (const speaker_levels::failure& error) {
      EXPECT_TRUE(r.beforereading) << error.what();
      EXPECT_EQ(error.kind(), failurekind::usage);
      EXPECT_EQ(std::string(error.what()),
                "track name of speaker 1 goes through a symbolic link, which only its last component may be: sub in "
                "sub/a.wav");
    }
    if (!r.beforereading) {
      ASSERT_EQ(readings.size(), 10u);
      EXPECT_EQ(*readings.begin(), -18.0618);
      swapfolder();
    }
    const bool swapped = r.how != swap::none;
    EXPECT_EQ(slr::removetracks(places), swapped ? 0 : 1);
    EXPECT_EQ(fs::exists(scratch.folder() / (swapped ? "moved" : "sub") / "a.wav"), swapped);
    EXPECT_TRUE(fs::exists(decoy));
    if (r.how == swap::folder) {
      EXPECT_TRUE(fs::exists(sub / "a.wav"));
    }
  }
}

// A refused name leaves no descriptor open: neither the working folder's nor one of a folder on
// the ways walked before the link was met. A descriptor left open would hold the lowest free number.
TEST(TrackPlaces, ARefusedLinkLeavesNoFolderOpen) {
  namespace fs = std::filesystem;
  testing_support::scratchhome scratch;
  fs::create_directories(scratch.folder() / "real");
  fs::create_directory_symlink(scratch.home(), scratch.folder() / "real" / "down");
  const auto lowestfree = [] {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(fd);
    return fd;
  };
  const int before = lowestfree();
  EXPECT_EQ(failurekindof([&] {
              const slr::trackplaces places(scratch.folder().string() + "/", {"real/a.wav", "real/down/a.wav"}, 2);
            }),
            failurekind::usage);
  EXPECT_EQ(lowestfree(), before) << "a descriptor was left open";
}

// A full path the system cannot take (PATH_MAX bytes and more, with its closing NUL) is a missing
// track, as a plain open would say, although the walk one folder at a time could reach it; one
// byte shorter is read. Both files exist, below folders made one inside the last.
TEST(TrackPlaces, AFullPathOfPathMaxBytesIsNotReadOneByteShorterIs) {
  testing_support::scratchhome scratch;
  const std::string JSONpath = scratch.folder().string() + "/";
  std::string way;
  ownedfolder deepest(::open(scratch.folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::vector<std::string> made;
  while (JSONpath.size() + way.size() + 300 < PATH_MAX) {
    const std::string component(200, 'd');
    ASSERT_EQ(::mkdirat(deepest.fd, component.c_str(), 0700), 0) << std::strerror(errno);
    deepest = ownedfolder(::openat(deepest.fd, component.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(deepest.fd, 0);
    way += component + "/";
    made.push_back(component);
  }
  const std::size_t last = PATH_MAX - JSONpath.size() - way.size();  // the full path: exactly PATH_MAX
  const std::vector<std::string> names{way + std::string(last, 'a'), way + std::string(last - 1, 'a')};
  for (const std::string& name : names) {
    const int fd = ::openat(deepest.fd, name.substr(way.size()).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ::close(fd);
  }
  slr::trackplaces places(JSONpath, names, 2);
  ASSERT_EQ(places.of(1).path.size(), static_cast<std::size_t>(PATH_MAX));
  bool read = false;
  try {
    places.read(1, [&](int, const std::string&) { read = true; });
    ADD_FAILURE() << "a path of PATH_MAX bytes was walked";
  } catch (const speaker_levels::failure& error) {
    EXPECT_EQ(error.kind(), failurekind::noinput);
    EXPECT_NE(std::string(error.what()).find(std::strerror(ENAMETOOLONG)), std::string::npos) << error.what();
  }
  EXPECT_FALSE(read);
  places.read(2, [&](int, const std::string& name) { read = name == std::string(last - 1, 'a'); });
  EXPECT_TRUE(read);
  // Removed here, one folder at a time: no path to them may be handed to the system whole.
  for (const std::string& name : names) ::unlinkat(deepest.fd, name.substr(way.size()).c_str(), 0);
  for (std::size_t depth = made.size(); depth > 0; --depth) {
    ownedfolder at(::open(scratch.folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (std::size_t i = 0; i + 1 < depth; ++i)
      at = ownedfolder(::openat(at.fd, made[i].c_str(), O_RDONLY | O_DIRECTORY));
    EXPECT_EQ(::unlinkat(at.fd, made[depth - 1].c_str(), AT_REMOVEDIR), 0) << std::strerror(errno);
  }
}
