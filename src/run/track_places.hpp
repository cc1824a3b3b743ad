// Where each track is read and removed: the folder that holds it, opened once without following a
// symbolic link on the way, and the track's last name in it.
//
// The tool removes what it reads, so no name may lead it out of the working folder. A ".." is
// refused with the command line; a folder on a name's way that is a symbolic link is refused here,
// wherever the link points (outside, inside, deeper down), before any track is read. Only the
// last component may be a link: it is read through and removed itself. Reading and removal go
// through the same opened folder, so a folder swapped for a link between the two cannot redirect
// the removal.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace speaker_levels::run {

struct trackplace {
  std::string path;  // the working folder's path followed by the name, for messages
  int folder = -1;   // the open folder that holds the track; -1 when it could not be opened
  int error = 0;     // then the operating system's reason, told when the track is opened
  std::string name;  // the last component, looked up in folder; never starts with '/'
};

class trackplaces {
 public:
  // Opens the working folder at JSONpath (following links, as the caller's own place may be
  // one), then the folders of each of the first `count` names in turn, each one inside the last
  // and none through a link. A folder on the way that is a symbolic link throws a usage failure
  // naming it. A folder that cannot be opened for any other reason (missing, not a folder, not
  // permitted) is kept as that track's error: the run tells it when it comes to that track, as
  // it would for the track itself.
  trackplaces(const std::string& JSONpath, const std::vector<std::string>& names, std::int64_t count);
  ~trackplaces();
  trackplaces(const trackplaces&) = delete;
  trackplaces& operator=(const trackplaces&) = delete;

  // The place of speaker y's track, counted from 1.
  const trackplace& of(std::int64_t y) const { return places_[static_cast<std::size_t>(y - 1)]; }
  std::int64_t size() const { return static_cast<std::int64_t>(places_.size()); }

 private:
  std::vector<int> opened_;  // every folder descriptor, each closed once
  std::vector<trackplace> places_;
};

}  // namespace speaker_levels::run
