// Faults of the system around a run: a working folder or result file that may not be written, a
// folder where the result file should be, a disk that fills up while the result is written, and
// tracks that cannot be read or removed. Each must leave exactly what a failed run at that stage
// leaves: nothing new before the result file is written, an incomplete result and every track if
// writing fails part-way, a complete result and the tracks from the failing one on if removing
// fails.
//
// Permission checks mean nothing to root, and CI runs as root: there the runs drop to the
// account "nobody", which is given the scratch home.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "child.hpp"
#include "run/run.hpp"
#include "test_tracks.hpp"

namespace fs = std::filesystem;
using robustness::runchild;
using testing_support::readfile;
using testing_support::scratchhome;
using testing_support::writefile;

namespace {

const robustness::childoptions unprivileged{.unprivileged = true};

// n windows of a one-second track at -18.0618 dBFS, as the result file lists them.
std::string readings(int n) { return testing_support::readinglist("-18.0618", n); }

void writetrack(const fs::path& path, int seconds = 1) {
  testing_support::writewav16(path, 8000, 1, std::vector<std::int16_t>(static_cast<std::size_t>(8000 * seconds), 4096));
}

const std::string tworesult = "{\"speaker1info\":" + readings(10) + ",\"speaker2info\":" + readings(10) + "}";

void chmod(const fs::path& path, mode_t mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path; }

}  // namespace

TEST(SystemFaults, ResultFileThatCannotBeOpenedLeavesEverythingAsItWas) {
  struct row {
    std::string label;
    std::function<void(const scratchhome&)> prepare;  // after the tracks are in place
    std::string reason;
  };
  const std::vector<row> rows{
      {"working folder may not be written to",
       [](const scratchhome& s) { chmod(s.folder(), 0555); }, "Permission denied"},
      {"earlier result file may not be written to",
       [](const scratchhome& s) {
         writefile(s.result(), "earlier result");
         chmod(s.result(), 0444);
       },
       "Permission denied"},
      {"a folder stands at the result file's path",
       [](const scratchhome& s) {
         fs::create_directory(s.result());
         writefile(s.result() / "inside", "kept");
       },
       "Is a directory"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    scratchhome scratch;
    writetrack(scratch.folder() / "a.wav");
    writetrack(scratch.folder() / "b.wav");
    robustness::givetounprivileged(scratch.home());
    r.prepare(scratch);
    const auto before = robustness::snapshot(scratch.folder());
    robustness::expectfailure(runchild(scratch.home(), {"2", "10", "a.wav", "b.wav"}, unprivileged),
                              {"cannot open the result file: " + scratch.result().string(), r.reason});
    EXPECT_EQ(robustness::snapshot(scratch.folder()), before);
  }
}

// An existing result file that may be written is replaced even where the folder may not be
// written; removing the first track then fails, and every track stays.
TEST(SystemFaults, ResultReplacedInAFolderThatMayNotBeWrittenThenRemovalFails) {
  scratchhome scratch;
  writetrack(scratch.folder() / "a.wav");
  writetrack(scratch.folder() / "b.wav");
  writefile(scratch.result(), "earlier result");
  robustness::givetounprivileged(scratch.home());
  chmod(scratch.folder(), 0555);
  const std::string a = readfile(scratch.folder() / "a.wav");
  robustness::expectfailure(runchild(scratch.home(), {"2", "10", "a.wav", "b.wav"}, unprivileged),
                            {"cannot remove track: " + (scratch.folder() / "a.wav").string(), "Permission denied"});
  EXPECT_EQ(readfile(scratch.result()), tworesult);
  EXPECT_EQ(readfile(scratch.folder() / "a.wav"), a);
  EXPECT_TRUE(fs::exists(scratch.folder() / "b.wav"));
}

// Removal stops at the first track that cannot be removed: those before it are gone, it and the
// rest stay, and the result is complete.
TEST(SystemFaults, RemovalStopsAtTheFirstTrackThatCannotBeRemoved) {
  scratchhome scratch;
  fs::create_directory(scratch.folder() / "locked");
  writetrack(scratch.folder() / "a.wav");
  writetrack(scratch.folder() / "locked" / "b.wav");
  writetrack(scratch.folder() / "c.wav");
  robustness::givetounprivileged(scratch.home());
  chmod(scratch.folder() / "locked", 0555);
  robustness::expectfailure(runchild(scratch.home(), {"3", "10", "a.wav", "locked/b.wav", "c.wav"}, unprivileged),
                            {"cannot remove track: " + (scratch.folder() / "locked/b.wav").string(),
                             "Permission denied"});
  EXPECT_EQ(readfile(scratch.result()),
            "{\"speaker1info\":" + readings(10) + ",\"speaker2info\":" + readings(10) + ",\"speaker3info\":" +
                readings(10) + "}");
  EXPECT_FALSE(fs::exists(scratch.folder() / "a.wav"));
  EXPECT_TRUE(fs::exists(scratch.folder() / "locked" / "b.wav"));
  EXPECT_TRUE(fs::exists(scratch.folder() / "c.wav"));
  chmod(scratch.folder() / "locked", 0755);  // so that an ordinary user's scratch home can go
}

// What the run cannot make happen by itself: a track that vanished after it was measured is
// passed over, and one that turned into a folder stops the removal there.
TEST(SystemFaults, RemovalPassesOverVanishedTracksAndStopsAtAFolder) {
  scratchhome scratch;
  writetrack(scratch.folder() / "a.wav");
  fs::create_directory(scratch.folder() / "folder.wav");
  writetrack(scratch.folder() / "c.wav");
  const std::string JSONpath = scratch.folder().string() + "/";
  try {
    speaker_levels::run::removetracks(JSONpath, 4, {"a.wav", "vanished.wav", "folder.wav", "c.wav"});
    ADD_FAILURE() << "removing a folder in place of a track did not fail";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("cannot remove track: " + JSONpath + "folder.wav: "), std::string::npos)
        << error.what();
  }
  EXPECT_FALSE(fs::exists(scratch.folder() / "a.wav"));
  EXPECT_TRUE(fs::is_directory(scratch.folder() / "folder.wav"));
  EXPECT_TRUE(fs::exists(scratch.folder() / "c.wav"));
}

TEST(SystemFaults, TrackThatMayNotBeReadFailsMeasuring) {
  scratchhome scratch;
  writetrack(scratch.folder() / "a.wav");
  writetrack(scratch.folder() / "b.wav");
  writefile(scratch.result(), "earlier result");
  robustness::givetounprivileged(scratch.home());
  chmod(scratch.folder() / "b.wav", 0);
  const auto before = robustness::snapshot(scratch.folder());
  robustness::expectfailure(runchild(scratch.home(), {"2", "10", "a.wav", "b.wav"}, unprivileged),
                            {"track " + (scratch.folder() / "b.wav").string() + ": cannot open it: Permission denied"});
  EXPECT_EQ(robustness::snapshot(scratch.folder()), before);
}

namespace {

// Three speakers of 10,000 readings each: about 300 KB of result text.
std::vector<std::string> bigrun() { return {"3", "1000", "a.wav", "a.wav", "a.wav"}; }
std::string bigresult() {
  return "{\"speaker1info\":" + readings(10000) + ",\"speaker2info\":" + readings(10000) + ",\"speaker3info\":" +
         readings(10000) + "}";
}

// A small tmpfs, unmounted again at the end.
class smalldisk {
 public:
  explicit smalldisk(const fs::path& where) : where_(where) {
    fs::create_directories(where_);
    mounted_ = ::mount("tmpfs", where_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k,mode=0755") == 0;
    if (!mounted_) why_ = std::strerror(errno);
  }
  ~smalldisk() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  smalldisk(const smalldisk&) = delete;
  smalldisk& operator=(const smalldisk&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  fs::path where_;
  bool mounted_ = false;
  std::string why_;
};

// Fills the disk holding `filler`, then frees `room` bytes of it again.
void fillleaving(const fs::path& filler, off_t room) {
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  const std::string block(4096, 'x');
  off_t size = 0;
  for (;;) {
    const ssize_t written = ::write(fd, block.data(), block.size());
    if (written <= 0) break;
    size += written;
  }
  ASSERT_GT(size, room);
  ASSERT_EQ(::ftruncate(fd, size - room), 0);
  ::close(fd);
}

}  // namespace

// The disk fills up part-way through the result file: the file holds what fitted (a true prefix
// of the complete text), and every track stays.
TEST(SystemFaults, DiskFillsUpWhileTheResultIsWritten) {
  if (!robustness::runningasroot()) GTEST_SKIP() << "mounting a small tmpfs needs root";
  scratchhome scratch;
  const fs::path home = scratch.home() / "disk";
  smalldisk disk(home);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.why();
  const fs::path folder = home / fs::relative(scratch.folder(), scratch.home());
  fs::create_directories(folder);
  // The track lies off the small disk; a link to it takes no room there.
  writetrack(scratch.home() / "a.wav", 10);
  fs::create_symlink(scratch.home() / "a.wav", folder / "a.wav");
  writefile(folder / "decibelarrayFULL.json", "earlier result");
  fillleaving(home / "filler", 16384);
  const std::string track = readfile(scratch.home() / "a.wav");

  robustness::expectfailure(runchild(home, bigrun()),
                            {"cannot write the result file: " + (folder / "decibelarrayFULL.json").string(),
                             "No space left on device"});
  const std::string written = readfile(folder / "decibelarrayFULL.json");
  const std::string complete = bigresult();
  EXPECT_GT(written.size(), 0u);
  EXPECT_LT(written.size(), complete.size());
  EXPECT_EQ(written, complete.substr(0, written.size()));
  EXPECT_TRUE(fs::is_symlink(folder / "a.wav"));
  EXPECT_EQ(readfile(scratch.home() / "a.wav"), track);
}

// The same without root: a result file that leads to /dev/full, where every write fails.
TEST(SystemFaults, ResultWrittenToAFullDevice) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  scratchhome scratch;
  writetrack(scratch.folder() / "a.wav", 10);
  fs::create_symlink("/dev/full", scratch.result());
  const auto before = robustness::snapshot(scratch.folder());
  robustness::expectfailure(runchild(scratch.home(), bigrun()),
                            {"cannot write the result file: " + scratch.result().string(), "No space left on device"});
  EXPECT_EQ(robustness::snapshot(scratch.folder()), before);
}
