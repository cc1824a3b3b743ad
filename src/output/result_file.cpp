#include "output/result_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace speaker_levels::output {

std::string speakerkey(long long y) { return "speaker" + std::to_string(y) + "info"; }

char* formatreading(char* out, analysis::levelreading reading) {
  if (analysis::issilence(reading)) {
    return std::copy(silencetext.begin(), silencetext.end(), out);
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
  char text[40];
  for (std::size_t i = 0; i < arrays.size(); ++i) {
    if (i != 0) out << ',';
    out << '"' << speakerkey(static_cast<long long>(i) + 1) << "\":[";
    const auto& readings = arrays[i];
    for (std::size_t x = 0; x < readings.size(); ++x) {
      if (x != 0) out.write(", ", 2);
      out.write(text, formatreading(text, readings[x]) - text);
    }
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

// A stream buffer over a file descriptor that remembers the first write error, so the message
// can carry the operating system's reason (a full disk, say) rather than a bare stream failure.
class descriptorbuffer : public std::streambuf {
 public:
  explicit descriptorbuffer(int fd) : fd_(fd) { setp(buffer_, buffer_ + sizeof buffer_); }
  int error() const { return error_; }

 protected:
  int_type overflow(int_type c) override {
    if (!drain()) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override { return drain() ? 0 : -1; }

 private:
  bool drain() {
    const char* p = pbase();
    while (p < pptr()) {
      const ssize_t written = ::write(fd_, p, static_cast<std::size_t>(pptr() - p));
      if (written < 0) {
        if (errno == EINTR) continue;
        error_ = errno;
        return false;
      }
      p += written;
    }
    setp(buffer_, buffer_ + sizeof buffer_);
    return true;
  }

  int fd_;
  int error_ = 0;
  char buffer_[1 << 16];
};

}  // namespace

void writeresultfile(const std::string& JSONpath, const std::vector<analysis::decibelarray>& arrays) {
  const std::string path = JSONpath + std::string(resultfilename);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    throw std::runtime_error("cannot open the result file: " + path + ": " + std::strerror(errno));
  }
  int error = 0;
  {
    descriptorbuffer buffer(fd);
    std::ostream out(&buffer);
    writeresulttext(out, arrays);
    out.flush();
    error = buffer.error();
    if (error == 0 && !out) error = EIO;
  }
  // close() can be where a delayed write error shows; the file is closed on every path.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    throw std::runtime_error("cannot write the result file: " + path + ": " + std::strerror(error));
  }
}

}  // namespace speaker_levels::output
