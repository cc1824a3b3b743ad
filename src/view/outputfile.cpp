#include "view/outputfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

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
  std::error_code ignored;
  // The file a link leads to is what gets replaced, in its own folder.
  const fs::path target = fs::is_symlink(path, ignored) ? fs::weakly_canonical(path, ignored) : fs::path(path);
  struct stat existing {};
  const bool exists = ::stat(target.c_str(), &existing) == 0;
  if (exists && S_ISDIR(existing.st_mode)) throw fileerror("cannot create " + what, path, std::strerror(EISDIR));
  if (exists) {
    // A file the user made read-only is refused, as opening it for writing would be, although
    // the rename alone could replace it.
    const int fd = ::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw fileerror("cannot create " + what, path, std::strerror(errno));
    ::close(fd);
  }

  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::string hidden(1, '.');
  hidden += target.filename().string();
  hidden += ".XXXXXX";
  const std::string pattern = (folder / hidden).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = ::mkstemp(name.data());
  if (fd < 0) {
    const int error = errno;
    if (exists && S_ISREG(existing.st_mode) && (error == EACCES || error == EPERM || error == EROFS)) {
      writeinplace(target.string(), text, what);
      return;
    }
    throw fileerror("cannot create " + what, path, std::strerror(error));
  }
  const std::string temporary(name.data());
  mode_t mode = 0;
  if (exists) {
    mode = existing.st_mode & 0777;
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  int error = ::fchmod(fd, mode) == 0 ? 0 : errno;
  if (error == 0) error = writeall(fd, text);
  // On the disk before it takes the name, or a crash could leave an empty file there.
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    throw fileerror("cannot write " + what, path, std::strerror(error));
  }
}

}  // namespace speaker_levels::view
