#include "run/progress_descriptor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace speaker_levels::run {

std::optional<int> progressdescriptornamed(const char* value) {
  if (value == nullptr || *value == '\0') return std::nullopt;
  long long number = 0;
  for (const char* c = value; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return std::nullopt;
    number = number * 10 + (*c - '0');
    if (number > INT_MAX) return std::nullopt;
  }
  return static_cast<int>(number);
}

progressdescriptor::progressdescriptor() : progressdescriptor(progressdescriptornamed(std::getenv(progressvariable))) {}

progressdescriptor::progressdescriptor(std::optional<int> fd, clock now) : now_(std::move(now)) {
  if (!fd) return;
  // Only a descriptor open at the start is written to. Checked once, it stays ours to the end
  // (nothing here closes it), so no file the run opens later can take its number and receive
  // progress lines in its place.
  const int flags = ::fcntl(*fd, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) return;
  fd_ = *fd;
  // A reader that goes away would otherwise end the run with SIGPIPE; ignored, the write fails
  // with EPIPE and progress is given up.
  sigpipe_ = std::signal(SIGPIPE, SIG_IGN);
}

progressdescriptor::~progressdescriptor() {
  if (sigpipe_ != SIG_ERR) std::signal(SIGPIPE, sigpipe_);
}

void progressdescriptor::track(std::int64_t speaker, std::int64_t speakers, std::string_view name, double fraction,
                               bool edge) {
  if (!active()) return;
  const auto now = now_();
  if (edge) {
    fraction = fraction >= 1 ? 1.0 : 0.0;
  } else {
    if (now - last_ < std::chrono::milliseconds(100)) return;
    // Four decimals, cut rather than rounded, so that only the end of a track reads 1.
    fraction = std::min(std::floor(std::clamp(fraction, 0.0, 1.0) * 1e4) / 1e4, 0.9999);
    if (fraction <= fraction_) return;  // a demuxer that seeks back reads a lower position
  }
  fraction_ = fraction;
  last_ = now;
  nlohmann::ordered_json line;
  line["speaker"] = speaker;
  line["speakers"] = speakers;
  line["track"] = std::string(name);
  line["fraction"] = fraction;
  send(line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n", edge);
}

void progressdescriptor::done(std::int64_t speakers, std::int64_t readings, std::int64_t removed) {
  if (!active()) return;
  nlohmann::ordered_json line;
  line["done"] = true;
  line["speakers"] = speakers;
  line["readings"] = readings;
  line["removed"] = removed;
  send(line.dump() + "\n", true);
}

void progressdescriptor::giveup() { fd_ = -1; }

void progressdescriptor::send(const std::string& line, bool wait) {
  // Never block on a full pipe whose reader has stopped reading: a line that may be skipped is
  // skipped, and one that may not (or one begun, whose rest the reader needs) waits a second at
  // most, after which progress is given up. The descriptor is the caller's, blocking as it was
  // given (its flags are never changed), so no write may ask for more than the room poll()
  // promises: on a pipe that is PIPE_BUF bytes on macOS (512), a page on Linux (4096), and a
  // whole line written at once (a long name, or one that escaping makes long) would take that
  // room and then wait for the rest for ever. POSIX's least PIPE_BUF is the piece on every
  // system.
  constexpr std::size_t piece = _POSIX_PIPE_BUF;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  std::size_t written = 0;
  while (written < line.size()) {
    const bool maywait = wait || written > 0;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (maywait && left.count() <= 0) return giveup();
    pollfd ready{fd_, POLLOUT, 0};
    const int polled = ::poll(&ready, 1, maywait ? static_cast<int>(left.count()) : 0);
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0 || (ready.revents & POLLERR) != 0) return giveup();
    if (polled == 0) {
      if (!maywait) return;
      continue;
    }
    // POLLNVAL: a descriptor poll cannot watch (a device, on some systems); the write decides.
    const ssize_t put = ::write(fd_, line.data() + written, std::min(piece, line.size() - written));
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {  // the caller's descriptor is non-blocking
      if (!maywait) return;
      continue;
    }
    if (put <= 0) return giveup();  // EPIPE, EBADF, a full disk...
    written += static_cast<std::size_t>(put);
  }
}

}  // namespace speaker_levels::run
