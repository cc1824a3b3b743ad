#include "view/outputfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <utility>

#include "view/result_reader.hpp"

namespace speaker_levels::view {
namespace {

// Writes all of text to fd; 0 or the reason.
int writeall(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

// The hidden file between its creation and the rename: SIGHUP, SIGINT, SIGTERM and SIGXFSZ (a
// file size limit reached) remove it before they end the run as they would have, so only SIGKILL
// (or a crash) can leave it behind.
char hiddenname[4096];
volatile std::sig_atomic_t hiddenpending = 0;

extern "C" void removehiddenfileandleave(int signal) {
  if (hiddenpending != 0) ::unlink(hiddenname);
  std::signal(signal, SIG_DFL);
  ::raise(signal);
}

class hiddenfile {
 public:
  static constexpr int handled[] = {SIGHUP, SIGINT, SIGTERM, SIGXFSZ};

  // Creates a new file from the pattern ("...XXXXXX"); fd() is -1 and error() the reason when
  // it cannot be made.
  explicit hiddenfile(std::string pattern) : name_(std::move(pattern)) {
    if (name_.size() >= sizeof hiddenname) {
      error_ = ENAMETOOLONG;
      return;
    }
    // No signal may come between the file's creation and the handler that knows its name.
    sigset_t block, previous;
    sigemptyset(&block);
    for (const int s : handled) sigaddset(&block, s);
    sigprocmask(SIG_BLOCK, &block, &previous);
    fd_ = ::mkstemp(name_.data());
    error_ = fd_ < 0 ? errno : 0;
    if (fd_ >= 0) {
      std::memcpy(hiddenname, name_.c_str(), name_.size() + 1);
      hiddenpending = 1;
      for (std::size_t i = 0; i < std::size(handled); ++i) {
        sigaction(handled[i], nullptr, &saved_[i]);
        if (saved_[i].sa_handler == SIG_IGN) continue;  // ignored (nohup): it would not end the run
        struct sigaction action {};
        action.sa_handler = removehiddenfileandleave;
        sigemptyset(&action.sa_mask);
        sigaction(handled[i], &action, nullptr);
      }
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
  }
  ~hiddenfile() {
    if (fd_ >= 0) ::close(fd_);
    if (hiddenpending != 0) {
      ::unlink(name_.c_str());
      release();
    }
  }
  hiddenfile(const hiddenfile&) = delete;
  hiddenfile& operator=(const hiddenfile&) = delete;

  int fd() const { return fd_; }
  int error() const { return error_; }
  const std::string& name() const { return name_; }

  // Closes the descriptor; 0 or the reason close() gave.
  int close() {
    const int result = ::close(fd_) == 0 ? 0 : errno;
    fd_ = -1;
    return result;
  }

  // The file stands at its final name now and is no longer ours to remove.
  void release() {
    hiddenpending = 0;
    for (std::size_t i = 0; i < std::size(handled); ++i)
      if (saved_[i].sa_handler != SIG_IGN) sigaction(handled[i], &saved_[i], nullptr);
  }

 private:
  std::string name_;
  int fd_ = -1;
  int error_ = 0;
  struct sigaction saved_[std::size(handled)]{};
};

void writeinplace(const std::string& path, std::string_view text, const std::string& what) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) throw fileerror("cannot create " + what, path, std::strerror(errno));
  int error = writeall(fd, text);
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) throw fileerror("cannot write " + what, path, std::strerror(error));
}

}  // namespace

void writeoutputfile(const std::string& path, std::string_view text, const std::string& what) {
  namespace fs = std::filesystem;
  // The file a link leads to is what gets replaced, in its own folder, or made there where it is
  // not there yet: each link of a chain is read in turn, up to the 40 a system follows.
  fs::path target = path;
  std::error_code ignored;
  for (int links = 0; fs::is_symlink(target, ignored); ++links) {
    if (links == 40) throw fileerror("cannot create " + what, path, std::strerror(ELOOP));
    std::error_code reading;
    const fs::path next = fs::read_symlink(target, reading);
    if (reading) throw fileerror("cannot create " + what, path, reading.message());
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
  struct stat existing {};
  const bool exists = ::stat(target.c_str(), &existing) == 0;
  if (exists && S_ISDIR(existing.st_mode)) throw fileerror("cannot create " + what, path, std::strerror(EISDIR));
  // A FIFO or a device is not replaced by a file, nor written into.
  if (exists && !S_ISREG(existing.st_mode)) throw fileerror("cannot create " + what, path, "not a regular file");
  if (exists) {
    // A file the user made read-only is refused, as opening it for writing would be, although
    // the rename alone could replace it.
    const int fd = ::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw fileerror("cannot create " + what, path, std::strerror(errno));
    ::close(fd);
  }

  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  // The hidden name is the file's with 8 bytes more; where that would pass a folder's limit on a
  // name, it takes only as much of the file's as fits, cut between two UTF-8 characters (macOS
  // refuses a name that is not UTF-8).
  const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  const std::size_t longest = limit > 8 ? static_cast<std::size_t>(limit) : 255;
  std::string name = target.filename().string();
  if (name.size() > longest - 8) {
    std::size_t keep = longest - 8;
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xc0U) == 0x80U) --keep;
    name.resize(keep);
  }
  const std::string hidden = "." + name + ".XXXXXX";
  hiddenfile temporary((folder / hidden).string());
  if (temporary.fd() < 0) {
    const int error = temporary.error();
    if (exists && (error == EACCES || error == EPERM || error == EROFS)) {
      writeinplace(target.string(), text, what);
      return;
    }
    throw fileerror("cannot create " + what, path, std::strerror(error));
  }
  mode_t mode = 0;
  if (exists) {
    mode = existing.st_mode & 0777;
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  int error = ::fchmod(temporary.fd(), mode) == 0 ? 0 : errno;
  if (error == 0) error = writeall(temporary.fd(), text);
  // On the disk before it takes the name, or a crash could leave an empty file there.
  if (error == 0 && ::fsync(temporary.fd()) != 0) error = errno;
  if (const int closed = temporary.close(); error == 0) error = closed;
  if (error == 0 && ::rename(temporary.name().c_str(), target.c_str()) != 0) error = errno;
  if (error != 0) throw fileerror("cannot write " + what, path, std::strerror(error));  // the file goes with it
  temporary.release();
}

}  // namespace speaker_levels::view
