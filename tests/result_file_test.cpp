#include "output/result_file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_tracks.hpp"

namespace sla = speaker_levels::analysis;
namespace slo = speaker_levels::output;

TEST(ReadingText, IsTheShortestFixedTextWithOneToFourDecimals) {
  struct row {
    double reading;
    const char* text;
  };
  for (const row r : {row{-23.4568, "-23.4568"}, row{-20.0, "-20.0"}, row{-6.5, "-6.5"}, row{-0.0, "-0.0"},
                      row{0.0, "0.0"}, row{sla::silencemarker, "-1000"}, row{-1000.0, "-1000.0"},
                      row{-0.0001, "-0.0001"}, row{3.1, "3.1"}, row{-123.0004, "-123.0004"}, row{-99.999, "-99.999"}}) {
    char text[40];
    EXPECT_EQ(std::string(text, slo::formatreading(text, r.reading)), r.text);
  }
}

TEST(ResultText, LaysOutSpeakersInNumericOrder) {
  EXPECT_EQ(slo::resulttext({}), "{}");
  EXPECT_EQ(slo::resulttext({{-31.0542, sla::silencemarker, -27.5}, {}}),
            "{\"speaker1info\":[-31.0542, -1000, -27.5],\"speaker2info\":[]}");
  EXPECT_EQ(slo::resulttext({{sla::silencemarker, sla::silencemarker}}), "{\"speaker1info\":[-1000, -1000]}");
  std::vector<sla::decibelarray> eleven(11, sla::decibelarray{-1.0});
  const std::string text = slo::resulttext(eleven);
  EXPECT_LT(text.find("\"speaker9info\""), text.find("\"speaker10info\""));
  EXPECT_LT(text.find("\"speaker10info\""), text.find("\"speaker11info\""));
  EXPECT_EQ(text.substr(text.size() - 24), ",\"speaker11info\":[-1.0]}");
}

TEST(ResultFile, ReplacesAnEarlierLongerFileCompletely) {
  testing_support::scratchhome scratch;
  testing_support::writefile(scratch.result(), std::string(10000, 'x'));
  slo::writeresultfile(scratch.folder().string() + "/", {{-1.5}});
  EXPECT_EQ(testing_support::readfile(scratch.result()), "{\"speaker1info\":[-1.5]}");
}

// The text goes into a new file renamed over the result: it takes the permission bits of the
// file it replaces (else 0666 less the umask) and leaves nothing else in the folder; a symbolic
// link at the result's path stays, and what it leads to is written.
TEST(ResultFile, ReplacesTheFileKeepingItsPermissionsAndWritesThroughALink) {
  namespace fs = std::filesystem;
  testing_support::scratchhome scratch;
  const std::string folder = scratch.folder().string() + "/";
  const mode_t umask = ::umask(027);
  slo::writeresultfile(folder, {{-1.5}});
  EXPECT_EQ(fs::status(scratch.result()).permissions(), fs::perms(0640));
  fs::permissions(scratch.result(), fs::perms(0604));
  slo::writeresultfile(folder, {{-2.5}});
  ::umask(umask);
  EXPECT_EQ(fs::status(scratch.result()).permissions(), fs::perms(0604));
  EXPECT_EQ(testing_support::readfile(scratch.result()), "{\"speaker1info\":[-2.5]}");
  EXPECT_EQ(std::distance(fs::directory_iterator(scratch.folder()), fs::directory_iterator()), 1);

  const fs::path target = scratch.home() / "elsewhere.json";
  testing_support::writefile(target, std::string(100, 'x'));
  fs::remove(scratch.result());
  fs::create_symlink(target, scratch.result());
  slo::writeresultfile(folder, {{-3.5}});
  EXPECT_TRUE(fs::is_symlink(scratch.result()));
  EXPECT_EQ(testing_support::readfile(target), "{\"speaker1info\":[-3.5]}");
}

// A run as root does not leave the caller a result it can no longer replace: the new file is
// given the replaced file's owner and group.
TEST(ResultFile, ReplacingKeepsTheOwnerWhereTheRunMayGiveFilesAway) {
  // Only root may give a file away; CI runs as root.
  if (::geteuid() != 0) {
    SKIP_OR_FAIL_IN_CI("giving a file to another account needs root");
  }
  testing_support::scratchhome scratch;
  testing_support::writefile(scratch.result(), "earlier result");
  ASSERT_EQ(::chown(scratch.result().c_str(), 65534, 65534), 0);
  slo::writeresultfile(scratch.folder().string() + "/", {{-2.5}});
  struct stat status {};
  ASSERT_EQ(::stat(scratch.result().c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 65534u);
  EXPECT_EQ(status.st_gid, 65534u);
  EXPECT_EQ(testing_support::readfile(scratch.result()), "{\"speaker1info\":[-2.5]}");
}

TEST(ResultFile, FailsWithTheReasonWhenItCannotBeOpened) {
  testing_support::scratchhome scratch;
  std::filesystem::create_directory(scratch.result());
  try {
    slo::writeresultfile(scratch.folder().string() + "/", {});
    FAIL() << "a folder at the result file's path was written over";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("decibelarrayFULL.json: Is a directory"), std::string::npos)
        << error.what();
  }
  EXPECT_THROW(slo::writeresultfile(scratch.folder().string() + "/missing/", {}), std::runtime_error);
}
