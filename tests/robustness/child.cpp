/*
 * Runs the speaker-levels executable as a child process under optional limits and captures its
 * exit status, output and peak memory, so that tests can judge a run from outside. Accounts,
 * paths, arguments and environment are all prepared before the fork, because little may be done
 * safely between fork and exec. The parent then polls until the child ends or its deadline passes.
 * Snapshots of a folder taken before and after a run show whether it changed anything, and a
 * shared check holds a failed run to one line of error.
 */
#include "child.hpp"
#include "test_tracks.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace fs = std::filesystem;

namespace robustness {

namespace {

struct account {
  uid_t uid;
  gid_t gid;
};

// The group nogroup wins where it exists; otherwise the primary group of nobody is used.
account unprivilegedaccount() {
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) throw std::runtime_error("no account named nobody");
  gid_t gid = nobody->pw_gid;
  if (const group* nogroup = ::getgrnam("nogroup")) gid = nogroup->gr_gid;
  return {nobody->pw_uid, gid};
}

// The build tree may lie below a home directory nobody else may enter (/root in CI), so an
// unprivileged run uses a copy of the executable in a place every account can read.
const std::string& unprivilegedbinary() {
  // The static initialiser copies the executable once per test process, at the first unprivileged
  // run. The process id in the folder name keeps test processes running at the same time apart.
  static const std::string copy = [] {
    const fs::path folder = fs::temp_directory_path() / ("speaker-levels-bin-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    const fs::path binary = folder / "speaker-levels";
    fs::copy_file(SPEAKER_LEVELS_BINARY, binary, fs::copy_options::overwrite_existing);
    fs::permissions(binary, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    // A handler for atexit can capture nothing, so it builds the path again from the same process
    // id. A forked child leaves by execve or _exit, neither of which runs it.
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(fs::temp_directory_path() / ("speaker-levels-bin-" + std::to_string(::getpid())), ignored);
    });
    return binary.string();
  }();
  return copy;
}

// The name is unlinked at once, so the file lives only as long as its descriptors. Unlike a pipe,
// it cannot fill up and block a child whose output is read only after it ends.
int scratchfile() {
  char name[] = "/tmp/speaker-levels-robust-XXXXXX";
  const int fd = ::mkstemp(name);
  if (fd < 0) throw std::runtime_error("cannot make a scratch file");
  ::unlink(name);
  return fd;
}

}  // namespace

bool runningasroot() { return ::geteuid() == 0; }

bool sanitized() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

// Uses lchown so that a symbolic link changes hands itself: chown would follow it, to /dev/zero
// for example, and would fail on a link that loops.
void givetounprivileged(const fs::path& home) {
  if (!runningasroot()) return;
  const account who = unprivilegedaccount();
  if (::lchown(home.c_str(), who.uid, who.gid) != 0) throw std::runtime_error("cannot hand over " + home.string());
  for (const auto& entry : fs::recursive_directory_iterator(home)) {
    if (::lchown(entry.path().c_str(), who.uid, who.gid) != 0) {
      throw std::runtime_error("cannot hand over " + entry.path().string());
    }
  }
}

// The status returned is the child's exit code, -1 if a signal ended it, -2 if the fork failed, or
// hung if the deadline passed.
childresult runchild(const fs::path& home, const std::vector<std::string>& arguments, const childoptions& options) {
  const bool drop = options.unprivileged && runningasroot();
  const account who = drop ? unprivilegedaccount() : account{0, 0};
  // execve takes no search path: a cross build names its emulator by its full path.
  std::vector<std::string> command =
      testing_support::builtprogram(drop ? unprivilegedbinary() : std::string(SPEAKER_LEVELS_BINARY));
  command.insert(command.end(), arguments.begin(), arguments.end());
  // These pointers borrow the strings in command, which must not change or go away before execve.
  std::vector<char*> argv;
  for (auto& a : command) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Leaks in the executable must fail the run: LeakSanitizer then changes the exit status and
  // writes its report to standard error.
  std::vector<std::string> environment{"HOME=" + home.string(), "ASAN_OPTIONS=detect_leaks=1"};
  // The inherited HOME and ASAN_OPTIONS are dropped so that each name appears once, with the value
  // set above.
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "HOME=", 5) != 0 && std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0) environment.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  const int outfd = scratchfile();
  const int errfd = scratchfile();
  const int nullfd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::dup2(nullfd, 0);
    ::dup2(outfd, 1);
    ::dup2(errfd, 2);
    // Soft and hard limits are set alike, so an unprivileged child cannot raise them again, and
    // they survive execve. Exit status 126 marks a failed setup, 127 a failed execve.
    if (options.datalimit) {
      const rlimit limit{*options.datalimit, *options.datalimit};
      if (::setrlimit(RLIMIT_DATA, &limit) != 0) ::_exit(126);
    }
    if (options.filesizelimit) {
      const rlimit limit{*options.filesizelimit, *options.filesizelimit};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
    }
    if (options.openfileslimit) {
      const rlimit limit{*options.openfileslimit, *options.openfileslimit};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
    }
    // The user id goes last: once it is given up, the process may no longer change its groups.
    if (drop && (::setgroups(0, nullptr) != 0 || ::setgid(who.gid) != 0 || ::setuid(who.uid) != 0)) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(nullfd);
  childresult result;
  result.status = -2;
  if (pid > 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.deadlineseconds);
    int status = 0;
    for (;;) {
      rusage usage{};
      // wait4 rather than waitpid, as it also reports the resource usage of this one child.
      const pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
      if (done == pid) {
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#ifdef __APPLE__
        result.peakkilobytes = usage.ru_maxrss / 1024;  // bytes on macOS
#else
        result.peakkilobytes = usage.ru_maxrss;  // KiB on Linux
#endif
        break;
      }
      // Checked only after wait4, so a child that has already ended is never counted as hung. The
      // killed child is still waited for, or it would remain a zombie.
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        result.status = hung;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  result.out = testing_support::readdescriptor(outfd);
  result.err = testing_support::readdescriptor(errfd);
  ::close(outfd);
  ::close(errfd);
  return result;
}

// Maps each relative path to its kind and content; times and permissions are not compared.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> entries;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& path = it->path();
    const std::string name = path.lexically_relative(folder).string();  // a link loop cannot be resolved
    // Links must be tested first, because is_directory and is_regular_file follow them.
    if (it->is_symlink()) {
      entries[name] = "link to " + fs::read_symlink(path).string();
      it.disable_recursion_pending();
    } else if (it->is_directory()) {
      entries[name] = "folder";
    } else if (it->is_regular_file()) {
      entries[name] = "file " + testing_support::readfile(path);
    } else {
      // A FIFO lands here unopened; reading it could block forever.
      entries[name] = "other";
    }
  }
  return entries;
}

void expectfailure(const testing_support::runresult& result, int status, const std::vector<std::string>& needles) {
  EXPECT_EQ(result.status, status) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err.rfind("speaker-levels: error: ", 0), 0u) << result.err;
  // One newline, together with the text ending in it, means exactly one line.
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  EXPECT_TRUE(result.err.ends_with("\n")) << result.err;
  for (const std::string& needle : needles) {
    EXPECT_NE(result.err.find(needle), std::string::npos) << "no \"" << needle << "\" in: " << result.err;
  }
}

}  // namespace robustness
