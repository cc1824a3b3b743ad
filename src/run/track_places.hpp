// Where each track is read and removed: the folder that holds it, reached from the working folder
// without following a symbolic link on the way, and the track's last name in it.
//
// The tool removes what it reads, so no name may lead it out of the working folder. A ".." is
// refused with the command line; a folder on a name's way that is a symbolic link is refused here,
// wherever the link points (outside, inside, deeper down), before any track is read. Only the
// last component may be a link: it is read through and removed itself.
//
// Only the working folder stays open for the whole run, so a run holds as many descriptors for
// three thousand speakers as for one. The folders below it are walked again, one inside the last
// and none through a link, when a track is read and again when it is removed, and closed each
// time. A track is removed only from the very folder it was read from: one swapped for a link or
// replaced by another folder in between has its track passed over.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace speaker_levels::run {

// An open file descriptor, closed once when its holder goes or is given another; -1 holds none.
class ownedfd {
 public:
  ownedfd() = default;
  explicit ownedfd(int fd) : fd_(fd) {}
  ownedfd(ownedfd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ownedfd& operator=(ownedfd&& other) noexcept;
  ~ownedfd();
  ownedfd(const ownedfd&) = delete;
  ownedfd& operator=(const ownedfd&) = delete;

  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

struct trackplace {
  std::string given;  // the name as given on the command line
  std::string path;   // the working folder's path followed by the name, for messages
  std::string way;    // the folders between the working folder and the track, as given ("sub/d/", or empty)
  std::string name;   // the last component, looked up in the track's folder; never starts with '/'
  int error = 0;      // ENAMETOOLONG when the path is too long for the system, told when it is read
  // The folder below the working folder that the track was read from, once it was (a track that
  // lies in the working folder itself needs none: that folder stays open).
  bool read = false;
  dev_t device = 0;
  ino_t inode = 0;
};

class trackplaces {
 public:
  // Opens the working folder at JSONpath (following links, as the caller's own place may be
  // one) and walks the folders of each of the first `count` names in turn, each one inside the
  // last and none through a link, closing them again. A folder on the way that is a symbolic link
  // throws a usage failure naming it. A folder that cannot be opened for any other reason
  // (missing, not a folder, not permitted) is left for the run to tell when it reads that track,
  // as it would for the track itself.
  trackplaces(const std::string& JSONpath, const std::vector<std::string>& names, std::int64_t count);

  // The place of speaker y's track, counted from 1.
  const trackplace& of(std::int64_t y) const { return places_[static_cast<std::size_t>(y - 1)]; }
  std::int64_t size() const { return static_cast<std::int64_t>(places_.size()); }

  // The working folder as the run holds it (for looking names up, not for reading it), or -1
  // and why it could not be opened; the result file is written in it.
  int working() const { return working_.get(); }
  int workingerror() const { return workingerror_; }

  // Walks to the folder of speaker y's track again, remembers which folder it is, and hands it
  // (a descriptor, open only for the call) with the track's last name to `readtrack`. Throws,
  // naming the track by its path, when a folder on the way cannot be opened (of the operating
  // system's kind, as opening the track would) or has become a symbolic link (a usage failure).
  using reader = std::function<void(int folder, const std::string& name)>;
  void read(std::int64_t y, const reader& readtrack);

  // Removes what speaker y's track's name leads to (a symbolic link counts by its target and is
  // removed itself), walking to its folder again: true when it was removed. Passed over (false):
  // a name that leads nowhere or cannot be examined, and one below a folder of its own that can no
  // longer be walked to, is no longer the folder the track was read from, or was never read.
  // Throws when a track that exists cannot be removed.
  bool remove(std::int64_t y) const;

 private:
  ownedfd working_;
  int workingerror_ = 0;  // why the working folder could not be opened, when it could not
  std::vector<trackplace> places_;
};

}  // namespace speaker_levels::run
