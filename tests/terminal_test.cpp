// What a person running the tool by hand sees: the built executable is run with its standard
// error on a pseudo-terminal (in raw mode, so the bytes arrive as written) and its standard output
// on a pipe. A calling program's view (standard error not a terminal) is checked in
// end_to_end_test.cpp, where every successful run must leave both streams empty.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#ifdef __APPLE__
#include <util.h>
#else
#include <pty.h>
#endif

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "test_tracks.hpp"

extern char** environ;

namespace fs = std::filesystem;
using testing_support::scratchhome;

namespace {

struct terminalrun {
  int status = -1;
  std::string out;       // standard output, a pipe
  std::string terminal;  // what reached the terminal on standard error
};

std::string readall(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      text.append(buffer, static_cast<std::size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      return text;  // end of the pipe, or EIO once the terminal's last writer has gone
    }
  }
}

terminalrun runatterminal(const fs::path& home, const std::vector<std::string>& arguments) {
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    ADD_FAILURE() << "cannot open a pseudo-terminal";
    return {};
  }
  termios mode{};
  ::tcgetattr(slave, &mode);
  ::cfmakeraw(&mode);
  ::tcsetattr(slave, TCSANOW, &mode);
  int out[2];
  if (::pipe(out) != 0) {
    ADD_FAILURE() << "cannot make a pipe";
    return {};
  }

  std::vector<std::string> command{"env", "HOME=" + home.string()};
  const auto program = testing_support::builtprogram(SPEAKER_LEVELS_BINARY);
  command.insert(command.end(), program.begin(), program.end());
  command.insert(command.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& argument : command) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, slave, 2);
  posix_spawn_file_actions_addclose(&actions, master);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(slave);
  ::close(out[1]);

  terminalrun result;
  if (rc == 0) {
    result.terminal = readall(master);
    result.out = readall(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  } else {
    ADD_FAILURE() << "cannot start " << SPEAKER_LEVELS_BINARY;
  }
  ::close(master);
  ::close(out[0]);
  return result;
}

}  // namespace

// Numbers that are likely typos still do what they say, but the person is told; every run ends
// with one line saying what was written where. The progress line is gone before either appears.
TEST(Terminal, WarnsOfLikelyTyposAndSumsUpTheRun) {
  struct row {
    std::vector<std::string> arguments;
    std::string warning;  // the first line, or "" for none
    std::string summary;  // the last line, before the result path
    bool trackremoved;
  };
  for (const row& r : {
           row{{"1", "10", "a.wav"}, "", "1 speaker, 30 readings", true},
           row{{"2", "3", "a.wav", "a.wav"}, "", "2 speakers, 18 readings", true},
           row{{"0", "10", "a.wav"},
               "speaker-levels: warning: a speaker count of 0 writes an empty result ({}) and removes no track",
               "0 speakers, 0 readings",
               false},
           row{{"-4", "10"},
               "speaker-levels: warning: a speaker count of -4 writes an empty result ({}) and removes no track",
               "0 speakers, 0 readings",
               false},
           row{{"1", "0", "a.wav"},
               "speaker-levels: warning: 0 windows per second leave every speaker's list empty; the tracks are "
               "still read and removed",
               "1 speaker, 0 readings",
               true},
           row{{"--keep", "1", "0", "a.wav"},
               "speaker-levels: warning: 0 windows per second leave every speaker's list empty; the tracks are "
               "still read",
               "1 speaker, 0 readings",
               false},
       }) {
    const std::string label = r.arguments[0] + " " + r.arguments[1];
    scratchhome scratch;
    // 3 s of a quarter of full scale.
    testing_support::writewav16(scratch.folder() / "a.wav", 48000, 1, std::vector<std::int16_t>(144000, 8192));
    const auto result = runatterminal(scratch.home(), r.arguments);
    EXPECT_EQ(result.status, 0) << label << ": " << result.terminal;
    EXPECT_EQ(result.out, "") << label;
    if (r.warning.empty()) {
      EXPECT_EQ(result.terminal.find("warning"), std::string::npos) << label << ": " << result.terminal;
    } else {
      EXPECT_TRUE(result.terminal.starts_with(r.warning + "\n")) << label << ": " << result.terminal;
    }
    const std::string summary = "speaker-levels: " + r.summary + " written to " + scratch.result().string() + "\n";
    EXPECT_TRUE(result.terminal.ends_with(summary)) << label << ": " << result.terminal;
    // Whatever progress was shown was cleared before the summary.
    const std::string beforesummary = result.terminal.substr(0, result.terminal.size() - summary.size());
    EXPECT_TRUE(beforesummary.empty() || beforesummary.ends_with("\n") || beforesummary.ends_with("\r\x1b[K"))
        << label << ": " << result.terminal;
    EXPECT_EQ(fs::exists(scratch.folder() / "a.wav"), !r.trackremoved) << label;
    EXPECT_TRUE(fs::exists(scratch.result())) << label;
  }
}

// A failed run at a terminal ends on its error line alone: the progress line is cleared first,
// and no summary claims a result.
TEST(Terminal, AFailedRunEndsOnItsErrorLine) {
  scratchhome scratch;
  const auto result = runatterminal(scratch.home(), {"1", "10", "missing.wav"});
  EXPECT_EQ(result.status, 66);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.terminal, "\r\x1b[Kspeaker 1/1 missing.wav: 0%\r\x1b[Kspeaker-levels: error: track " +
                                 (scratch.folder() / "missing.wav").string() +
                                 ": cannot open it: No such file or directory\n");
}

// The progress line shows which speaker's track is read and how far, and is cleared before the
// closing line; it changes nothing of the run.
TEST(Terminal, ShowsProgressAndClearsIt) {
  scratchhome scratch;
  // 2.6 s at 48 kHz: three seconds of windows, the last four past the end.
  testing_support::writewav16(scratch.folder() / "a.wav", 48000, 1, std::vector<std::int16_t>(124800, 8192));
  const auto result = runatterminal(scratch.home(), {"1", "10", "a.wav"});
  EXPECT_EQ(result.status, 0) << result.terminal;
  EXPECT_EQ(result.out, "");
  const std::string last = "\r\x1b[Kspeaker 1/1 a.wav: 100%";
  const std::size_t done = result.terminal.find(last);
  ASSERT_NE(done, std::string::npos) << result.terminal;
  EXPECT_EQ(result.terminal.substr(done + last.size()),
            "\r\x1b[Kspeaker-levels: 1 speaker, 30 readings written to " + scratch.result().string() + "\n");
  const std::string readings = testing_support::readinglist("-12.0412", 26);
  EXPECT_EQ(testing_support::readfile(scratch.result()),
            "{\"speaker1info\":" + readings.substr(0, readings.size() - 1) + ", -1000, -1000, -1000, -1000]}");
  EXPECT_FALSE(fs::exists(scratch.folder() / "a.wav"));
}

// Names and the home directory may hold any byte; what the terminal is shown of them is escaped
// as an error line is, so that a name cannot clear the screen, set the window's title or move the
// cursor. The only control bytes left are the tool's own: \r and erase-line of the progress
// line, and the line ends.
TEST(Terminal, NamesReachTheTerminalEscaped) {
  scratchhome scratch;
  // ESC ] sets the title; CSI, as ESC [ or as the one character U+009B, clears the screen. The
  // accented letter is no control and stays as it is. Short enough to be shown whole once escaped.
  const std::string name =
      "\x1b]0;\x07\r\x1b[2J\xc2\x9b"
      "2J\xc3\xa9.wav";
  const std::string escapedname = "\\x1b]0;\\x07\\x0d\\x1b[2J\\xc2\\x9b2J\xc3\xa9.wav";
  testing_support::writewav16(scratch.folder() / name, 8000, 1, std::vector<std::int16_t>(8000, 4096));
  // The home through a link whose name holds control bytes: the summary line's path has them.
  const fs::path home = scratch.home().string() + "-\x1b[31m\x7f";
  fs::create_directory_symlink(scratch.home(), home);
  const auto result = runatterminal(home, {"1", "10", name});
  fs::remove(home);
  EXPECT_EQ(result.status, 0) << result.terminal;
  EXPECT_NE(result.terminal.find("\r\x1b[Kspeaker 1/1 " + escapedname + ": 100%"), std::string::npos)
      << result.terminal;
  EXPECT_TRUE(result.terminal.ends_with(" written to " + scratch.home().string() + "-\\x1b[31m\\x7f" +
                                        "/Library/Application Support/Kelmora Extension/TEMPFILES/" +
                                        "decibelarrayFULL.json\n"))
      << result.terminal;
  std::string rest = result.terminal;
  for (const std::string own : {"\r\x1b[K", "\n"}) {
    for (std::size_t at = rest.find(own); at != std::string::npos; at = rest.find(own, at)) rest.erase(at, own.size());
  }
  for (const char c : rest) {
    EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
        << "a raw control byte reached the terminal: " << rest;
  }
  EXPECT_EQ(rest.find("\xc2\x9b"), std::string::npos) << "a raw C1 control reached the terminal: " << rest;
  EXPECT_FALSE(fs::exists(scratch.folder() / name));
}
