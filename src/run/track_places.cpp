#include "run/track_places.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>

#include "common/failure.hpp"

namespace speaker_levels::run {

ownedfd& ownedfd::operator=(ownedfd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ownedfd::~ownedfd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// A folder is opened only to look names up in it, which needs no permission to read it, only to
// search it, as a plain path would. Linux has O_PATH for that and macOS O_SEARCH; elsewhere the
// folder must also be readable. The walk itself is the same everywhere: each folder opened inside
// the last with O_NOFOLLOW | O_DIRECTORY, which both systems have. Linux's RESOLVE_NO_SYMLINKS and
// macOS's O_NOFOLLOW_ANY would refuse a link as well, but not say which folder it was.
#if defined(O_PATH)
constexpr int lookuponly = O_PATH;
#elif defined(O_SEARCH)
constexpr int lookuponly = O_SEARCH;
#else
constexpr int lookuponly = O_RDONLY;
#endif

constexpr int folderflags = lookuponly | O_DIRECTORY | O_CLOEXEC;

// Where the last component starts: after the last '/' that is followed by more than slashes. Its
// trailing slashes stay with it, so "sub/" is still looked up as a folder.
std::size_t laststart(std::string_view name) {
  std::size_t end = name.size();
  while (end > 0 && name[end - 1] == '/') --end;
  const std::size_t slash = name.rfind('/', end == 0 ? 0 : end - 1);
  return end == 0 || slash == std::string_view::npos ? 0 : slash + 1;
}

// Where walking a name's folders from the working folder came to. At most the folder reached is
// open, and only while this is held.
struct walk {
  ownedfd opened;        // the folder reached, when it lies below the working folder
  int folder = -1;       // the folder reached: opened's descriptor or the working folder's; -1 for none
  int error = 0;         // then why
  std::size_t link = 0;  // a folder on the way is a symbolic link: how much of the way leads to it
};

// Each folder of the way in turn, empty components ("a//b", a leading '/') passed over; each one
// is closed once the next is open.
walk walkway(int working, int workingerror, std::string_view way) {
  walk reached;
  reached.folder = working;
  reached.error = workingerror;
  std::size_t begin = 0;
  while (reached.folder >= 0 && begin < way.size()) {
    std::size_t end = way.find('/', begin);
    if (end == std::string_view::npos) end = way.size();
    const std::string component(way.substr(begin, end - begin));
    begin = end + 1;
    if (component.empty()) continue;
    const int inner = ::openat(reached.folder, component.c_str(), folderflags | O_NOFOLLOW);
    if (inner >= 0) {
      reached.opened = ownedfd(inner);
      reached.folder = inner;
      continue;
    }
    reached.error = errno;
    struct stat status {};
    if (::fstatat(reached.folder, component.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode)) {
      reached.link = end;
    }
    reached.opened = ownedfd();
    reached.folder = -1;
  }
  return reached;
}

[[noreturn]] void refuselink(std::int64_t y, const trackplace& place, std::size_t link) {
  throw failure(failurekind::usage, "track name of speaker " + std::to_string(y) +
                                        " goes through a symbolic link, which only its last component may be: " +
                                        place.way.substr(0, link) + " in " + place.given);
}

}  // namespace

trackplaces::trackplaces(const std::string& JSONpath, const std::vector<std::string>& names, std::int64_t count) {
  const int working = ::open(JSONpath.c_str(), folderflags);
  workingerror_ = working < 0 ? errno : 0;
  working_ = ownedfd(working);
  for (std::int64_t y = 1; y <= count && y <= static_cast<std::int64_t>(names.size()); ++y) {
    trackplace place;
    place.given = names[static_cast<std::size_t>(y - 1)];
    place.path = JSONpath + place.given;
    const std::size_t start = laststart(place.given);
    std::string_view last = std::string_view(place.given).substr(start);
    // Only slashes, or nothing at all: the working folder itself.
    while (!last.empty() && last.front() == '/') last.remove_prefix(1);
    place.name = last.empty() ? std::string(".") : std::string(last);
    place.way = place.given.substr(0, start);
    // Too long for the system to take as a path, as a plain open would have said, although the
    // walk could go deeper.
    if (place.path.size() >= PATH_MAX) {
      place.error = ENAMETOOLONG;
    } else if (const walk checked = walkway(working_.get(), workingerror_, place.way); checked.link != 0) {
      refuselink(y, place, checked.link);
    }
    places_.push_back(std::move(place));
  }
}

void trackplaces::read(std::int64_t y, const reader& readtrack) {
  trackplace& place = places_[static_cast<std::size_t>(y - 1)];
  walk reached;
  reached.error = place.error;
  if (place.error == 0) reached = walkway(working_.get(), workingerror_, place.way);
  if (reached.link != 0) refuselink(y, place, reached.link);
  if (reached.folder < 0) {
    throw failure(kindoferror(reached.error, failurekind::io),
                  "track " + place.path + ": cannot open it: " + std::strerror(reached.error));
  }
  if (reached.opened.get() >= 0) {
    struct stat status {};
    if (::fstat(reached.folder, &status) != 0) {
      const int error = errno;
      throw failure(kindoferror(error, failurekind::io),
                    "track " + place.path + ": cannot examine its folder: " + std::strerror(error));
    }
    place.read = true;
    place.device = status.st_dev;
    place.inode = status.st_ino;
  }
  readtrack(reached.folder, place.name);
}

bool trackplaces::remove(std::int64_t y) const {
  const trackplace& place = of(y);
  if (place.error != 0) return false;
  const walk reached = walkway(working_.get(), workingerror_, place.way);
  if (reached.folder < 0) return false;
  struct stat status {};
  // A folder below the working folder must still be the one the track was read from.
  if (reached.opened.get() >= 0 && (!place.read || ::fstat(reached.folder, &status) != 0 ||
                                    status.st_dev != place.device || status.st_ino != place.inode)) {
    return false;
  }
  // Leads nowhere (already removed, a dangling link, cannot be examined): nothing to remove.
  if (::fstatat(reached.folder, place.name.c_str(), &status, 0) != 0) return false;
  if (::unlinkat(reached.folder, place.name.c_str(), 0) != 0) {
    // Whatever the reason (no permission, a folder of that name, a read-only disk), the track
    // may not be removed; only a failing disk is told apart.
    const int error = errno;
    throw failure(error == EIO ? failurekind::io : failurekind::permission,
                  "cannot remove track: " + place.path + ": " + std::strerror(error));
  }
  return true;
}

}  // namespace speaker_levels::run
