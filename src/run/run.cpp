#include "run/run.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "analysis/audio_source.hpp"
#include "analysis/track_analysis.hpp"
#include "common/failure.hpp"
#include "output/result_file.hpp"
#include "run/run_progress.hpp"

namespace speaker_levels::run {

namespace {

// The set is fixed and independent of the locale, and unlike std::isspace it accepts a negative
// char.
bool isblank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Quotes the text as it was given, blanks included. It never returns, so wholenumber needs no
// fallback value after a call.
[[noreturn]] void notwhole(std::string_view text, std::string_view what, std::string_view why) {
  throw failure(failurekind::usage, std::string(what) + " is not a whole number: \"" + std::string(text) + "\"" +
                                        (why.empty() ? "" : " (" + std::string(why) + ")"));
}

// ASCII letters alike whatever their case; every other byte as it is.
bool sameletters(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

// Drops blanks at both ends, takes at most one sign, then wants digits alone: " +007 " gives 7,
// while "1.5", "- 5" and "--5" are refused.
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
  // Reached by empty or blank text and by a lone sign.
  if (number.empty()) notwhole(text, what, "");
  for (const char c : number) {
    if (c < '0' || c > '9') notwhole(text, what, "");
  }
  // Read unsigned because the lowest value, -9223372036854775808, has a magnitude one above the
  // largest positive int64. That magnitude passes the check below only with a minus sign.
  std::uint64_t magnitude = 0;
  const auto parsed = std::from_chars(number.data(), number.data() + number.size(), magnitude);
  constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (parsed.ec != std::errc{} || magnitude > largest + (negative ? 1 : 0)) {
    notwhole(text, what, "beyond 64 bits");
  }
  // The lowest value is returned directly: its magnitude does not fit in int64, so it cannot be
  // converted first and negated after.
  if (negative)
    return magnitude == largest + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(magnitude);
}

std::optional<std::string> informationrequest(const std::vector<std::string>& arguments) {
  if (arguments.size() != 1) return std::nullopt;
  if (arguments[0] == "--version") {
    // For a caller's support log: which FFmpeg decodes, and whether it is ours or the system's.
    return std::string("speaker-levels ") + SPEAKER_LEVELS_VERSION + "\n" + analysis::decoderversion() +
           (SPEAKER_LEVELS_OWN_FFMPEG ? ", built in (our own static build)\n" : ", the system's shared libraries\n");
  }
  // -h as well: it is the first thing a person tries, and no count or name can start with '-h'.
  if (arguments[0] != "--help" && arguments[0] != "-h") return std::nullopt;
  // The man page and the README repeat the usage and the options, and the callers' guide the exit
  // statuses (as listed in common/failure.hpp); tests/documentation_test.py holds them to this.
  return "usage: " + std::string(usageline) + "\n" + "       " + std::string(informationline) + "\n" +
         "\n"
         "Measures each speaker's track, window by window, in dBFS. The tracks lie in\n"
         "~" +
         std::string(workingfolder) +
         "\n"
         "(~ is $HOME), or in DIR with --folder; speaker y is the y-th TRACK name. Writes\n"
         "decibelarrayFULL.json there, one list of readings per speaker (-1000 for a silent\n"
         "window), then removes the tracks (unless --keep).\n"
         "\n"
         "  SPEAKERS            how many speakers (whole number)\n"
         "  WINDOWS_PER_SECOND  windows per second of track (whole number)\n"
         "  TRACK...            one file name per speaker, relative to the working folder\n"
         "\n"
         "Options before SPEAKERS, in any order, each at most once:\n"
         "  --folder DIR  the working folder is DIR (relative to the current folder)\n"
         "  --keep        leave the tracks in place; the result is written as ever\n"
         "\n"
         "Options, each the only argument:\n"
         "  -h, --help  this text\n"
         "  --version   the version, and the FFmpeg it decodes with\n"
         "\n"
         "Exit status: 0 after a complete run; after a failure, one line on standard error and\n"
         "  64 EX_USAGE      the command line\n"
         "  65 EX_DATAERR    a track that is not audio, is damaged or is outside the formats read\n"
         "  66 EX_NOINPUT    a track or the working folder that does not exist\n"
         "  70 EX_SOFTWARE   anything else: out of memory, a limit of the program, an internal error\n"
         "  73 EX_CANTCREAT  the result file cannot be created\n"
         "  74 EX_IOERR      reading or writing failed part way\n"
         "  77 EX_NOPERM     permission denied\n"
         "\n"
         "With SPEAKER_LEVELS_PROGRESS_FD set to an open descriptor, progress goes to it as\n"
         "JSON lines.\n";
}

namespace {
[[noreturn]] void badcommandline(const std::string& what) {
  throw failure(failurekind::usage, what + " (usage: " + std::string(argumentsline) + ")");
}

// An error in the options says so on its own, rather than as a count that is not a number.
[[noreturn]] void badoption(const std::string& what) { throw failure(failurekind::usage, what + "; see --help"); }

bool isinformation(const std::string& argument) {
  return argument == "--help" || argument == "-h" || argument == "--version";
}

[[noreturn]] void standsalone(const std::string& option) {
  badcommandline(option + " stands alone: --help (or -h) and --version are each the only argument");
}

// "-x" or "--x": an option. "-3", "-0", "- 3", "-" and "-.5" are left to the speaker count.
bool isoption(const std::string& argument) {
  if (argument.size() < 2 || argument[0] != '-') return false;
  const char c = argument[1];
  return c == '-' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
}  // namespace

commandline readcommandline(const std::vector<std::string>& arguments) {
  commandline line{};
  std::size_t at = 0;  // the speaker count's place, once the options are read
  for (; at < arguments.size() && isoption(arguments[at]); ++at) {
    const std::string& option = arguments[at];
    // `speaker-levels --help 2 10 a.wav` means help, not an unknown option: say how to ask for it.
    if (isinformation(option)) standsalone(option);
    if (option == "--keep") {
      if (line.keep) badoption("option --keep given twice");
      line.keep = true;
    } else if (option == "--folder") {
      if (line.folder) badoption("option --folder given twice");
      if (at + 1 == arguments.size()) badoption("option --folder needs a folder after it");
      line.folder = arguments[++at];
      // An empty name would make the working folder "/".
      if (line.folder->empty()) badoption("option --folder needs a folder, not an empty name");
    } else {
      badoption("unknown option " + option);
    }
  }
  // Only the windows' place is looked at besides, since a track may have any name.
  if (at + 1 < arguments.size()) {
    const std::string& windows = arguments[at + 1];
    if (isinformation(windows)) standsalone(windows);
    if (windows == "--keep" || windows == "--folder") badoption("option " + windows + " comes before SPEAKERS");
  }
  if (arguments.size() - at < 2)
    badcommandline("missing arguments: expected a speaker count, windows per second and track names");
  try {
    line.speakersnumber = wholenumber(arguments[at], "the speaker count");
    line.CutInterval = wholenumber(arguments[at + 1], "the windows per second");
  } catch (const failure& error) {
    badcommandline(error.what());
  }
  line.AudioPathArray.assign(arguments.begin() + static_cast<std::ptrdiff_t>(at) + 2, arguments.end());
  return line;
}

// HOME wins whenever it is set, even to empty text; the account's entry is asked only when it is
// unset.
std::optional<std::string> homedirectory() {
  if (const char* home = std::getenv("HOME")) return std::string(home);
  if (const passwd* account = ::getpwuid(::getuid()); account != nullptr && account->pw_dir != nullptr) {
    return std::string(account->pw_dir);
  }
  return std::nullopt;
}

// Closing slashes are dropped so that "/home/a" and "/home/a/" give the same path; "/" becomes
// empty.
std::string JSONpath(std::string_view home) {
  while (!home.empty() && home.back() == '/') home.remove_suffix(1);
  return std::string(home) + std::string(workingfolder);
}

std::string folderJSONpath(std::string_view folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  return folder == "/" ? std::string(folder) : std::string(folder) + "/";
}

// A name starting with '/' is joined like any other, so it still points below the working folder.
std::string trackpath(const std::string& JSONpath, const std::string& name) { return JSONpath + name; }

void checktracknames(std::int64_t speakersnumber, const std::vector<std::string>& AudioPathArray) {
  if (speakersnumber <= 0) return;
  if (static_cast<std::uint64_t>(speakersnumber) > AudioPathArray.size()) {
    const std::size_t names = AudioPathArray.size();
    badcommandline("missing track names: " + std::to_string(speakersnumber) +
                   (speakersnumber == 1 ? " speaker but " : " speakers but ") + std::to_string(names) +
                   (names == 1 ? " name" : " names"));
  }
  for (std::int64_t y = 0; y < speakersnumber; ++y) {
    const std::string& name = AudioPathArray[static_cast<std::size_t>(y)];
    // The components that lead somewhere: empty ones ("a//b", a leading '/') and "." do not.
    std::vector<std::string_view> components;
    std::size_t begin = 0;
    while (begin <= name.size()) {
      std::size_t end = name.find('/', begin);
      if (end == std::string::npos) end = name.size();
      const std::string_view component = std::string_view(name).substr(begin, end - begin);
      if (component == "..") {
        badcommandline("track name of speaker " + std::to_string(y + 1) + " leaves the working folder: " + name);
      }
      if (!component.empty() && component != ".") components.push_back(component);
      begin = end + 1;
    }
    // The result file itself, read as a track, would be replaced by the new result and then
    // removed as a track: a run that succeeds and leaves no result at all. Letters are compared
    // without their case: where the file system ignores it (macOS's usual one, exFAT),
    // "DecibelArrayFull.json" is that file too.
    if (components.size() == 1 && sameletters(components.front(), output::resultfilename)) {
      badcommandline("track name of speaker " + std::to_string(y + 1) +
                     " leads to the result file, which the run replaces: " + name);
    }
  }
}

void checkworkingfolder(const std::string& JSONpath, const std::string& what) {
  // Without its closing '/', but for the root folder (--folder /).
  const std::string folder = JSONpath.size() > 1 ? JSONpath.substr(0, JSONpath.size() - 1) : JSONpath;
  struct stat status {};
  if (::stat(folder.c_str(), &status) != 0 && errno == ENOENT) {
    throw failure(failurekind::noinput, what + ": the working folder does not exist: " + folder);
  }
}

namespace {

// A name that starts with '/' and leads nowhere is most often a full path typed by hand: the tool
// puts the working folder in front of every name, so such a track is not found.
bool fullpathgiven(const std::string& name, const std::string& path) {
  // lstat does not follow links, so a dangling link counts as present and gets no hint about full
  // paths.
  struct stat status {};
  return name.starts_with('/') && ::lstat(path.c_str(), &status) != 0 && errno == ENOENT;
}

}  // namespace

void analyzeaudio(const std::string& JSONpath, std::int64_t speakersnumber, std::int64_t CutInterval,
                  const std::vector<std::string>& AudioPathArray, std::int64_t readinglimit, aftertracks after) {
  checktracknames(speakersnumber, AudioPathArray);
  trackplaces places(JSONpath, AudioPathArray, speakersnumber);
  progressline terminal;
  progressdescriptor descriptor;
  runprogress progress(speakersnumber, CutInterval, terminal, descriptor, after == aftertracks::keep);
  const std::string resultpath = JSONpath + std::string(output::resultfilename);
  // Each reading goes into the result's new file as it is taken, so that the run holds none.
  output::resultwriter result(places.working(), places.workingerror(), JSONpath);
  std::int64_t readingsleft = readinglimit;
  for (std::int64_t y = 1; y <= speakersnumber; ++y) {
    const std::string& name = AudioPathArray[static_cast<std::size_t>(y - 1)];
    const std::string& path = places.of(y).path;
    // Every track lies in the folder, so its absence shows when the first one is opened.
    if (y == 1) checkworkingfolder(JSONpath, "track " + path + ": cannot open it");
    progress.trackstarted(y, name);
    std::int64_t readings = 0;
    result.startspeaker();
    try {
      places.read(y, [&](int folder, const std::string& track) {
        readings = analysis::streamtrack(
            folder, track, path, CutInterval, readingsleft,
            [&result](analysis::levelreading reading) { result.reading(reading); },
            [&progress](double fraction) { progress.trackread(fraction); });
      });
    } catch (const failure& error) {
      if (!fullpathgiven(name, path)) throw;
      throw failure(error.kind(), std::string(error.what()) + " (track names are relative to the working folder)");
    }
    result.endspeaker();
    readingsleft -= readings;
    progress.trackfinished(readings);
  }
  terminal.clear();
  if (speakersnumber <= 0) checkworkingfolder(JSONpath, "cannot open the result file: " + resultpath);
  result.finish();
  const std::int64_t removed = after == aftertracks::keep ? 0 : removetracks(places);
  progress.finished(resultpath, removed);
}

std::int64_t removetracks(const trackplaces& places) {
  std::int64_t removed = 0;
  for (std::int64_t y = 1; y <= places.size(); ++y) {
    if (places.remove(y)) ++removed;
  }
  return removed;
}

void runtool(const std::vector<std::string>& arguments) {
  const commandline line = readcommandline(arguments);
  std::string folder;
  if (line.folder) {
    folder = folderJSONpath(*line.folder);
  } else {
    const std::optional<std::string> home = homedirectory();
    // Without a home there is no working folder to find the tracks in.
    if (!home) {
      throw failure(failurekind::noinput, "cannot find the home directory: HOME is not set and the account has none");
    }
    folder = JSONpath(*home);
  }
  analysis::setupdecoder();
  analyzeaudio(folder, line.speakersnumber, line.CutInterval, line.AudioPathArray, analysis::maxreadings,
               line.keep ? aftertracks::keep : aftertracks::remove);
}

}  // namespace speaker_levels::run
