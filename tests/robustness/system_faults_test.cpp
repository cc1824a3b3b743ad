// Faults of the system around a run: a working folder or result file that may not be written, a
// folder, FIFO or device where the result file should be, a disk or file-size limit that runs out
// while the result is written, a second run at the same time, a signal while writing, and tracks
// that cannot be read or removed. Each must leave exactly what a failed run at that stage leaves:
// nothing new before the result file is written; the earlier result byte for byte and every track
// if writing fails part-way (an incomplete result only where it is written in place); a complete
// result and the tracks from the failing one on if removing fails.
//
// Permission checks mean nothing to root, and CI runs as root: there the runs drop to the
// account "nobody", which is given the scratch home.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#ifdef __linux__
#include <sys/mount.h>
#endif
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "analysis/audio_source.hpp"
#include "child.hpp"
#include "common/failure.hpp"
#include "run/run.hpp"
#include "test_tracks.hpp"

extern char** environ;

namespace fs = std::filesystem;
using robustness::runchild;
using testing_support::readfile;
using testing_support::scratchhome;
using testing_support::writefile;

namespace {

const robustness::childoptions unprivileged{.unprivileged = true};

// n windows of a one-second track at -18.0618 dBFS, as the result file lists them.
std::string readings(int n) { return testing_support::readinglist("-18.0618", n); }

void writetrack(const fs::path& path, int seconds = 1, std::int16_t sample = 4096) {
  testing_support::writewav16(path, 8000, 1,
                              std::vector<std::int16_t>(static_cast<std::size_t>(8000 * seconds), sample));
}

const std::string tworesult = "{\"speaker1info\":" + readings(10) + ",\"speaker2info\":" + readings(10) + "}";

void chmod(const fs::path& path, mode_t mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path; }

}  // namespace

TEST(SystemFaults, ResultFileThatCannotBeOpenedLeavesEverythingAsItWas) {
  struct row {
    std::string label;
    std::function<void(const scratchhome&)> prepare;  // after the tracks are in place
    std::vector<std::string> needles;                 // besides the result file's path
    int status;  // 73: the file cannot be created there; 77: the one there may not be written
    std::string failure = "cannot open the result file: ";
  };
  const std::vector<row> rows{
      {"working folder may not be written to",
       [](const scratchhome& s) { chmod(s.folder(), 0555); },
       {"Permission denied"},
       73},
      {"earlier result file may not be written to",
       [](const scratchhome& s) {
         writefile(s.result(), "earlier result");
         chmod(s.result(), 0444);
       },
       {"Permission denied"},
       77},
      // Written in place through the link: the file it leads to exists, so it is that file that
      // may not be written.
      {"a link to a result file that may not be written to",
       [](const scratchhome& s) {
         writefile(s.folder() / "kept.json", "earlier result");
         chmod(s.folder() / "kept.json", 0444);
         fs::create_symlink("kept.json", s.result());
       },
       {"Permission denied"},
       77},
      {"a folder stands at the result file's path",
       [](const scratchhome& s) {
         fs::create_directory(s.result());
         writefile(s.result() / "inside", "kept");
       },
       {"Is a directory"},
       73},
      // Opening a FIFO for writing would wait for a reader forever; a device would take the text
      // (or, as /dev/full, fail part-way). Both fail at once, before anything is written.
      {"a FIFO stands at the result file's path",
       [](const scratchhome& s) { ASSERT_EQ(::mkfifo(s.result().c_str(), 0666), 0); },
       {"(a FIFO)"},
       73,
       "the result file's path is not a regular file: "},
      {"the result file is a link to /dev/null",
       [](const scratchhome& s) { fs::create_symlink("/dev/null", s.result()); },
       {"(a character device)"},
       73,
       "the result file's path is not a regular file: "},
      // A link that leads nowhere cannot be written through: the result cannot be made, though
      // nothing the run reads is missing.
      {"the result file is a link into a missing folder",
       [](const scratchhome& s) { fs::create_symlink(s.folder() / "gone" / "result.json", s.result()); },
       {std::strerror(ENOENT)},
       73},
      {"the result file is a link in a loop",
       [](const scratchhome& s) { fs::create_symlink(s.result(), s.result()); },
       {std::strerror(ELOOP)},
       73},
#ifdef __linux__  // macOS has no /dev/full
      {"the result file is a link to /dev/full",
       [](const scratchhome& s) { fs::create_symlink("/dev/full", s.result()); },
       {"(a character device)"},
       73,
       "the result file's path is not a regular file: "},
#endif
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    scratchhome scratch;
    writetrack(scratch.folder() / "a.wav");
    writetrack(scratch.folder() / "b.wav");
    robustness::givetounprivileged(scratch.home());
    r.prepare(scratch);
    const auto before = robustness::snapshot(scratch.folder());
    std::vector<std::string> needles = r.needles;
    needles.push_back(r.failure + scratch.result().string());
    robustness::expectfailure(runchild(scratch.home(), {"2", "10", "a.wav", "b.wav"}, unprivileged), r.status, needles);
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
  robustness::expectfailure(runchild(scratch.home(), {"2", "10", "a.wav", "b.wav"}, unprivileged), 77,
                            {"cannot remove track: " + (scratch.folder() / "a.wav").string(), "Permission denied"});
  EXPECT_EQ(readfile(scratch.result()), tworesult);
  EXPECT_EQ(readfile(scratch.folder() / "a.wav"), a);
  EXPECT_TRUE(fs::exists(scratch.folder() / "b.wav"));
  EXPECT_EQ(robustness::snapshot(scratch.folder()).size(), 3u);
}

// A result file of another account that the run may write through its group: the new file cannot
// be given to that account, but it keeps the group, so the others in it still reach the result.
// The folder's set-group-ID bit would otherwise give the new file the folder's group (root).
TEST(SystemFaults, ReplacedResultKeepsItsGroupWhereItsOwnerCannotBeKept) {
  if (!robustness::runningasroot()) {
    // Only root can hand files to other accounts; CI runs as root, and there it must never pass unchecked.
    SKIP_OR_FAIL_IN_CI("handing files to another account needs root");
  }
  scratchhome scratch;
  writetrack(scratch.folder() / "a.wav");
  robustness::givetounprivileged(scratch.home());
  struct stat given {};
  ASSERT_EQ(::stat(scratch.folder().c_str(), &given), 0);
  writefile(scratch.result(), "earlier result");
  ASSERT_EQ(::chown(scratch.result().c_str(), 0, given.st_gid), 0);
  chmod(scratch.result(), 0660);
  ASSERT_EQ(::chown(scratch.folder().c_str(), given.st_uid, 0), 0);
  chmod(scratch.folder(), 02755);
  const auto run = runchild(scratch.home(), {"1", "10", "a.wav"}, unprivileged);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(readfile(scratch.result()), "{\"speaker1info\":" + readings(10) + "}");
  struct stat replaced {};
  ASSERT_EQ(::stat(scratch.result().c_str(), &replaced), 0);
  EXPECT_EQ(replaced.st_gid, given.st_gid);
  EXPECT_EQ(replaced.st_mode & 07777, 0660u);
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
  robustness::expectfailure(
      runchild(scratch.home(), {"3", "10", "a.wav", "locked/b.wav", "c.wav"}, unprivileged), 77,
      {"cannot remove track: " + (scratch.folder() / "locked/b.wav").string(), "Permission denied"});
  EXPECT_EQ(readfile(scratch.result()), "{\"speaker1info\":" + readings(10) + ",\"speaker2info\":" + readings(10) +
                                            ",\"speaker3info\":" + readings(10) + "}");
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
    const speaker_levels::run::trackplaces places(JSONpath, {"a.wav", "vanished.wav", "folder.wav", "c.wav"}, 4);
    speaker_levels::run::removetracks(places);
    ADD_FAILURE() << "removing a folder in place of a track did not fail";
  } catch (const speaker_levels::failure& error) {
    EXPECT_NE(std::string(error.what()).find("cannot remove track: " + JSONpath + "folder.wav: "), std::string::npos)
        << error.what();
    EXPECT_EQ(error.kind(), speaker_levels::failurekind::permission);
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
  robustness::expectfailure(runchild(scratch.home(), {"2", "10", "a.wav", "b.wav"}, unprivileged), 77,
                            {"track " + (scratch.folder() / "b.wav").string() + ": cannot open it: Permission denied"});
  EXPECT_EQ(robustness::snapshot(scratch.folder()), before);
}

// A read that fails part-way through a track (a disk going bad, say) is explained by its own
// reason, not by what FFmpeg complained of earlier: this track's ID3 tag has a damaged frame,
// which FFmpeg logs as an error and skips while opening the track. The descriptor the track is
// read through is swapped for a folder's after the first samples, so the next read fails.
TEST(SystemFaults, AReadThatFailsPartWayGivesItsOwnReasonOnly) {
  scratchhome scratch;
  const fs::path track = scratch.folder() / "tagged.wav";
  writetrack(track, 30);  // 480 KB of samples: the demuxer reads them in several packets
  std::string wave = readfile(track);
  // ID3v2.3 with one TIT2 frame in UTF-16 whose byte-order mark is neither order.
  const std::string frame = std::string("TIT2") + std::string{0, 0, 0, 5} + std::string{0, 0} +
                            "\x01\x12\x34"
                            "ab";
  const std::string tag = std::string("ID3\x03") + std::string{0, 0, 0, 0, 0, static_cast<char>(frame.size())} + frame;
  wave += "id3 " + std::string{static_cast<char>(tag.size()), 0, 0, 0} + tag + std::string(tag.size() % 2, '\0');
  const auto riff = static_cast<std::uint32_t>(wave.size() - 8);
  for (int i = 0; i < 4; ++i) wave[4 + static_cast<std::size_t>(i)] = static_cast<char>(riff >> (8 * i));
  writefile(track, wave);

  struct stat file {};
  ASSERT_EQ(::stat(track.c_str(), &file), 0);
  const int folder = ::open(scratch.folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  speaker_levels::analysis::setupdecoder();
  bool swapped = false;
  try {
    speaker_levels::analysis::decodetrack(track.string(), [&](const speaker_levels::analysis::samplechunk&) {
      if (swapped) return;
      for (int fd = 0; fd < 1024; ++fd) {
        struct stat open {};
        if (fd != folder && ::fstat(fd, &open) == 0 && open.st_dev == file.st_dev && open.st_ino == file.st_ino) {
          swapped = ::dup2(folder, fd) == fd;
        }
      }
    });
    ADD_FAILURE() << "the track read to its end through a folder";
  } catch (const speaker_levels::failure& error) {
    EXPECT_EQ(std::string(error.what()), "cannot read it: Is a directory");
    // The disk's failure, not the track's bytes: a caller tells the person so.
    EXPECT_EQ(error.kind(), speaker_levels::failurekind::io);
  }
  ::close(folder);
  EXPECT_TRUE(swapped) << "the track's descriptor was not found: the read never failed";
}

namespace {

bool canstrace() { return testing_support::runcommand({"strace", "-o", "/dev/null", "true"}).status == 0; }

// Runs the tool on one track under strace, watching `call` on every descriptor (with its path),
// and with `tampering` (an -e inject=... option) if given. The log goes to `log`.
testing_support::runresult tracedrun(const scratchhome& scratch, const fs::path& log, const std::string& call,
                                     const std::string& track, const std::vector<std::string>& tampering = {}) {
  // LeakSanitizer cannot work under a tracer; the other tests check the run for leaks.
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  std::vector<std::string> command{"env",
                                   "HOME=" + scratch.home().string(),
                                   std::string("ASAN_OPTIONS=") + (sanitizer ? sanitizer : "") + ":detect_leaks=0",
                                   "strace",
                                   "-f",
                                   "-y",
                                   "-o",
                                   log.string(),
                                   "-e",
                                   "trace=" + call};
  command.insert(command.end(), tampering.begin(), tampering.end());
  const auto program = testing_support::builtprogram(SPEAKER_LEVELS_BINARY);
  command.insert(command.end(), program.begin(), program.end());
  command.insert(command.end(), {"1", "10", track});
  return testing_support::runcommand(command);
}

// Which occurrences (from 1) of the call in a strace log were made on the file.
std::vector<int> occurrenceson(const std::string& log, const std::string& call, const std::string& file) {
  std::vector<int> found;
  int count = 0;
  std::size_t at = 0;
  while (at < log.size()) {
    std::size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(at, end - at);
    at = end + 1;
    const std::size_t name = line.find(call + "(");
    if (name == std::string::npos || (name > 0 && line[name - 1] != ' ')) continue;
    ++count;
    if (line.find("<" + file + ">") != std::string::npos) found.push_back(count);
  }
  return found;
}

}  // namespace

// A seek of ours that fails while a track is read (a disk going bad) fails the run as a failed
// read does: the demuxer may take it for the end of the file, and the track would pass as a
// shorter one (an empty list for a WAV on FFmpeg 5.1). Every seek the run makes on each track
// fails in turn; the run must end with 74 and leave everything as it was.
TEST(SystemFaults, ASeekThatFailsFailsTheRun) {
  if (!canstrace()) {
    SKIP_OR_FAIL_IN_CI("strace is missing or may not trace here");
  }
  scratchhome source;
  std::vector<fs::path> tracks{source.home() / "a.wav"};
  writetrack(tracks.back(), 30);
  // Formats whose demuxers may seek: an MP3, and an MP4 written with its index last, which is
  // read from the index first; 20 s at 44.1 kHz, so that neither lies in one read.
  for (const char* name : {"b.mp3", "c.m4a"}) {
    const fs::path made = source.home() / name;
    if (testing_support::ffmpeg({"-f", "lavfi", "-i", "sine=frequency=330:duration=20", made.string()})) {
      tracks.push_back(made);
    } else {
      testing_support::rowmissing(name);
    }
  }
  int failed = 0;
  for (const fs::path& track : tracks) {
    SCOPED_TRACE(track.filename().string());
    scratchhome scratch;
    const fs::path copy = scratch.folder() / track.filename();
    fs::copy_file(track, copy);
    writefile(scratch.result(), "earlier result");
    const fs::path log = scratch.home() / "strace.log";
    const auto plain = tracedrun(scratch, log, "lseek", copy.filename().string());
    ASSERT_EQ(plain.status, 0) << plain.err;
    std::vector<int> seeks = occurrenceson(readfile(log), "lseek", copy.string());
    if (seeks.size() > 10) seeks.resize(10);  // the first few show it; a long track makes many alike
    for (const int k : seeks) {
      SCOPED_TRACE("seek " + std::to_string(k));
      scratchhome run;
      fs::copy_file(track, run.folder() / track.filename());
      writefile(run.result(), "earlier result");
      const auto before = robustness::snapshot(run.folder());
      const auto result = tracedrun(run, run.home() / "strace.log", "lseek", track.filename().string(),
                                    {"-e", "inject=lseek:error=EIO:when=" + std::to_string(k)});
      robustness::expectfailure(result, 74, {std::strerror(EIO)});
      EXPECT_TRUE(robustness::snapshot(run.folder()) == before) << "the folder changed";  // too large to print
      ++failed;
    }
  }
  // The WAV seeks on FFmpeg 5.1, the MP4 on 5.1 and 9.0.2: something must have been tried.
  EXPECT_GT(failed, 0) << "no track was seeked in";
}

namespace {

// Three speakers of 10,000 readings each: about 300 KB of result text.
std::vector<std::string> bigrun() { return {"3", "1000", "a.wav", "a.wav", "a.wav"}; }
std::string bigresult() {
  return "{\"speaker1info\":" + readings(10000) + ",\"speaker2info\":" + readings(10000) +
         ",\"speaker3info\":" + readings(10000) + "}";
}

// A small tmpfs, unmounted again at the end (Linux only).
class smalldisk {
 public:
  // options: the tmpfs's own (its size, its number of files); macOS mounts none.
  explicit smalldisk(const fs::path& where, [[maybe_unused]] const char* options = "size=256k,mode=0755")
      : where_(where) {
    fs::create_directories(where_);
#ifdef __linux__
    mounted_ = ::mount("tmpfs", where_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options) == 0;
    if (!mounted_) why_ = std::strerror(errno);
#else
    why_ = "a small tmpfs is mounted on Linux only";
#endif
  }
  ~smalldisk() {
#ifdef __linux__
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
#endif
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

// The names in a folder, or in a snapshot of one.
std::vector<std::string> names(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path().filename().string());
  std::sort(found.begin(), found.end());
  return found;
}
// A write that fails part-way: the disk fills up (a small tmpfs, root only) or the file grows past
// the run's file-size limit. A result file in a folder that may be written to is replaced only
// by a complete text, so the earlier one stays byte for byte and no new file is left. A result
// path that is a symbolic link is written in place from the new file in the folder: where what
// it leads to lies on the full disk, it holds a true prefix of the text; a file-size limit meets
// the new file first, and what the link leads to stays as it was. Every track stays.
TEST(SystemFaults, WriteThatFailsPartWayKeepsTheEarlierResultUnlessWrittenInPlace) {
  struct row {
    std::string label;
    bool fulldisk;  // else the file-size limit
    bool throughlink;
    std::string reason;
  };
  for (const row& r : {row{"disk fills, result file", true, false, "No space left on device"},
                       row{"disk fills, result is a link", true, true, "No space left on device"},
                       row{"file-size limit, result file", false, false, "File too large"},
                       row{"file-size limit, result is a link", false, true, "File too large"}}) {
    SCOPED_TRACE(r.label);
    scratchhome scratch;
    fs::path home = scratch.home();
    std::optional<smalldisk> disk;
    if (r.fulldisk) {
#ifndef __linux__
      std::cout << "[ SKIPPED  ] " << r.label << ": a small tmpfs is mounted on Linux only\n";
      continue;
#endif
      if (!robustness::runningasroot()) {
        // This row only: CI runs as root, and there it must never pass unchecked.
        testing_support::rowmissing(r.label, "mounting a small tmpfs needs root");
        continue;
      }
      home = scratch.home() / "disk";
      disk.emplace(home);
      if (!disk->mounted()) {
        ADD_FAILURE() << "cannot mount a tmpfs here: " << disk->why();
        continue;
      }
    }
    // Written in place, the full disk is where the link leads; the folder lies off it.
    const fs::path diskhome = home;
    if (r.fulldisk && r.throughlink) home = scratch.home();
    const fs::path folder = home / fs::relative(scratch.folder(), scratch.home());
    fs::create_directories(folder);
    // The track lies off the small disk; a link to it takes no room there.
    writetrack(scratch.home() / "a.wav", 10);
    fs::create_symlink(scratch.home() / "a.wav", folder / "a.wav");
    const fs::path result = folder / "decibelarrayFULL.json";
    const fs::path written = r.throughlink ? diskhome / "elsewhere.json" : result;
    writefile(written, "earlier result");
    if (r.throughlink) fs::create_symlink(written, result);
    if (r.fulldisk) fillleaving(diskhome / "filler", 16384);
    const std::vector<std::string> before = names(folder);
    const std::string track = readfile(scratch.home() / "a.wav");

    robustness::childoptions options;
    if (!r.fulldisk) options.filesizelimit = 16384;
    robustness::expectfailure(runchild(home, bigrun(), options), 74,
                              {"cannot write the result file: " + result.string(), r.reason});
    if (r.throughlink && r.fulldisk) {
      const std::string text = readfile(written);
      const std::string complete = bigresult();
      EXPECT_GT(text.size(), 0u);
      EXPECT_LT(text.size(), complete.size());
      EXPECT_EQ(text, complete.substr(0, text.size()));
      EXPECT_EQ(names(folder), before);
    } else {
      // Compared by hand: a failure prints sizes, not 300 KB of text.
      const std::string text = readfile(written);
      EXPECT_TRUE(text == "earlier result") << text.size() << " bytes: " << text.substr(0, 80);
      EXPECT_EQ(names(folder), before);
    }
    EXPECT_TRUE(fs::is_symlink(folder / "a.wav"));
    EXPECT_EQ(readfile(scratch.home() / "a.wav"), track);
  }
}

// A working folder on a disk that takes no new file, with a result path that is a symbolic link
// leading off it. With every inode taken, the new file cannot be made and the link is not written
// through either: what it leads to stays byte for byte, never cut for a copy of a file that was
// never made. On a read-only disk (a recordings volume mounted read-only, its tracks kept), the
// text is held and written through the link.
TEST(SystemFaults, AWorkingFolderThatTakesNoNewFileIsWrittenThroughALinkOrLeftAsItWas) {
#ifdef __linux__
  if (!robustness::runningasroot()) {
    SKIP_OR_FAIL_IN_CI("mounting a small tmpfs needs root");
  }
  struct row {
    std::string label;
    const char* options;
    bool readonly;  // else every inode taken
    std::vector<std::string> arguments;
    int status;
    std::string text;  // what the link then leads to
  };
  for (const row& r :
       {row{"no inode left", "size=256k,nr_inodes=16,mode=0755", false, {"1", "10", "a.wav"}, 74, "earlier result"},
        row{"read-only",
            "size=256k,mode=0755",
            true,
            {"--keep", "1", "10", "a.wav"},
            0,
            "{\"speaker1info\":" + readings(10) + "}"}}) {
    SCOPED_TRACE(r.label);
    scratchhome scratch;
    smalldisk disk(scratch.folder(), r.options);
    ASSERT_TRUE(disk.mounted()) << "cannot mount a tmpfs here: " << disk.why();
    writetrack(scratch.home() / "a.wav");
    fs::create_symlink(scratch.home() / "a.wav", scratch.folder() / "a.wav");
    const fs::path written = scratch.home() / "elsewhere.json";
    writefile(written, "earlier result");
    fs::create_symlink(written, scratch.result());
    if (r.readonly) {
      ASSERT_EQ(
          ::mount("tmpfs", scratch.folder().c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr),
          0)
          << std::strerror(errno);
    } else {
      for (int i = 0;; ++i) {
        const int fd = ::open((scratch.folder() / ("filler" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT, 0600);
        if (fd < 0) {
          ASSERT_EQ(errno, ENOSPC) << std::strerror(errno);
          break;
        }
        ::close(fd);
      }
    }
    const std::vector<std::string> before = names(scratch.folder());
    const auto result = runchild(scratch.home(), r.arguments);
    if (r.status == 0) {
      EXPECT_EQ(result.status, 0) << result.err;
    } else {
      robustness::expectfailure(
          result, r.status, {"cannot open the result file: " + scratch.result().string(), "No space left on device"});
    }
    EXPECT_EQ(readfile(written), r.text);
    EXPECT_EQ(names(scratch.folder()), before);
    EXPECT_TRUE(fs::is_symlink(scratch.folder() / "a.wav"));
  }
#else
  GTEST_SKIP() << "a small tmpfs is mounted on Linux only";
#endif
}

namespace {

// Three million readings from a ten-second track (most windows are too narrow to hold a sample
// and read -1000): a result text of about 20 MB, made in well under a second, and long enough
// to write that a signal or a second run lands in the middle of it.
std::vector<std::string> hugerun(const std::string& track) { return {"1", "300000", track}; }

// Starts the tool in the background with HOME=home, reading and writing nothing.
pid_t startrun(const fs::path& home, const std::vector<std::string>& arguments) {
  std::vector<std::string> command = testing_support::builtprogram(SPEAKER_LEVELS_BINARY);
  command.insert(command.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : command) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment{"HOME=" + home.string()};
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "HOME=", 5) != 0) environment.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The signals the tests send end the run as they would a run started by hand, even where the
  // tests themselves were started with some of them ignored (a background job ignores SIGINT).
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int signal : {SIGHUP, SIGINT, SIGTERM}) sigaddset(&defaults, signal);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return pid;
}

// The exit status, or 128 + the signal that ended it.
int waitrun(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Hidden entries of the folder (the tool's new files while they are written).
std::vector<fs::path> hiddenfiles(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (entry.path().filename().string().starts_with(".")) found.push_back(entry.path());
  }
  return found;
}

// A moment of a run to act at: its start, or once `bytes` bytes of its text stand in the folder
// (in the result file or in any other file that is not a track), whichever way it writes them.
struct moment {
  std::string label;
  std::optional<std::uintmax_t> bytes;
};
const std::vector<moment> moments{
    {"at the start", std::nullopt},
    {"64 KB into the writing", 64 << 10},
    {"1 MB into the writing", 1 << 20},
    {"10 MB into the writing", 10 << 20},
};

// Waits for the moment; returns false when the run ended first (the act then meets no writing).
bool reach(pid_t pid, const fs::path& folder, const moment& m) {
  if (!m.bytes) return true;
  for (;;) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
      if (entry.path().extension() == ".wav") continue;
      std::error_code gone;
      const auto size = fs::file_size(entry.path(), gone);
      if (!gone && size >= *m.bytes) return true;
    }
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
      return false;
    }
    ::usleep(200);
  }
}

// The complete text of a run, from a run of its own (made once for each run).
const std::string& textofrun(const std::vector<std::string>& arguments, int seconds, std::int16_t sample = 4096) {
  static std::map<std::tuple<std::vector<std::string>, int, std::int16_t>, std::string> made;
  const auto key = std::make_tuple(arguments, seconds, sample);
  if (const auto found = made.find(key); found != made.end()) return found->second;
  scratchhome scratch;
  writetrack(scratch.folder() / arguments.back(), seconds, sample);
  const auto result = runchild(scratch.home(), arguments);
  EXPECT_EQ(result.status, 0) << result.err;
  return made[key] = readfile(scratch.result());
}

}  // namespace

// Two runs in one folder, the second started at several moments of the first: the result is
// one of the two complete texts, whichever was renamed last, never a mix; both runs succeed and
// nothing else is left. A short text written into a long one being written in place would leave
// the long one's tail behind NUL bytes, which is why the first run here writes 60 MB: the second
// needs a while to start. Two long texts written at once each need a new file of their own.
TEST(SystemFaults, TwoRunsAtOnceLeaveOneCompleteText) {
  struct track {
    int seconds;
    std::int16_t sample;
  };
  struct row {
    std::string label;
    std::vector<std::string> first;
    track a;
    std::vector<std::string> second;
    track b;
    moment when;
  };
  const std::vector<std::string> small{"1", "10", "b.wav"};
  for (const row& r : {row{"a short text into a long one", hugerun("a.wav"), {30, 4096}, small, {1, 4096}, moments[1]},
                       row{"a short text into a long one", hugerun("a.wav"), {30, 4096}, small, {1, 4096}, moments[2]},
                       row{"two long texts", hugerun("a.wav"), {10, 4096}, hugerun("b.wav"), {10, 8192}, moments[0]}}) {
    SCOPED_TRACE(r.label + ", the second run started " + r.when.label + " of the first");
    const std::string& firsttext = textofrun(r.first, r.a.seconds, r.a.sample);
    const std::string& secondtext = textofrun(r.second, r.b.seconds, r.b.sample);
    scratchhome scratch;
    writetrack(scratch.folder() / "a.wav", r.a.seconds, r.a.sample);
    writetrack(scratch.folder() / "b.wav", r.b.seconds, r.b.sample);
    writefile(scratch.result(), "earlier result");
    const pid_t one = startrun(scratch.home(), r.first);
    ASSERT_GT(one, 0);
    // A first run that finished before the moment would leave nothing for the second to meet.
    EXPECT_TRUE(reach(one, scratch.folder(), r.when)) << "the first run ended before the second started";
    const pid_t two = startrun(scratch.home(), r.second);
    ASSERT_GT(two, 0);
    EXPECT_EQ(waitrun(two), 0);
    EXPECT_EQ(waitrun(one), 0);
    const std::string text = readfile(scratch.result());
    EXPECT_TRUE(text == firsttext || text == secondtext) << text.size() << " bytes: " << text.substr(0, 80);
    EXPECT_EQ(robustness::snapshot(scratch.folder()).size(), 1u);
  }
}

// A run ended by a signal at several moments of its writing. SIGKILL leaves the earlier text or
// the complete new one at the result's name, never a cut one, and at most one hidden file; the
// tracks stay unless the run got as far as the new text. SIGTERM, SIGINT and SIGHUP leave no
// hidden file at all.
TEST(SystemFaults, SignalWhileWritingLeavesTheEarlierOrTheCompleteNewText) {
  const std::string& complete = textofrun(hugerun("a.wav"), 10);
  const std::string earlier = "{\"speaker1info\":" + readings(10) + "}";
  for (const int signal : {SIGKILL, SIGTERM, SIGINT, SIGHUP}) {
    for (const moment& m : moments) {
      SCOPED_TRACE(std::string(strsignal(signal)) + " " + m.label);
      scratchhome scratch;
      writetrack(scratch.folder() / "a.wav", 10);
      const std::string track = readfile(scratch.folder() / "a.wav");
      writefile(scratch.result(), earlier);
      const pid_t run = startrun(scratch.home(), hugerun("a.wav"));
      ASSERT_GT(run, 0);
      // The signal must meet the run at the moment, not a finished one: the run reached it, and
      // it was the signal that ended the run.
      EXPECT_TRUE(reach(run, scratch.folder(), m)) << "the run ended before the moment";
      ::kill(run, signal);
      EXPECT_EQ(waitrun(run), 128 + signal) << "the run was not ended by the signal";

      const std::string text = readfile(scratch.result());
      EXPECT_TRUE(text == earlier || text == complete) << text.size() << " bytes: " << text.substr(0, 80);
      if (text == earlier) {
        EXPECT_EQ(readfile(scratch.folder() / "a.wav"), track);
      }
      const auto hidden = hiddenfiles(scratch.folder());
      EXPECT_LE(hidden.size(), signal == SIGKILL ? 1u : 0u);
      for (const fs::path& file : hidden) {
        EXPECT_NE(file.filename(), "decibelarrayFULL.json");
        EXPECT_FALSE(file.filename().string().ends_with(".json")) << file;
      }
      auto entries = robustness::snapshot(scratch.folder());
      entries.erase("decibelarrayFULL.json");
      entries.erase("a.wav");
      EXPECT_EQ(entries.size(), hidden.size());
    }
  }
}
