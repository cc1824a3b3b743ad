#include "view/transcript.hpp"

#include <cctype>
#include <cmath>
#include <filesystem>

namespace speaker_levels::view {
namespace {

// A window's edge in whole milliseconds. w * 1000 is exact in a double, so a rate of 10 or 25
// gives the edge exactly; other rates are rounded to the nearest millisecond.
long long milliseconds(std::size_t window, double rate) {
  return std::llround(static_cast<double>(window) * 1000.0 / rate);
}

void digits(std::string& out, long long value, int width) {
  const std::string text = std::to_string(value);
  if (static_cast<int>(text.size()) < width) out.append(static_cast<std::size_t>(width) - text.size(), '0');
  out += text;
}

// "12.345": seconds with three decimals.
void seconds(std::string& out, long long ms) {
  digits(out, ms / 1000, 1);
  out += '.';
  digits(out, ms % 1000, 3);
}

// WebVTT's "hh:mm:ss.ttt", with hours of two digits or more.
void timestamp(std::string& out, long long ms) {
  digits(out, ms / 3600000, 2);
  out += ':';
  digits(out, ms / 60000 % 60, 2);
  out += ':';
  digits(out, ms / 1000 % 60, 2);
  out += '.';
  digits(out, ms % 1000, 3);
}

// The length of the white space that starts at text[at], or 0: ASCII's, the separators 0x1c to
// 0x1f, and Unicode's in UTF-8 (U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000). These are what readers that split a line at white space split at (Python's
// str.split() among them). A byte that continues a UTF-8 character never starts one of them, so
// the text can be walked byte by byte.
std::size_t whitespaceat(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0U; };
  const unsigned first = byte(at), second = byte(at + 1), third = byte(at + 2);
  if (std::isspace(static_cast<int>(first)) || (first >= 0x1c && first <= 0x1f)) return 1;
  if (first == 0xc2 && (second == 0x85 || second == 0xa0)) return 2;
  const bool wide = (first == 0xe1 && second == 0x9a && third == 0x80) ||
                    (first == 0xe2 && second == 0x80 &&
                     ((third >= 0x80 && third <= 0x8a) || third == 0xa8 || third == 0xa9 || third == 0xaf)) ||
                    (first == 0xe2 && second == 0x81 && third == 0x9f) ||
                    (first == 0xe3 && second == 0x80 && third == 0x80);
  return wide ? 3 : 0;
}

}  // namespace

std::optional<outputform> formofname(std::string_view filename) {
  std::string extension = std::filesystem::path(filename).extension().string();
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (extension == ".svg") return outputform::svg;
  if (extension == ".rttm") return outputform::rttm;
  if (extension == ".vtt") return outputform::webvtt;
  if (extension == ".csv") return outputform::csv;
  return std::nullopt;
}

std::string rttmfileid(std::string_view resultname) {
  const std::string name = std::filesystem::path(resultname).filename().stem().string();
  std::string id;
  for (std::size_t at = 0; at < name.size();) {
    if (const std::size_t space = whitespaceat(name, at); space != 0) {
      id += '_';
      at += space;
    } else {
      id += name[at++];
    }
  }
  return id;
}

std::string transcripttext(outputform form, const std::vector<turn>& turns, double rate, std::string_view fileid) {
  std::string out;
  if (form == outputform::webvtt) out += "WEBVTT\n";
  if (form == outputform::csv) out += "speaker,start,end\n";
  for (const auto& t : turns) {
    const long long start = milliseconds(t.first, rate), end = milliseconds(t.last, rate);
    // Above 1000 windows a second a turn can be shorter than the millisecond the forms count in;
    // one that rounds to nothing is left out (a WebVTT cue must end after it starts).
    if (end <= start) continue;
    const std::string speaker = std::to_string(t.speaker + 1);
    switch (form) {
      case outputform::rttm:
        out += "SPEAKER ";
        out += fileid;
        out += " 1 ";
        seconds(out, start);
        out += ' ';
        seconds(out, end - start);
        out += " <NA> <NA> speaker" + speaker + " <NA> <NA>\n";
        break;
      case outputform::webvtt:
        // The voice's name holds no '&', '<' or '>', nor does the text, so nothing needs escaping.
        out += '\n';
        timestamp(out, start);
        out += " --> ";
        timestamp(out, end);
        out += "\n<v Speaker " + speaker + ">Speaker " + speaker + "\n";
        break;
      case outputform::csv:
        out += speaker + ',';
        seconds(out, start);
        out += ',';
        seconds(out, end);
        out += '\n';
        break;
      case outputform::svg: break;
    }
  }
  return out;
}

}  // namespace speaker_levels::view
