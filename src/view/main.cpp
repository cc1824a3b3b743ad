// speaker-levels-view: draws a result file as an SVG picture, or writes its speech turns as RTTM,
// WebVTT or CSV.
#include <cerrno>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "run/terminal_text.hpp"
#include "view/chart.hpp"
#include "view/outputfile.hpp"
#include "view/reduce.hpp"
#include "view/result_reader.hpp"
#include "view/transcript.hpp"

namespace {

constexpr std::string_view usage =
    "usage: speaker-levels-view RESULT.json OUT.svg|OUT.rttm|OUT.vtt|OUT.csv [--rate N] [--threshold DB] [--bridge S] "
    "[--min-turn S]\n"
    "       speaker-levels-view --help | --version\n"
    "\n"
    "Draws a result file (decibelarrayFULL.json) as a standalone SVG picture: one lane per\n"
    "speaker with its level over time (-70 to 0 dBFS, silent windows left blank, the time\n"
    "after a shorter track has ended hatched), a strip showing which speaker is loudest, and\n"
    "a time axis in h:mm:ss. A result without speakers ({}) is drawn as a note saying so.\n"
    "\n"
    "Given OUT.rttm, OUT.vtt or OUT.csv instead, writes who speaks when: each speaker's turns,\n"
    "found from the levels, with the others' leak into each microphone measured from the result\n"
    "itself, as RTTM, as WebVTT (one <v Speaker N> cue per turn) or as CSV (speaker,start,end\n"
    "in seconds). The picture's loudest strip is drawn from the same turns.\n"
    "\n"
    "  --rate N        windows per second the result was made with (default 10)\n"
    "  --threshold DB  level in dBFS a speaker must reach to be speaking (default -50)\n"
    "  --bridge S      pauses shorter than S seconds stay inside a turn (default 0.8)\n"
    "  --min-turn S    turns shorter than S seconds are dropped (default 0.3)\n"
    "                  (each may also be given as --rate=N and so on)\n"
    "  -h, --help      print this text\n"
    "  --version       print the version\n";

// Whether text is a plain decimal number: an optional '-', digits with an optional point, an
// optional exponent ("10", "-40", ".5", "2.5e-1").
bool decimalnumber(std::string_view text) {
  const auto digit = [&](std::size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
  std::size_t i = text.starts_with('-') ? 1 : 0;
  std::size_t digits = 0;
  for (; digit(i); ++i) ++digits;
  if (i < text.size() && text[i] == '.')
    for (++i; digit(i); ++i) ++digits;
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == text.size();
}

// A number given on the command line. Only plain decimal text is taken, so what strtod() would
// read besides (blanks, '+', hexadecimal, "inf") is refused; strtod() does the conversion because
// macOS's libc++ has no std::from_chars for doubles. This program never calls setlocale(), so
// strtod() works in the C locale, with '.' as the decimal point.
double optionnumber(std::string_view option, std::string_view value) {
  const std::string text(value);
  const auto refuse = [&](const std::string& why) {
    throw std::runtime_error("invalid option: " + std::string(option) + ": \"" + text + "\" " + why);
  };
  if (!decimalnumber(text)) refuse("is not a number");
  char* end = nullptr;
  errno = 0;
  const double number = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) refuse("is not a number");
  // Beyond a double's range the number would silently become infinity, 0 or a value with fewer
  // digits than it was given (a subnormal one, which C libraries do not all flag alike).
  if (errno == ERANGE || !std::isfinite(number) || (number != 0 && std::fabs(number) < DBL_MIN)) {
    if (std::fabs(number) >= 1) refuse("is out of range: further from 0 than 1.7976931348623157e+308");
    refuse("is out of range: closer to 0 than 2.2250738585072014e-308");
  }
  return number;
}

int run(const std::vector<std::string_view>& arguments) {
  speaker_levels::view::chartoptions options;
  std::vector<std::string> files;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string_view argument = arguments[i];
    if (argument == "--help" || argument == "-h") {
      std::cout << usage;
      return 0;
    }
    if (argument == "--version") {
      std::cout << "speaker-levels-view " SPEAKER_LEVELS_VIEW_VERSION "\n";
      return 0;
    }
    // An option's value follows it as the next argument or after '=' (--rate=20).
    std::optional<std::string_view> attached;
    if (const std::size_t equals = argument.find('='); argument.starts_with("--") && equals != std::string_view::npos) {
      attached = argument.substr(equals + 1);
      argument = argument.substr(0, equals);
    }
    if (argument == "--rate" || argument == "--threshold" || argument == "--bridge" || argument == "--min-turn") {
      if (!attached && i + 1 == arguments.size())
        throw std::runtime_error("invalid option: " + std::string(argument) + ": a value must follow");
      const double value = optionnumber(argument, attached ? *attached : arguments[++i]);
      if (argument == "--rate") {
        if (value <= 0) throw std::runtime_error("invalid option: --rate: windows per second must be above 0");
        options.rate = value;
      } else if (argument == "--threshold") {
        options.rule.threshold = value;
      } else {
        if (value < 0)
          throw std::runtime_error("invalid option: " + std::string(argument) + ": seconds must be 0 or more");
        (argument == "--bridge" ? options.rule.bridge : options.rule.shortest) = value;
      }
    } else if (argument.starts_with("-") && argument.size() > 1) {
      throw std::runtime_error("invalid option: " + std::string(arguments[i]) + ": unknown (see --help)");
    } else {
      files.emplace_back(argument);
    }
  }
  if (files.size() != 2)
    throw std::runtime_error("invalid arguments: expected RESULT.json and OUT.svg, .rttm, .vtt or .csv (see --help)");
  // Refused before the result is read: a name that picks no form is a slip of the caller's.
  const auto form = speaker_levels::view::formofname(files[1]);
  if (!form) {
    const std::string extension = std::filesystem::path(files[1]).extension().string();
    throw std::runtime_error("invalid arguments: " + files[1] + ": " +
                             (extension.empty() ? std::string("it has no extension to pick a form")
                                                : "the extension \"" + extension + "\" picks no form") +
                             "; the forms are .svg, .rttm, .vtt and .csv");
  }

  const auto speakers = speaker_levels::view::readresultfile(files[0]);
  if (*form == speaker_levels::view::outputform::svg) {
    options.title = std::filesystem::path(files[0]).filename().string();
    speaker_levels::view::writeoutputfile(files[1], speaker_levels::view::renderchart(speakers, options),
                                          "the picture");
    return 0;
  }
  // Times up to 2^53 s are whole milliseconds a long long holds; the picture refuses the same.
  const std::size_t windows = speaker_levels::view::windowcount(speakers);
  if (!(static_cast<double>(windows) / options.rate <= speaker_levels::view::longestduration)) {
    char rate[32];
    const auto written = std::to_chars(rate, rate + sizeof rate, options.rate);
    throw std::runtime_error("cannot time the turns: at " + std::string(rate, written.ptr) +
                             " windows per second, its " + std::to_string(windows) +
                             " windows last longer than 2^53 s; give the rate the result was made with");
  }
  const auto turns = speaker_levels::view::findturns(speakers, options.rate, options.rule);
  speaker_levels::view::writeoutputfile(
      files[1],
      speaker_levels::view::transcripttext(*form, turns, options.rate, speaker_levels::view::rttmfileid(files[0])),
      "the turns");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(std::vector<std::string_view>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    // Names may hold any byte: written out as the tool's error line does, so this stays one line.
    std::cerr << "speaker-levels-view: error: " << speaker_levels::run::escapecontrols(e.what()) << '\n';
    return 1;
  }
}
