#include "output/result_file.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "failure_kind.hpp"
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
                      row{-0.0001, "-0.0001"}, row{3.1, "3.1"}, row{-123.0004, "-123.0004"}, row{-99.999, "-99.999"},
                      // not a number of ten-thousandths, or too large for the short way
                      row{-1.23456789, "-1.23456789"}, row{0.00005, "0.00005"}, row{123456789.5, "123456789.5"}}) {
    char text[40];
    EXPECT_EQ(std::string(text, slo::formatreading(text, r.reading)), r.text);
  }
}

TEST(ReadingText, AgreesWithTheCLibraryOnManyRoundedLevels) {
  // glibc's printf gives the four decimals of the exact value; without trailing zeros (one kept)
  // that is the shortest text of a rounded reading.
  std::mt19937_64 random(12);
  std::uniform_real_distribution<double> level(-400.0, 40.0);
  std::uniform_int_distribution<int> whole(-2000000, 2000000);
  sla::decibelarray readings;
  std::string list;
  for (int i = 0; i < 100000; ++i) {
    const double reading = i % 2 == 0 ? sla::roundtofour(level(random)) : whole(random) / 10000.0;
    char expected[64];
    std::snprintf(expected, sizeof expected, "%.4f", reading);
    std::string trimmed = expected;
    while (trimmed.back() == '0' && trimmed[trimmed.size() - 2] != '.') trimmed.pop_back();
    char text[40];
    ASSERT_EQ(std::string(text, slo::formatreading(text, reading)), trimmed) << reading;
    readings.push_back(reading);
    list += (i == 0 ? "" : ", ") + trimmed;
  }
  // The whole list, which the result's text hands on in blocks, comes out whole and in order.
  EXPECT_TRUE(slo::resulttext({readings}) == "{\"speaker1info\":[" + list + "]}");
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

namespace {

// What a traced run did to make its result last, in order: "flush new" (the new hidden file
// flushed), "rename" (it renamed over the result), "flush folder" (the working folder flushed).
// Other flushes and renames are listed as they stand, so that none passes unseen.
std::vector<std::string> durabilitysteps(const std::string& log, const std::string& folder) {
  std::vector<std::string> steps;
  std::size_t begin = 0;
  while (begin < log.size()) {
    std::size_t end = log.find('\n', begin);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(begin, end - begin);
    begin = end + 1;
    const bool flush = line.find("fsync(") != std::string::npos || line.find("fdatasync(") != std::string::npos;
    const bool rename = line.find("rename") != std::string::npos;
    if (!flush && !rename) continue;  // strace's own lines (exit status)
    const bool succeeded = line.ends_with(" = 0");
    if (flush && succeeded && line.find(".part>)") != std::string::npos) {
      steps.emplace_back("flush new");
    } else if (flush && succeeded && line.find("<" + folder + ">)") != std::string::npos) {
      steps.emplace_back("flush folder");
    } else if (rename && succeeded && line.find(".part\", ") != std::string::npos &&
               line.find("/decibelarrayFULL.json\")") != std::string::npos) {
      steps.emplace_back("rename");
    } else {
      steps.push_back(line);
    }
  }
  return steps;
}

}  // namespace

namespace {

// Runs the tool on one track a.wav in the scratch home under strace, which logs the calls
// `tracing` names (with the paths of their descriptors) to `log`; `tampering` adds strace's
// options to make some of them fail. The tool goes through the build's emulator, if any.
testing_support::runresult tracedrun(const testing_support::scratchhome& scratch, const std::filesystem::path& log,
                                     const std::string& tracing, const std::vector<std::string>& tampering = {}) {
  // LeakSanitizer cannot work under a tracer; the other tests check the run for leaks.
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  const std::string noleakcheck = std::string("ASAN_OPTIONS=") + (sanitizer ? sanitizer : "") + ":detect_leaks=0";
  std::vector<std::string> command{"env",       "HOME=" + scratch.home().string(),
                                   noleakcheck, "strace",
                                   "-f",        "-y",
                                   "-o",        log.string(),
                                   "-e",        "trace=" + tracing};
  command.insert(command.end(), tampering.begin(), tampering.end());
  const auto program = testing_support::builtprogram(SPEAKER_LEVELS_BINARY);
  command.insert(command.end(), program.begin(), program.end());
  command.insert(command.end(), {"1", "10", "a.wav"});
  return testing_support::runcommand(command);
}

bool canstrace() { return testing_support::runcommand({"strace", "-o", "/dev/null", "true"}).status == 0; }

const std::string atrackresult = "{\"speaker1info\":" + testing_support::readinglist("-18.0618", 10) + "}";

}  // namespace

// Seen from outside, by the system calls of a real run: the new file is on the disk before it
// takes the result's name (else a power cut could leave an empty result where a complete one
// stood), and the rename is on the disk before the run ends.
TEST(ResultFile, TheNewFileIsFlushedBeforeTheRenameAndTheFolderAfter) {
  if (!canstrace()) {
    SKIP_OR_FAIL_IN_CI("strace is missing or may not trace here");
  }
  testing_support::scratchhome scratch;
  testing_support::writewav16(scratch.folder() / "a.wav", 8000, 1, std::vector<std::int16_t>(8000, 4096));
  testing_support::writefile(scratch.result(), "earlier result");
  const auto log = scratch.home() / "strace.log";
  const auto run = tracedrun(scratch, log, "fsync,fdatasync,rename,renameat,renameat2");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(testing_support::readfile(scratch.result()), atrackresult);
  EXPECT_EQ(durabilitysteps(testing_support::readfile(log), scratch.folder().string()),
            (std::vector<std::string>{"flush new", "rename", "flush folder"}))
      << testing_support::readfile(log);
}

namespace {

// The exit status of a run whose result could not be flushed to the disk.
constexpr int failedflushstatus = 74;

}  // namespace

// A failed flush fails the run, and the tracks stay for another run: until the flushes are done
// the result may not survive a power cut. When the new file's flush fails, the earlier result
// stays byte for byte and the new file goes; when the folder's flush after the rename fails, the
// new result already stands at its name, complete, but the caller must not take it as lasting.
TEST(ResultFile, AFailedFlushFailsTheRunAndKeepsTheTracks) {
  if (!canstrace()) {
    SKIP_OR_FAIL_IN_CI("strace is missing or may not trace here");
  }
  const struct {
    const char* label;
    const char* failing;  // which fsync of the run fails
    bool folder;          // the folder's (else the new file's)
  } rows[] = {{"the new file's flush", "1", false}, {"the folder's flush", "2", true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    testing_support::scratchhome scratch;
    testing_support::writewav16(scratch.folder() / "a.wav", 8000, 1, std::vector<std::int16_t>(8000, 4096));
    testing_support::writefile(scratch.result(), "earlier result");
    const auto log = scratch.home() / "strace.log";
    const auto run = tracedrun(scratch, log, "fsync", {"-e", std::string("inject=fsync:error=EIO:when=") + r.failing});
    const std::string trace = testing_support::readfile(log);
    // The flush meant failed, and no other (its descriptor's path as strace -y shows it).
    // (Appended, not joined with +: GCC 12 warns falsely of overlapping copies in the latter.)
    const std::string failedon = r.folder ? std::string("<").append(scratch.folder().string()).append(">)") : ".part>)";
    std::size_t injected = 0;
    for (std::size_t at = trace.find("(INJECTED)"); at != std::string::npos; at = trace.find("(INJECTED)", at + 1)) {
      ++injected;
      const std::size_t linestart = trace.rfind('\n', at) + 1;  // npos + 1 is 0: the first line
      EXPECT_NE(trace.substr(linestart, at - linestart).find(failedon), std::string::npos) << trace;
    }
    EXPECT_EQ(injected, 1u) << trace;
    EXPECT_EQ(run.status, failedflushstatus);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "speaker-levels: error: cannot write the result file: " + scratch.result().string() + ": " +
                           std::strerror(EIO) + "\n");  // the C library's own wording
    EXPECT_EQ(testing_support::readfile(scratch.result()), r.folder ? atrackresult : "earlier result");
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(scratch.folder()))
      left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"a.wav", "decibelarrayFULL.json"}));
  }
}

TEST(ResultFile, FailsWithTheReasonWhenItCannotBeOpened) {
  testing_support::scratchhome scratch;
  std::filesystem::create_directory(scratch.result());
  try {
    slo::writeresultfile(scratch.folder().string() + "/", {});
    FAIL() << "a folder at the result file's path was written over";
  } catch (const speaker_levels::failure& error) {
    EXPECT_NE(std::string(error.what()).find("decibelarrayFULL.json: Is a directory"), std::string::npos)
        << error.what();
    EXPECT_EQ(error.kind(), speaker_levels::failurekind::cantcreate);
  }
  EXPECT_EQ(testing_support::failurekindof([&] { slo::writeresultfile(scratch.folder().string() + "/missing/", {}); }),
            speaker_levels::failurekind::noinput);
}

// A run killed while writing leaves its hidden file; the next run that writes the result removes
// it, as it is locked by no one, whatever process id its name holds: one that names no process,
// PID 1 (a run in a container, which exists in every namespace), a live process (an id since
// reused). Nothing else goes: a file a live run holds locked, a name that is not exactly one of
// ours, or something other than a regular file all stay.
TEST(ResultFile, RemovesTheHiddenFilesNoRunHoldsLocked) {
  namespace fs = std::filesystem;
  const pid_t dead = ::fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);  // reaped: the id names no process now
  const pid_t live = ::fork();
  ASSERT_GE(live, 0);
  if (live == 0) {
    ::pause();
    ::_exit(0);
  }
  // Ended on every way out of the test, a failed assertion's included, so none is left waiting.
  struct reaped {
    pid_t pid;
    ~reaped() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } livechild{live};
  const std::string d = std::to_string(dead);
  const std::string l = std::to_string(live);
  const std::string random = "0123456789abcdef";
  testing_support::scratchhome scratch;
  const auto put = [&](const std::string& name) { testing_support::writefile(scratch.folder() / name, "x"); };
  const std::vector<std::string> stale{".decibelarrayFULL.json." + d + "." + random + ".part",
                                       ".decibelarrayFULL.json.1." + random + ".part",
                                       ".decibelarrayFULL.json." + l + "." + random + ".part"};
  const std::vector<std::string> kept{
      ".decibelarrayFULL.json." + d + "." + random + ".part.bak",
      ".decibelarrayFULL.json." + d + "." + random + ".parts",
      ".decibelarrayFULL.json." + d + ".0123456789ABCDEF.part",   // not as we write it
      ".decibelarrayFULL.json." + d + ".0123456789abcde.part",    // fifteen digits
      ".decibelarrayFULL.json." + d + ".0123456789abcdef0.part",  // seventeen
      ".decibelarrayFULL.json.0" + d + "." + random + ".part",    // a leading zero
      ".decibelarrayFULL.json.+" + d + "." + random + ".part",
      ".decibelarrayFULL.json." + d + "x." + random + ".part",
      ".decibelarrayFULL.json.." + random + ".part",          // no process id
      "decibelarrayFULL.json." + d + "." + random + ".part",  // not hidden
      ".decibelarrayFULL.jsonx" + d + "." + random + ".part",
      ".other.json." + d + "." + random + ".part",
      ".decibelarrayFULL.json.99999999999999999999." + random + ".part",  // beyond any process id
  };
  for (const auto& name : stale) put(name);
  for (const auto& name : kept) put(name);
  // A live run, here or in another process namespace (a container beside the host), whatever id
  // it carries: its lock on the file keeps it.
  const std::string lockedelsewhere = ".decibelarrayFULL.json." + d + ".aaaaaaaaaaaaaaaa.part";
  put(lockedelsewhere);
  const int lockholder = ::open((scratch.folder() / lockedelsewhere).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lockholder, 0);
  ASSERT_EQ(::flock(lockholder, LOCK_EX | LOCK_NB), 0);
  // A folder and a link of a dead run's name are not files a run leaves.
  const std::string folder = ".decibelarrayFULL.json." + d + ".fedcba9876543210.part";
  const std::string link = ".decibelarrayFULL.json." + d + ".00000000ffffffff.part";
  fs::create_directory(scratch.folder() / folder);
  put("link-target");
  fs::create_symlink(scratch.folder() / "link-target", scratch.folder() / link);

  slo::writeresultfile(scratch.folder().string() + "/", {{-1.5}});
  ::close(lockholder);

  std::vector<std::string> expected = kept;
  expected.insert(expected.end(), {folder, link, "link-target", lockedelsewhere, "decibelarrayFULL.json"});
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(scratch.folder())) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, expected);
  EXPECT_EQ(testing_support::readfile(scratch.result()), "{\"speaker1info\":[-1.5]}");
}

TEST(ResultFile, TheProcessOfAHiddenFileIsReadFromItsExactName) {
  EXPECT_EQ(slo::leftoverprocess(".decibelarrayFULL.json.4242.0123456789abcdef.part"), 4242);
  EXPECT_EQ(slo::leftoverprocess(".decibelarrayFULL.json.1.ffffffffffffffff.part"), 1);
  for (const char* name :
       {".decibelarrayFULL.json.0.0123456789abcdef.part", ".decibelarrayFULL.json.-1.0123456789abcdef.part",
        ".decibelarrayFULL.json.4242.0123456789abcdef.part.part", ".decibelarrayFULL.json.4242.part",
        ".decibelarrayFULL.json.4242.0123456789abcdeg.part", "", "."}) {
    EXPECT_EQ(slo::leftoverprocess(name), std::nullopt) << name;
  }
}

// A leftover that took the bits of a write-only (0200) result it was to replace cannot be opened
// for reading, even by its owner; it must still be locked and removed. Run as an ordinary account:
// root opens any file.
TEST(ResultFile, RemovesALeftoverItsOwnerMayNotRead) {
  namespace fs = std::filesystem;
  testing_support::scratchhome scratch;
  const std::string leftover = ".decibelarrayFULL.json.1.0123456789abcdef.part";
  testing_support::writefile(scratch.folder() / leftover, "x");
  fs::permissions(scratch.folder() / leftover, fs::perms(0200));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0) {
      // "nobody", as the robustness tests' unprivileged runs; the scratch home becomes its own.
      constexpr uid_t nobody = 65534;
      for (const auto& entry : fs::recursive_directory_iterator(scratch.home())) {
        if (::lchown(entry.path().c_str(), nobody, nobody) != 0) std::_Exit(3);
      }
      if (::chown(scratch.home().c_str(), nobody, nobody) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) {
        std::_Exit(3);
      }
    }
    try {
      slo::writeresultfile(scratch.folder().string() + "/", {{-1.5}});
    } catch (...) {
      std::_Exit(2);
    }
    std::_Exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "3: could not become an ordinary account, 2: the result was not written";
  EXPECT_FALSE(fs::exists(scratch.folder() / leftover));
  EXPECT_EQ(testing_support::readfile(scratch.result()), "{\"speaker1info\":[-1.5]}");
}
