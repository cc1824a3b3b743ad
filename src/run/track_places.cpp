#include "run/track_places.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <map>
#include <string_view>

#include "common/failure.hpp"

namespace speaker_levels::run {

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

}  // namespace

trackplaces::trackplaces(const std::string& JSONpath, const std::vector<std::string>& names, std::int64_t count) {
  const int working = ::open(JSONpath.c_str(), folderflags);
  const int workingerror = working < 0 ? errno : 0;
  if (working >= 0) opened_.push_back(working);
  // Names in the same folder share its descriptor: most are in the working folder itself.
  std::map<std::string, int, std::less<>> folders;
  for (std::int64_t y = 1; y <= count && y <= static_cast<std::int64_t>(names.size()); ++y) {
    const std::string& given = names[static_cast<std::size_t>(y - 1)];
    trackplace place;
    place.path = JSONpath + given;
    const std::size_t start = laststart(given);
    std::string_view last = std::string_view(given).substr(start);
    // Only slashes, or nothing at all: the working folder itself.
    while (!last.empty() && last.front() == '/') last.remove_prefix(1);
    place.name = last.empty() ? std::string(".") : std::string(last);
    const std::string_view way = std::string_view(given).substr(0, start);
    int folder = working;
    int error = workingerror;
    // Too long for the system to take as a path, as a plain open would have said, although the
    // walk could go deeper.
    if (place.path.size() >= PATH_MAX) {
      folder = -1;
      error = ENAMETOOLONG;
    } else if (const auto known = folders.find(way); known != folders.end()) {
      folder = known->second;
    } else {
      // Each folder of the way in turn, empty components ("a//b", a leading '/') passed over.
      std::size_t begin = 0;
      while (folder >= 0 && begin < way.size()) {
        std::size_t end = way.find('/', begin);
        if (end == std::string_view::npos) end = way.size();
        const std::string component(way.substr(begin, end - begin));
        begin = end + 1;
        if (component.empty()) continue;
        const int inner = ::openat(folder, component.c_str(), folderflags | O_NOFOLLOW);
        if (inner >= 0) {
          opened_.push_back(inner);
          folder = inner;
          continue;
        }
        error = errno;
        struct stat status {};
        if (::fstatat(folder, component.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode)) {
          throw failure(failurekind::usage,
                        "track name of speaker " + std::to_string(y) +
                            " goes through a symbolic link, which only its last component may be: " +
                            std::string(way.substr(0, end)) + " in " + given);
        }
        folder = -1;
      }
      if (folder >= 0) folders.emplace(std::string(way), folder);
    }
    place.folder = folder;
    place.error = folder >= 0 ? 0 : error;
    places_.push_back(std::move(place));
  }
}

trackplaces::~trackplaces() {
  for (const int fd : opened_) ::close(fd);
}

}  // namespace speaker_levels::run
