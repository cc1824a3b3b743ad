#include "run/progress.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>

#include "run/progress_descriptor.hpp"

namespace slr = speaker_levels::run;

TEST(ProgressLine, RedrawsOnlyWhenThePercentageChangesAndClearsItself) {
  std::ostringstream out;
  {
    slr::progressline line(out, true);
    line.show(1, 2, "a.wav", 0.421);
    line.show(1, 2, "a.wav", 0.4299);  // still 42%: nothing new
    line.show(2, 2, std::string(60, 'n') + ".m4a", 1.5);
  }
  EXPECT_EQ(out.str(),
            "\r\x1b[Kspeaker 1/2 a.wav: 42%"
            "\r\x1b[Kspeaker 2/2 ..." +
                std::string(33, 'n') +
                ".m4a: 100%"
                "\r\x1b[K");
}

TEST(ProgressLine, SaysNothingWhenNotATerminal) {
  std::ostringstream out;
  {
    slr::progressline line(out, false);
    line.show(1, 1, "a.wav", 0.5);
  }
  EXPECT_EQ(out.str(), "");
}

// A name holds whatever bytes the caller gave it; none reaches the terminal raw, so a name cannot
// move the cursor, clear the screen or break the line. Long names are cut after escaping.
TEST(ProgressLine, ShowsTheNameEscaped) {
  std::ostringstream out;
  {
    slr::progressline line(out, true);
    line.show(1, 2, "a\x1b[2J\r\n\x7f.wav", 0.5);
    line.show(2, 2, std::string(20, '\x01') + "x.wav", 0.5);  // 85 characters once escaped
  }
  std::string cut = "...";
  for (int i = 0; i < 8; ++i) cut += "\\x01";
  EXPECT_EQ(out.str(),
            "\r\x1b[Kspeaker 1/2 a\\x1b[2J\\x0d\\n\\x7f.wav: 50%\r\x1b[Kspeaker 2/2 " + cut + "x.wav: 50%\r\x1b[K");
}

// The variable names a descriptor only as a whole non-negative decimal number; anything else
// names none, and the run goes without progress.
TEST(ProgressDescriptor, TheVariableIsReadStrictly) {
  struct row {
    const char* value;
    std::optional<int> fd;
  };
  for (const row& r :
       {row{"3", 3}, row{"0", 0}, row{"007", 7}, row{"2147483647", 2147483647}, row{nullptr, {}}, row{"", {}},
        row{" 3", {}}, row{"3 ", {}}, row{"+3", {}}, row{"-1", {}}, row{"3a", {}}, row{"0x3", {}}, row{"3.0", {}},
        row{"2147483648", {}}, row{"99999999999999999999", {}}, row{"\xd9\xa3", {}}}) {
    EXPECT_EQ(slr::progressdescriptornamed(r.value), r.fd) << (r.value ? r.value : "unset");
  }
}

namespace {

// A pipe whose ends close with the test.
struct pipeends {
  int read = -1;
  int write = -1;
  pipeends() {
    int ends[2];
    if (::pipe(ends) == 0) {
      read = ends[0];
      write = ends[1];
    }
  }
  ~pipeends() {
    closeread();
    if (write >= 0) ::close(write);
  }
  void closeread() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  // What has arrived so far, without waiting for more.
  std::string arrived() const {
    std::string text;
    const int flags = ::fcntl(read, F_GETFL);
    ::fcntl(read, F_SETFL, flags | O_NONBLOCK);
    char buffer[4096];
    for (ssize_t got; (got = ::read(read, buffer, sizeof buffer)) > 0;)
      text.append(buffer, static_cast<std::size_t>(got));
    ::fcntl(read, F_SETFL, flags);
    return text;
  }
};

// A clock the test moves by hand.
struct handclock {
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  slr::progressdescriptor::clock reader() {
    return [this] { return now; };
  }
};

}  // namespace

// Each track's lines start at 0 and end at exactly 1; in between at most one line every 100 ms,
// four decimals cut (never rounded up to 1), never falling back. Every line is one JSON object
// whose name holds what was given, with U+FFFD for each byte that is not UTF-8.
TEST(ProgressDescriptor, WritesATracksLinesFromZeroToExactlyOneAtMostTenASecond) {
  pipeends pipe;
  ASSERT_GE(pipe.write, 0);
  handclock clock;
  using std::chrono::milliseconds;
  {
    slr::progressdescriptor progress(pipe.write, clock.reader());
    ASSERT_TRUE(progress.active());
    const std::string name = "a\"b\\\n\xff\xc3\xa9.wav";
    progress.track(1, 2, name, 0, true);
    clock.now += milliseconds(99);
    progress.track(1, 2, name, 0.3, false);  // too soon after the first line
    clock.now += milliseconds(1);
    progress.track(1, 2, name, 0.42137, false);
    clock.now += milliseconds(150);
    progress.track(1, 2, name, 0.4, false);  // a seek back: lower than the line before
    clock.now += milliseconds(100);
    progress.track(1, 2, name, 1, false);  // the whole file read, the last samples still decoding
    clock.now += milliseconds(1);
    progress.track(1, 2, name, 1, true);  // the end, however soon
    // The next track starts again from 0: its lines in between are compared with its own.
    progress.track(2, 2, "b.wav", 0, true);
    clock.now += milliseconds(100);
    progress.track(2, 2, "b.wav", 0.25, false);
    clock.now += milliseconds(100);
    progress.track(2, 2, "b.wav", 0.5, false);
    progress.track(2, 2, "b.wav", 1, true);
    progress.done(2, 60, 1);
  }
  const std::string escaped = R"(a\"b\\\n)"
                              "\xef\xbf\xbd\xc3\xa9.wav";
  EXPECT_EQ(pipe.arrived(), "{\"speaker\":1,\"speakers\":2,\"track\":\"" + escaped + "\",\"fraction\":0.0}\n" +
                                "{\"speaker\":1,\"speakers\":2,\"track\":\"" + escaped + "\",\"fraction\":0.4213}\n" +
                                "{\"speaker\":1,\"speakers\":2,\"track\":\"" + escaped + "\",\"fraction\":0.9999}\n" +
                                "{\"speaker\":1,\"speakers\":2,\"track\":\"" + escaped + "\",\"fraction\":1.0}\n" +
                                "{\"speaker\":2,\"speakers\":2,\"track\":\"b.wav\",\"fraction\":0.0}\n"
                                "{\"speaker\":2,\"speakers\":2,\"track\":\"b.wav\",\"fraction\":0.25}\n"
                                "{\"speaker\":2,\"speakers\":2,\"track\":\"b.wav\",\"fraction\":0.5}\n"
                                "{\"speaker\":2,\"speakers\":2,\"track\":\"b.wav\",\"fraction\":1.0}\n"
                                "{\"done\":true,\"speakers\":2,\"readings\":60,\"removed\":1}\n");
}

// A descriptor that cannot take the lines gives no progress, and never a failure: not open, open
// only for reading, a reader gone (SIGPIPE would end this test's own process), a pipe that no one
// reads and that is full.
TEST(ProgressDescriptor, ADescriptorThatCannotTakeTheLinesIsGivenUp) {
  {
    pipeends pipe;
    slr::progressdescriptor readonly(pipe.read);
    EXPECT_FALSE(readonly.active());
    const int unused = ::dup(pipe.write);
    ::close(unused);
    slr::progressdescriptor closed(unused);
    EXPECT_FALSE(closed.active());
    closed.track(1, 1, "a.wav", 0, true);
  }
  {
    // SIGPIPE is ignored while progress is written (a reader can go between the check for room
    // and the write), and what it was is restored afterwards.
    const auto disposition = [] {
      struct sigaction now {};
      sigaction(SIGPIPE, nullptr, &now);
      return now.sa_handler;
    };
    const auto before = std::signal(SIGPIPE, SIG_DFL);
    {
      pipeends pipe;
      slr::progressdescriptor progress(pipe.write);
      EXPECT_EQ(disposition(), SIG_IGN);
      pipe.closeread();
      progress.track(1, 1, "a.wav", 0, true);
      EXPECT_FALSE(progress.active());
    }
    EXPECT_EQ(disposition(), SIG_DFL);
    std::signal(SIGPIPE, before);
  }
  // The full pipe runs in a child process with a deadline of its own: a write that waited for room
  // would otherwise hang the test until CTest's timeout. Its exit status says what went wrong:
  // 1 a line in the middle skipped by giving up, 2 progress not given up, SIGALRM a write that
  // waited.
  EXPECT_EXIT(
      {
        ::alarm(5);
        pipeends pipe;
        const int flags = ::fcntl(pipe.write, F_GETFL);
        ::fcntl(pipe.write, F_SETFL, flags | O_NONBLOCK);
        while (::write(pipe.write, "xxxxxxxxxxxxxxxx", 16) > 0) {
        }
        ::fcntl(pipe.write, F_SETFL, flags);  // the caller's descriptor as it was: blocking
        handclock clock;
        slr::progressdescriptor progress(pipe.write, clock.reader());
        clock.now += std::chrono::seconds(1);
        progress.track(1, 1, "a.wav", 0.5, false);  // skipped at once
        if (!progress.active()) std::_Exit(1);
        progress.track(1, 1, "a.wav", 1, true);  // waits a second for room, then gives up
        std::_Exit(progress.active() ? 2 : 0);
      },
      testing::ExitedWithCode(0), "");
  // Room for part of a line: poll() reports room (on Linux a free page of the pipe's), and a
  // write of the whole 6 KB line (a long name, or one that escaping makes long) would take that
  // room and then wait for the rest for ever. Exit status 2: progress not given up; SIGALRM: the
  // write waited.
  EXPECT_EXIT(
      {
        ::alarm(5);
        pipeends pipe;
        const int flags = ::fcntl(pipe.write, F_GETFL);
        ::fcntl(pipe.write, F_SETFL, flags | O_NONBLOCK);
        const std::string page(4096, 'x');
        while (::write(pipe.write, page.data(), page.size()) > 0) {
        }
        ::fcntl(pipe.write, F_SETFL, flags);
        char taken[4096];
        if (::read(pipe.read, taken, sizeof taken) != sizeof taken) std::_Exit(3);
        slr::progressdescriptor progress(pipe.write);
        progress.track(1, 1, std::string(6000, 'n') + ".wav", 0, true);
        std::_Exit(progress.active() ? 2 : 0);
      },
      testing::ExitedWithCode(0), "");
  // The same room for a line in the middle of a track, which may be skipped while the pipe is full,
  // but not once begun: its first piece went, and a skipped rest would leave the reader half a line
  // with the next line run into it. Its rest waits as a track's last line does, then progress is
  // given up, the half line last and without a line break. Exit status 2: progress went on.
  EXPECT_EXIT(
      {
        ::alarm(5);
        pipeends pipe;
        const int flags = ::fcntl(pipe.write, F_GETFL);
        ::fcntl(pipe.write, F_SETFL, flags | O_NONBLOCK);
        const std::string page(4096, 'x');
        while (::write(pipe.write, page.data(), page.size()) > 0) {
        }
        ::fcntl(pipe.write, F_SETFL, flags);
        char taken[4096];
        if (::read(pipe.read, taken, sizeof taken) != sizeof taken) std::_Exit(3);
        slr::progressdescriptor progress(pipe.write);
        progress.track(1, 1, std::string(6000, 'n') + ".wav", 0.5, false);
        if (progress.active()) std::_Exit(2);
        std::string rest = pipe.arrived();
        rest.erase(0, rest.find_first_not_of('x'));
        std::_Exit(rest.starts_with("{\"speaker\":1,") && rest.find('\n') == std::string::npos ? 0 : 4);
      },
      testing::ExitedWithCode(0), "");
}
