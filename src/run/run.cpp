#include "run/run.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "analysis/track_analysis.hpp"
#include "output/result_file.hpp"
#include "run/progress.hpp"

namespace speaker_levels::run {

namespace {

bool isblank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

[[noreturn]] void notwhole(std::string_view text, std::string_view what, std::string_view why) {
  throw std::runtime_error(std::string(what) + " is not a whole number: \"" + std::string(text) + "\"" +
                           (why.empty() ? "" : " (" + std::string(why) + ")"));
}

}  // namespace

std::int64_t wholenumber(std::string_view text, std::string_view what) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && isblank(text[begin])) ++begin;
  while (end > begin && isblank(text[end - 1])) --end;
  std::string_view number = text.substr(begin, end - begin);
  bool negative = false;
  if (!number.empty() && (number.front() == '+' || number.front() == '-')) {
    negative = number.front() == '-';
    number.remove_prefix(1);
  }
  if (number.empty()) notwhole(text, what, "");
  for (const char c : number) {
    if (c < '0' || c > '9') notwhole(text, what, "");
  }
  std::uint64_t magnitude = 0;
  const auto parsed = std::from_chars(number.data(), number.data() + number.size(), magnitude);
  constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (parsed.ec != std::errc{} || magnitude > largest + (negative ? 1 : 0)) {
    notwhole(text, what, "beyond 64 bits");
  }
  if (negative) return magnitude == largest + 1 ? std::numeric_limits<std::int64_t>::min()
                                                : -static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(magnitude);
}

std::optional<std::string> informationrequest(const std::vector<std::string>& arguments) {
  if (arguments.size() != 1) return std::nullopt;
  if (arguments[0] == "--version") return std::string("speaker-levels ") + SPEAKER_LEVELS_VERSION + "\n";
  if (arguments[0] != "--help") return std::nullopt;
  return "usage: " + std::string(usageline) + "\n" +
         "\n"
         "Measures each speaker's track, window by window, in dBFS. The tracks lie in\n"
         "~" + std::string(workingfolder) + "\n"
         "(~ is $HOME); speaker y is the y-th TRACK name. Writes decibelarrayFULL.json there,\n"
         "one list of readings per speaker (-1000 for a silent window), then removes the tracks.\n"
         "\n"
         "  SPEAKERS            how many speakers (whole number)\n"
         "  WINDOWS_PER_SECOND  windows per second of track (whole number)\n"
         "  TRACK...            one file name per speaker, inside the working folder\n"
         "\n"
         "Exit status 0 after a complete run, 1 after any failure (one line on standard error).\n"
         "  --help     this text\n"
         "  --version  the version\n";
}

namespace {
[[noreturn]] void badcommandline(const std::string& what) {
  throw std::runtime_error(what + " (usage: " + std::string(usageline) + ")");
}
}  // namespace

commandline readcommandline(const std::vector<std::string>& arguments) {
  if (arguments.size() < 2) badcommandline("missing arguments: expected a speaker count, windows per second and track names");
  commandline line{};
  try {
    line.speakersnumber = wholenumber(arguments[0], "the speaker count");
    line.CutInterval = wholenumber(arguments[1], "the windows per second");
  } catch (const std::runtime_error& error) {
    badcommandline(error.what());
  }
  line.AudioPathArray.assign(arguments.begin() + 2, arguments.end());
  return line;
}

std::optional<std::string> homedirectory() {
  if (const char* home = std::getenv("HOME")) return std::string(home);
  if (const passwd* account = ::getpwuid(::getuid()); account != nullptr && account->pw_dir != nullptr) {
    return std::string(account->pw_dir);
  }
  return std::nullopt;
}

std::string JSONpath(std::string_view home) {
  while (!home.empty() && home.back() == '/') home.remove_suffix(1);
  return std::string(home) + std::string(workingfolder);
}

std::string trackpath(const std::string& JSONpath, const std::string& name) { return JSONpath + name; }

void checktracknames(std::int64_t speakersnumber, const std::vector<std::string>& AudioPathArray) {
  if (speakersnumber <= 0) return;
  if (static_cast<std::uint64_t>(speakersnumber) > AudioPathArray.size()) {
    badcommandline("missing track names: " + std::to_string(speakersnumber) + " speakers but " +
                   std::to_string(AudioPathArray.size()) + " names");
  }
  for (std::int64_t y = 0; y < speakersnumber; ++y) {
    const std::string& name = AudioPathArray[static_cast<std::size_t>(y)];
    std::size_t begin = 0;
    while (begin <= name.size()) {
      std::size_t end = name.find('/', begin);
      if (end == std::string::npos) end = name.size();
      if (name.compare(begin, end - begin, "..") == 0) {
        badcommandline("track name of speaker " + std::to_string(y + 1) + " leaves the working folder: " + name);
      }
      begin = end + 1;
    }
  }
}

void analyzeaudio(const std::string& JSONpath, std::int64_t speakersnumber, std::int64_t CutInterval,
                  const std::vector<std::string>& AudioPathArray, std::int64_t readinglimit) {
  checktracknames(speakersnumber, AudioPathArray);
  std::vector<analysis::decibelarray> arrays;
  std::int64_t readingsleft = readinglimit;
  progressline progress;
  for (std::int64_t y = 1; y <= speakersnumber; ++y) {
    const std::string& name = AudioPathArray[static_cast<std::size_t>(y - 1)];
    arrays.push_back(analysis::analyzetrack(trackpath(JSONpath, name), CutInterval, readingsleft,
                                            [&](double fraction) { progress.show(y, speakersnumber, name, fraction); }));
    readingsleft -= static_cast<std::int64_t>(arrays.back().size());
  }
  progress.clear();
  output::writeresultfile(JSONpath, arrays);
  removetracks(JSONpath, speakersnumber, AudioPathArray);
}

void removetracks(const std::string& JSONpath, std::int64_t speakersnumber,
                  const std::vector<std::string>& AudioPathArray) {
  // A speaker without a name has nothing to remove (the run refuses that case before it starts).
  const auto named = static_cast<std::int64_t>(AudioPathArray.size());
  for (std::int64_t y = 1; y <= speakersnumber && y <= named; ++y) {
    const std::string path = trackpath(JSONpath, AudioPathArray[static_cast<std::size_t>(y - 1)]);
    struct stat status {};
    // Leads nowhere (already removed, a dangling link, cannot be examined): nothing to remove.
    if (::stat(path.c_str(), &status) != 0) continue;
    if (::unlink(path.c_str()) != 0) {
      throw std::runtime_error("cannot remove track: " + path + ": " + std::strerror(errno));
    }
  }
}

std::string escapecontrols(std::string_view text) {
  std::string line;
  line.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      line += "\\n";
    } else if (c == '\t') {
      line += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      constexpr char digits[] = "0123456789abcdef";
      line += "\\x";
      line += digits[byte >> 4];
      line += digits[byte & 0xf];
    } else {
      line += c;
    }
  }
  return line;
}

void runtool(const std::vector<std::string>& arguments) {
  const commandline line = readcommandline(arguments);
  const std::optional<std::string> home = homedirectory();
  if (!home) throw std::runtime_error("cannot find the home directory: HOME is not set and the account has none");
  analysis::setupdecoder();
  analyzeaudio(JSONpath(*home), line.speakersnumber, line.CutInterval, line.AudioPathArray);
}

}  // namespace speaker_levels::run
