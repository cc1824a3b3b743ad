// Small helpers shared by the tests: WAV tracks written sample by sample, a scratch home
// directory with the working folder in it, and running the built executable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

// Writes a 16-bit PCM WAV with the given interleaved samples.
void writewav16(const std::filesystem::path& path, int rate, int channels, const std::vector<std::int16_t>& samples);

// A constant value held for a number of frames, appended to a mono signal.
void appendconstant(std::vector<std::int16_t>& samples, std::int16_t value, std::int64_t frames);

// A fresh HOME with the working folder created inside it; removed when the object goes.
class scratchhome {
 public:
  scratchhome();
  ~scratchhome();
  scratchhome(const scratchhome&) = delete;
  scratchhome& operator=(const scratchhome&) = delete;
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path result() const { return folder_ / "decibelarrayFULL.json"; }

 private:
  std::filesystem::path home_;
  std::filesystem::path folder_;
};

struct runresult {
  int status;  // the exit status, or -1 when the process did not exit normally
  std::string out;
  std::string err;
};

// Runs the built speaker-levels with HOME set to `home`, no standard input, and the arguments.
runresult runtool(const std::filesystem::path& home, const std::vector<std::string>& arguments);

// Runs any command (found on PATH) with no standard input, capturing both output streams.
runresult runcommand(const std::vector<std::string>& command);

// Everything in an open file, from its start (captured output of a child process).
std::string readdescriptor(int fd);

std::string readfile(const std::filesystem::path& path);
void writefile(const std::filesystem::path& path, const std::string& text);

// Runs the ffmpeg command-line tool quietly; false when it is missing or fails.
bool ffmpeg(const std::vector<std::string>& arguments);

}  // namespace testing_support
