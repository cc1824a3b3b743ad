// Runs one command and reports what it cost: wall time, user and system CPU time, peak
// resident memory and exit status.
//
//   measure [-o RESULTFILE] [-l LABEL] -- COMMAND [ARG...]
//
// One tab-separated line is appended to RESULTFILE (or written to stderr without -o):
//   LABEL  wall_s  user_s  sys_s  maxrss_kib  status
// status is the exit code, or 128+signal when the command was killed. The command's own
// standard streams are left alone, so the caller can redirect them without losing the line.
// measure exits with the command's status.
//
// The child is started with posix_spawnp rather than fork: a forked copy of this process would
// count its own pages in the child's peak before exec, while spawn starts the command clean.
// wait4 gives the child's own resource usage; it works the same on Linux and macOS, except
// that macOS reports ru_maxrss in bytes and Linux in kibibytes.

#include <spawn.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

extern char** environ;

namespace {

double seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; }

int usage() {
  std::fprintf(stderr, "usage: measure [-o RESULTFILE] [-l LABEL] -- COMMAND [ARG...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const char* result_path = nullptr;
  std::string label = "-";
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if ((a == "-o" || a == "-l") && i + 1 < argc) {
      if (a == "-o") {
        result_path = argv[++i];
      } else {
        label = argv[++i];
      }
    } else {
      return usage();
    }
  }
  if (i >= argc) return usage();

  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawn_error = posix_spawnp(&pid, argv[i], nullptr, nullptr, &argv[i], environ);
  if (spawn_error != 0) {
    std::fprintf(stderr, "measure: cannot run %s: %s\n", argv[i], std::strerror(spawn_error));
    return 127;
  }
  int status = 0;
  rusage usage_info{};
  while (wait4(pid, &status, 0, &usage_info) < 0) {
    if (errno != EINTR) {
      std::perror("measure: wait4");
      return 127;
    }
  }
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;

  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
#ifdef __APPLE__
  const long long maxrss_kib = static_cast<long long>(usage_info.ru_maxrss) / 1024;
#else
  const long long maxrss_kib = static_cast<long long>(usage_info.ru_maxrss);
#endif

  FILE* out = stderr;
  if (result_path != nullptr) {
    out = std::fopen(result_path, "a");
    if (out == nullptr) {
      std::fprintf(stderr, "measure: cannot append to %s: %s\n", result_path, std::strerror(errno));
      return 127;
    }
  }
  std::fprintf(out, "%s\t%.4f\t%.4f\t%.4f\t%lld\t%d\n", label.c_str(), wall.count(), seconds(usage_info.ru_utime),
               seconds(usage_info.ru_stime), maxrss_kib, code);
  if (out != stderr) std::fclose(out);
  return code;
}
