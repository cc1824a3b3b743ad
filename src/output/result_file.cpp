#include "output/result_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "common/failure.hpp"

namespace speaker_levels::output {

std::string speakerkey(long long y) { return "speaker" + std::to_string(y) + "info"; }

char* formatreading(char* out, analysis::levelreading reading) {
  if (analysis::issilence(reading)) {
    return std::copy(silencetext.begin(), silencetext.end(), out);
  }
  // A reading is the double nearest to a number of ten-thousandths. Below 10^8 its doubles lie
  // far closer together than 10^-4, so no shorter decimal reads back as it: its shortest text is
  // those four decimals without their trailing zeros, written here from the whole number at a
  // fraction of the cost of the general search below.
  const double magnitude = std::fabs(reading);
  if (magnitude < 1e8) {
    const double whole = std::floor(magnitude * 10000.0 + 0.5);
    if (whole / 10000.0 == magnitude) {
      const auto tenthousandths = static_cast<std::uint64_t>(whole);
      if (std::signbit(reading)) *out++ = '-';
      out = std::to_chars(out, out + 24, tenthousandths / 10000).ptr;
      *out++ = '.';
      const auto fraction = static_cast<unsigned>(tenthousandths % 10000);
      const char digits[4] = {static_cast<char>('0' + fraction / 1000), static_cast<char>('0' + fraction / 100 % 10),
                              static_cast<char>('0' + fraction / 10 % 10), static_cast<char>('0' + fraction % 10)};
      int kept = 4;
      while (kept > 1 && digits[kept - 1] == '0') --kept;
      return std::copy(digits, digits + kept, out);
    }
  }
  // Shortest fixed-point text that reads back as the stored double; a whole number comes out
  // without a point ("-20"), and the caller expects "-20.0".
  char* end = std::to_chars(out, out + 32, reading, std::chars_format::fixed).ptr;
  if (std::find(out, end, '.') == end) {
    *end++ = '.';
    *end++ = '0';
  }
  return end;
}

void writeresulttext(std::ostream& out, const std::vector<analysis::decibelarray>& arrays) {
  out << '{';
  // Readings are gathered into a block of text and handed to the stream a block at a time: a
  // stream call for each of them cost as much as formatting it.
  char block[8192];
  char* end = block;
  for (std::size_t i = 0; i < arrays.size(); ++i) {
    if (i != 0) out << ',';
    out << '"' << speakerkey(static_cast<long long>(i) + 1) << "\":[";
    // Walked in order rather than indexed: the readings are held in blocks.
    bool first = true;
    for (const analysis::levelreading reading : arrays[i]) {
      if (block + sizeof block - end < 64) {  // room for ", " and the longest reading
        out.write(block, end - block);
        end = block;
      }
      if (!first) {
        *end++ = ',';
        *end++ = ' ';
      }
      first = false;
      end = formatreading(end, reading);
    }
    out.write(block, end - block);
    end = block;
    out << ']';
  }
  out << '}';
}

std::string resulttext(const std::vector<analysis::decibelarray>& arrays) {
  std::ostringstream out;
  writeresulttext(out, arrays);
  return std::move(out).str();
}

namespace {

// The text as it is made, a block at a time: into the new file's descriptor, or held (for a
// folder where no new file may be made, written in place at the end). A stream call for each
// reading cost as much as formatting it. The first write error is kept, with the operating
// system's reason (a full disk, say), and nothing more is written after it.
class textbuffer {
 public:
  // Into fd; with none, held in memory when `hold`, else let go (a new file that could not be
  // made: the run fails at the end, and holding the text would only take memory).
  textbuffer(int fd, bool hold) : fd_(fd), hold_(hold) {}

  void put(const char* text, std::size_t size) {
    if (sizeof block_ - used_ < size && !drain()) return;
    std::memcpy(block_ + used_, text, size);
    used_ += size;
  }
  void put(std::string_view text) { put(text.data(), text.size()); }

  // Hands on what is in the block; false once writing has failed.
  bool drain() {
    if (error_ != 0) return false;
    if (fd_ < 0) {
      if (hold_) held_.append(block_, used_);
      used_ = 0;
      return true;
    }
    const char* p = block_;
    while (p < block_ + used_) {
      const ssize_t written = ::write(fd_, p, static_cast<std::size_t>(block_ + used_ - p));
      if (written < 0) {
        if (errno == EINTR) continue;
        error_ = errno;
        return false;
      }
      p += written;
    }
    used_ = 0;
    return true;
  }

  int error() const { return error_; }
  const std::string& held() const { return held_; }

 private:
  int fd_;
  bool hold_;
  int error_ = 0;
  std::size_t used_ = 0;
  std::string held_;
  char block_[1 << 16];
};

// resultexists: whether a result file stands at the path. Without one, a refusal is the
// folder's: the file cannot be created there; with one, the file itself may not be written.
[[noreturn]] void cannotopen(const std::string& path, int error, bool resultexists) {
  failurekind kind = kindoferror(error, failurekind::cantcreate);
  if (kind == failurekind::permission || error == EROFS) {
    kind = resultexists ? failurekind::permission : failurekind::cantcreate;
  }
  throw failure(kind, "cannot open the result file: " + path + ": " + std::strerror(error));
}

// Once the file is open, any failure is one of writing, but one that was not permitted.
[[noreturn]] void cannotwrite(const std::string& path, int error) {
  const failurekind kind = error == EACCES || error == EPERM ? failurekind::permission : failurekind::io;
  throw failure(kind, "cannot write the result file: " + path + ": " + std::strerror(error));
}

// What stands at the result's path when it is neither a regular file nor a folder (a folder is
// left to open() and rename(), which name it themselves).
const char* kindname(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "not a regular file";
}

[[noreturn]] void notregular(const std::string& path, mode_t mode) {
  throw failure(failurekind::cantcreate,
                "the result file's path is not a regular file: " + path + " (" + kindname(mode) + ")");
}

// A file-size limit (ulimit -f) would otherwise kill the run with SIGXFSZ part-way through the
// write; ignored, the write fails with EFBIG, and the run cleans up and says so.
class ignoredfilesizesignal {
 public:
  ignoredfilesizesignal() { previous_ = std::signal(SIGXFSZ, SIG_IGN); }
  ~ignoredfilesizesignal() {
    if (previous_ != SIG_ERR) std::signal(SIGXFSZ, previous_);
  }
  ignoredfilesizesignal(const ignoredfilesizesignal&) = delete;
  ignoredfilesizesignal& operator=(const ignoredfilesizesignal&) = delete;

 private:
  void (*previous_)(int) = SIG_ERR;
};

// The new file's name while it is written: hidden, never ending in ".json", and holding the
// process id and a random part so that concurrent runs (and leftovers of a killed one) never
// share it; O_EXCL makes sure of that, and a clash only means another try.
// The random part comes from the kernel (getentropy), not from a device file: the static
// release may run where there is no /dev at all. Should even that fail, the clock serves, as
// O_EXCL still keeps two names apart.
std::string hiddenname(unsigned attempt) {
  unsigned random[2];
  if (::getentropy(random, sizeof random) != 0) {
    const auto now = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
    random[0] = static_cast<unsigned>(now);
    random[1] = static_cast<unsigned>(now >> 32);
  }
  char suffix[17];
  std::snprintf(suffix, sizeof suffix, "%08x%08x", random[0], random[1] ^ attempt);
  // Appended, not joined with +: GCC 12 warns falsely of overlapping copies in the latter.
  std::string name(".");
  name.append(resultfilename).append(".").append(std::to_string(::getpid())).append(".").append(suffix);
  return name.append(".part");
}

// The hidden files of earlier runs that were killed while writing (SIGKILL, a power cut): each is
// as large as a result, and nothing else would ever remove them. Only a regular file whose name
// is exactly one of ours goes, and only when no one holds the lock every run keeps on its file
// until the rename. The lock alone decides, never the process id in the name: an id means nothing
// to a run in another process namespace (a container beside the host, two pods on one volume),
// and PID 1, which a run in a container or a pod often is, exists in every namespace, so that
// no run would ever take such a file for a leftover. A run whose new file is taken in the moment
// before its lock starts again under a new name (temporaryfile::lockasours). Where the file
// system has no locks, nothing is removed. Any failure here (the folder cannot be read, a file
// cannot be opened or removed) is passed over: this is tidying, never a reason to fail a run.
void removeleftovers(int folder) {
  // The folder as the run holds it, opened again for reading its entries.
  const int readable = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (readable < 0) return;
  DIR* entries = ::fdopendir(readable);
  if (entries == nullptr) {
    ::close(readable);
    return;
  }
  while (const dirent* entry = ::readdir(entries)) {
    if (!leftoverprocess(entry->d_name)) continue;
    // Only a regular file is opened: anything else of that name is not ours to remove, and
    // opening a device could act on it. Opened without following a link or waiting on a FIFO
    // put there since, and checked again once open.
    struct stat named {};
    if (::fstatat(folder, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode)) continue;
    // A file killed in the moment it took the bits of a result it replaced may not be readable
    // even by its owner (a write-only 0200 result): a lock needs a descriptor of either kind.
    int fd = ::openat(folder, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == EACCES) fd = ::openat(folder, entry->d_name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      ::unlinkat(folder, entry->d_name, 0);
    }
    ::close(fd);
  }
  ::closedir(entries);
}

// The temporary file between its creation and the rename: removed on every way out but the
// rename, including SIGINT, SIGTERM and SIGHUP, whose handler removes it and then lets the
// signal end the run as it would have. Only SIGKILL (or a crash) can leave it behind.
char pendingname[256];
volatile std::sig_atomic_t pendingfolder = -1;
volatile std::sig_atomic_t pending = 0;

extern "C" void removependingandleave(int signal) {
  if (pending != 0) ::unlinkat(pendingfolder, pendingname, 0);
  std::signal(signal, SIG_DFL);
  ::raise(signal);
}

class temporaryfile {
 public:
  static constexpr int handled[] = {SIGHUP, SIGINT, SIGTERM};

  // Creates the file in the folder (a descriptor); -1 in fd() and the reason in error() when the
  // folder does not let us.
  explicit temporaryfile(int folder) : folder_(folder) {
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
      name_ = hiddenname(attempt);
      if (name_.size() >= sizeof pendingname) {
        error_ = ENAMETOOLONG;
        return;
      }
      // Every signal that would otherwise leave the file behind waits until it is known.
      sigset_t block;
      sigset_t previous;
      sigemptyset(&block);
      for (const int s : handled) sigaddset(&block, s);
      sigprocmask(SIG_BLOCK, &block, &previous);
      // 0666 less the umask, as any new file; the caller copies the bits of a file it replaces.
      // Read as well as written: a result path that is a symbolic link is given its text from here.
      fd_ = ::openat(folder_, name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      error_ = fd_ < 0 ? errno : 0;
      if (fd_ >= 0) {
        error_ = lockasours();
        if (error_ != 0) {
          ::close(fd_);
          fd_ = -1;
          // A file lost to another run is that run's to remove; one that failed here is ours.
          if (error_ != EEXIST) ::unlinkat(folder_, name_.c_str(), 0);
        }
      }
      if (fd_ >= 0) {
        std::memcpy(pendingname, name_.c_str(), name_.size() + 1);
        pendingfolder = folder_;
        pending = 1;
        for (std::size_t i = 0; i < std::size(handled); ++i) {
          sigaction(handled[i], nullptr, &saved_[i]);
          // A signal the caller ignores (nohup) stays ignored: it would not end the run.
          if (saved_[i].sa_handler == SIG_IGN) continue;
          struct sigaction action {};
          action.sa_handler = removependingandleave;
          sigemptyset(&action.sa_mask);
          sigaction(handled[i], &action, nullptr);
        }
      }
      sigprocmask(SIG_SETMASK, &previous, nullptr);
      if (error_ != EEXIST) return;
    }
  }
  ~temporaryfile() {
    if (fd_ >= 0) ::close(fd_);
    if (pending != 0) {
      ::unlinkat(folder_, name_.c_str(), 0);
      release();
    }
    if (holder_ >= 0) ::close(holder_);  // the lock goes once the file is renamed or removed
  }
  temporaryfile(const temporaryfile&) = delete;
  temporaryfile& operator=(const temporaryfile&) = delete;

  int fd() const { return fd_; }
  int error() const { return error_; }
  const std::string& name() const { return name_; }

  // Closes the descriptor; returns 0 or the reason close() gave.
  int close() {
    const int result = ::close(fd_) == 0 ? 0 : errno;
    fd_ = -1;
    return result;
  }

  // The file now stands at another name and is no longer ours to remove.
  void release() {
    pending = 0;
    for (std::size_t i = 0; i < std::size(handled); ++i) sigaction(handled[i], &saved_[i], nullptr);
  }

 private:
  // Locks the new file, held until it is renamed or removed (through a duplicate, past the close
  // that reports delayed write errors), so that no other run takes it for a killed run's leftover.
  // Another run may come to the file in the moment between its creation and the lock. Then
  // either that run holds the lock or it has removed the file, and the name no longer leads to
  // it (or leads to another file put there since): the file is lost, EEXIST asks for a new
  // name, and the other run is left to remove it (this one helps, where the name still leads to
  // it). 0 when the file is locked and ours, else the reason it cannot be told. A file system
  // without locks (ENOLCK) only means that no run removes leftovers there: the run goes on.
  int lockasours() {
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) return 0;
      ::unlinkat(folder_, name_.c_str(), 0);
      return EEXIST;
    }
    struct stat opened {};
    struct stat named {};
    if (::fstat(fd_, &opened) != 0) return errno;
    if (::fstatat(folder_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? EEXIST : errno;
    if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) return EEXIST;
    holder_ = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    return 0;
  }

  int folder_;
  std::string name_;
  int fd_ = -1;
  int holder_ = -1;  // a duplicate of fd_ that keeps the file's lock until the end
  int error_ = 0;
  struct sigaction saved_[std::size(handled)]{};
};

// Flushes what was written through fd to the disk; returns 0 or the reason. On macOS fsync()
// only hands the data to the drive, whose own cache can still lose it at a power cut;
// F_FULLFSYNC also has the drive write it out. A file system that cannot do that refuses it,
// and fsync() is the most it offers.
int flushtodisk(int fd) {
#if defined(F_FULLFSYNC)
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
  return ::fsync(fd) == 0 ? 0 : errno;
}

// Flushes the folder's entries (the rename) to the disk. A folder that cannot be opened for
// reading, or a file system that does not flush folders, is passed over.
int syncfolder(int folder) {
  const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  int error = flushtodisk(fd);
  if (error == EINVAL || error == EROFS) error = 0;
  ::close(fd);
  return error;
}

// Writes the whole of `size` bytes; returns 0 or the reason.
int writeall(int fd, const char* text, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, text, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text += written;
    size -= static_cast<std::size_t>(written);
  }
  return 0;
}

// Copies the whole of the file `from` (from its start) into `to`; returns 0 or the reason.
int copytext(int from, int to) {
  char block[1 << 16];
  for (off_t at = 0;;) {
    const ssize_t got = ::pread(from, block, sizeof block, at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) return 0;
    if (const int error = writeall(to, block, static_cast<std::size_t>(got)); error != 0) return error;
    at += got;
  }
}

// Waits for the lock of a file written in place, so that two runs writing it at once each write
// their whole text in turn, and the last one's stands whole; without it the second run's text
// went into the first one's and left one made of both. A file system without locks (ENOLCK), or
// any other failure to lock, only means going on unlocked.
void lockinplace(int fd) {
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

// The folder of a result written by path alone, opened as the run opens the working folder: to
// look names up in it, which needs no permission to read it.
#if defined(O_PATH)
constexpr int folderflags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#elif defined(O_SEARCH)
constexpr int folderflags = O_SEARCH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int folderflags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

}  // namespace

std::optional<long> leftoverprocess(std::string_view name) {
  constexpr std::string_view suffix = ".part";
  constexpr std::size_t randomdigits = 16;
  // "." NAME "." in front, taken piece by piece rather than as one joined text.
  for (const std::string_view piece :
       {std::string_view("."), std::string_view(resultfilename), std::string_view(".")}) {
    if (!name.starts_with(piece)) return std::nullopt;
    name.remove_prefix(piece.size());
  }
  if (!name.ends_with(suffix)) return std::nullopt;
  name.remove_suffix(suffix.size());
  // PID "." RANDOM: a process id as written by to_string (no sign, no leading zero), then
  // sixteen lowercase hexadecimal digits.
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos || name.size() - dot - 1 != randomdigits) return std::nullopt;
  const std::string_view random = name.substr(dot + 1);
  if (!std::all_of(random.begin(), random.end(),
                   [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
    return std::nullopt;
  const std::string_view digits = name.substr(0, dot);
  if (digits.empty() || digits.front() == '0') return std::nullopt;
  long process = 0;
  const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), process);
  if (parsed.ec != std::errc{} || parsed.ptr != digits.data() + digits.size() || process <= 0 ||
      process > std::numeric_limits<pid_t>::max())
    return std::nullopt;
  return process;
}

class resultwriter::state {
 public:
  state(int folder, int foldererror, const std::string& JSONpath)
      : folder_(folder), foldererror_(foldererror), path_(JSONpath + std::string(resultfilename)) {
    if (folder_ >= 0) {
      removeleftovers(folder_);
      temporary_.emplace(folder_);
      const int error = temporary_->error();
      // A folder that may not be written to can still hold a result file that may: then the text
      // is held and written in place at the end, and no earlier text survives a failure part-way.
      held_ = temporary_->fd() < 0 && (error == EACCES || error == EPERM || error == EROFS);
      if (temporary_->fd() < 0 && !held_) createerror_ = error;
    }
    text_.emplace(temporary_ ? temporary_->fd() : -1, held_);
    text_->put("{");
  }

  void startspeaker() {
    if (speakers_ != 0) text_->put(",");
    ++speakers_;
    text_->put("\"");
    text_->put(speakerkey(speakers_));
    text_->put("\":[");
    first_ = true;
  }

  void reading(analysis::levelreading reading) {
    char text[40];
    char* end = text;
    if (!first_) {
      *end++ = ',';
      *end++ = ' ';
    }
    first_ = false;
    end = formatreading(end, reading);
    text_->put(text, static_cast<std::size_t>(end - text));
  }

  void endspeaker() { text_->put("]"); }

  void finish() {
    text_->put("}");
    text_->drain();
    if (folder_ < 0) cannotopen(path_, foldererror_, false);
    const char* name = resultfilename.data();  // a literal: it ends in NUL

    // What stands at the path decides how it may be replaced.
    struct stat existing {};
    const bool exists = ::fstatat(folder_, name, &existing, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT) cannotopen(path_, errno, false);
    if (exists && S_ISLNK(existing.st_mode)) {
      // The link stays and what it leads to is written, as it always was; a link leading to a
      // FIFO or a device fails here rather than waiting on it or writing into it.
      struct stat target {};
      if (::fstatat(folder_, name, &target, 0) == 0 && !S_ISREG(target.st_mode) && !S_ISDIR(target.st_mode)) {
        notregular(path_, target.st_mode);
      }
      if (createerror_ != 0) cannotopen(path_, createerror_, exists);
      if (text_->error() != 0) cannotwrite(path_, text_->error());
      writeinplace();
      temporary_.reset();  // its text stands where the link leads
      return;
    }
    if (exists && S_ISDIR(existing.st_mode)) cannotopen(path_, EISDIR, false);
    if (exists && !S_ISREG(existing.st_mode)) notregular(path_, existing.st_mode);
    if (exists) {
      // A result file the caller made read-only is refused, as opening it for writing would be,
      // although the rename alone could replace it.
      const int fd = ::openat(folder_, name, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) cannotopen(path_, errno, true);
      ::close(fd);
    }
    if (held_) {
      writeinplace();
      return;
    }
    if (createerror_ != 0) cannotopen(path_, createerror_, exists);
    int error = text_->error();
    temporaryfile& temporary = *temporary_;
    if (error == 0 && exists) {
      if (::fchown(temporary.fd(), existing.st_uid, existing.st_gid) != 0) {
        // The owner is kept where we may give it (as root), so a run as root does not leave the
        // caller a result it cannot replace. Elsewhere the file is ours, but it keeps the group
        // where that is one of ours, so an account that wrote the result through it still can.
        if (::fchown(temporary.fd(), static_cast<uid_t>(-1), existing.st_gid) != 0) {
          // Not a group of ours: the file takes the one a new file gets in this folder.
        }
      }
      // The replaced file's bits only now, once the text is written: a file killed while writing
      // keeps the bits it was made with, which let its owner open it, so that a later run can
      // lock and remove it (a 0200 or 0060 result would not).
      if (::fchmod(temporary.fd(), existing.st_mode & 0777) != 0) error = errno;
    }
    // On the disk before it stands at the result's name, or a crash could leave an empty file there.
    if (error == 0) error = flushtodisk(temporary.fd());
    if (const int closed = temporary.close(); error == 0) error = closed;
    // Renamed within the folder the run holds, whatever has come to stand at its path since.
    if (error == 0 && ::renameat(folder_, temporary.name().c_str(), folder_, name) != 0) error = errno;
    if (error != 0) cannotwrite(path_, error);  // the temporary file goes with it
    temporary.release();
    if (const int synced = syncfolder(folder_); synced != 0) cannotwrite(path_, synced);
  }

 private:
  // Writes the text straight into the file at the result's name, created or cut to zero length:
  // for a result path that is a symbolic link (the text copied from the new file, which then
  // goes), and for a folder where no new file may be made (the text held).
  void writeinplace() {
    // O_NONBLOCK: a FIFO put there since the check must not make the run wait for a reader.
    const int fd = ::openat(folder_, resultfilename.data(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
      const int error = errno;
      // A link that leads nowhere (into a missing folder, or round in a loop): the folder is there,
      // so nothing is missing but the file we cannot create at the link's end.
      if (error == ENOENT || error == ENOTDIR || error == ELOOP) {
        throw failure(failurekind::cantcreate, "cannot open the result file: " + path_ + ": " + std::strerror(error));
      }
      struct stat there {};
      cannotopen(path_, error, ::fstatat(folder_, resultfilename.data(), &there, 0) == 0);
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
      const int error = errno;
      ::close(fd);
      cannotopen(path_, error, true);
    }
    if (!S_ISREG(status.st_mode)) {
      ::close(fd);
      notregular(path_, status.st_mode);
    }
    lockinplace(fd);
    // Cut only once it is known to be a regular file, and once it is this run's to write.
    int error = ::ftruncate(fd, 0) == 0 ? 0 : errno;
    if (error == 0) {
      error = held_ ? writeall(fd, text_->held().data(), text_->held().size()) : copytext(temporary_->fd(), fd);
    }
    // close() can be where a delayed write error shows; the file is closed on every path, and
    // the lock goes with it.
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) cannotwrite(path_, error);
  }

  const ignoredfilesizesignal filesizesignal_;
  int folder_;
  int foldererror_;
  std::string path_;
  std::optional<temporaryfile> temporary_;
  bool held_ = false;
  int createerror_ = 0;
  std::optional<textbuffer> text_;
  long long speakers_ = 0;
  bool first_ = true;
};

resultwriter::resultwriter(int folder, int foldererror, const std::string& JSONpath)
    : state_(std::make_unique<state>(folder, foldererror, JSONpath)) {}
resultwriter::~resultwriter() = default;
void resultwriter::startspeaker() { state_->startspeaker(); }
void resultwriter::reading(analysis::levelreading reading) { state_->reading(reading); }
void resultwriter::endspeaker() { state_->endspeaker(); }
void resultwriter::finish() { state_->finish(); }

void writeresultfile(const std::string& JSONpath, const std::vector<analysis::decibelarray>& arrays) {
  const int folder = ::open(JSONpath.empty() ? "." : JSONpath.c_str(), folderflags);
  const int foldererror = folder < 0 ? errno : 0;
  struct closed {
    int fd;
    ~closed() {
      if (fd >= 0) ::close(fd);
    }
  } holder{folder};
  resultwriter result(folder, foldererror, JSONpath);
  for (const analysis::decibelarray& readings : arrays) {
    result.startspeaker();
    for (const analysis::levelreading reading : readings) result.reading(reading);
    result.endspeaker();
  }
  result.finish();
}

}  // namespace speaker_levels::output
