// speaker-levels-view: draws a result file as an SVG picture.
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "view/chart.hpp"
#include "view/result_reader.hpp"

namespace {

constexpr std::string_view usage =
    "usage: speaker-levels-view RESULT.json OUT.svg [--rate N] [--threshold DB]\n"
    "       speaker-levels-view --help | --version\n"
    "\n"
    "Draws a result file (decibelarrayFULL.json) as a standalone SVG picture: one lane per\n"
    "speaker with its level over time (-70 to 0 dBFS, silent windows left blank, the time\n"
    "after a shorter track has ended hatched), a strip showing which speaker is loudest, and\n"
    "a time axis in h:mm:ss. A result without speakers ({}) is drawn as a note saying so.\n"
    "\n"
    "  --rate N        windows per second the result was made with (default 10)\n"
    "  --threshold DB  level in dBFS a speaker must reach to count as loudest (default -50)\n"
    "                  (both may also be given as --rate=N, --threshold=DB)\n"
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
    if (argument == "--rate" || argument == "--threshold") {
      if (!attached && i + 1 == arguments.size())
        throw std::runtime_error("invalid option: " + std::string(argument) + ": a value must follow");
      const double value = optionnumber(argument, attached ? *attached : arguments[++i]);
      if (argument == "--rate") {
        if (value <= 0) throw std::runtime_error("invalid option: --rate: windows per second must be above 0");
        options.rate = value;
      } else {
        options.threshold = value;
      }
    } else if (argument.starts_with("-") && argument.size() > 1) {
      throw std::runtime_error("invalid option: " + std::string(arguments[i]) + ": unknown (see --help)");
    } else {
      files.emplace_back(argument);
    }
  }
  if (files.size() != 2) throw std::runtime_error("invalid arguments: expected RESULT.json and OUT.svg (see --help)");

  const auto speakers = speaker_levels::view::readresultfile(files[0]);
  options.title = std::filesystem::path(files[0]).filename().string();
  const std::string picture = speaker_levels::view::renderchart(speakers, options);

  std::ofstream out(files[1], std::ios::binary | std::ios::trunc);
  if (!out) throw speaker_levels::view::fileerror("cannot create the picture", files[1], std::strerror(errno));
  out.write(picture.data(), static_cast<std::streamsize>(picture.size()));
  out.close();
  if (!out) throw speaker_levels::view::fileerror("cannot write the picture", files[1], std::strerror(errno));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(std::vector<std::string_view>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::cerr << "speaker-levels-view: error: " << e.what() << '\n';
    return 1;
  }
}
