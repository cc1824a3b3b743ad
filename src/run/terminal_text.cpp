#include "run/terminal_text.hpp"

namespace speaker_levels::run {

namespace {

bool continuation(unsigned char byte) { return byte >= 0x80 && byte <= 0xbf; }

// The length of the well-formed UTF-8 sequence that starts at text[at], or 0 when none does:
// no overlong forms, no surrogates, nothing beyond U+10FFFF.
std::size_t sequencelength(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80;  // the range of the second byte, narrower after some leads
  unsigned char high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (at + length > text.size() || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (!continuation(byte(i))) return 0;
  }
  return length;
}

// Well-formed characters that must not reach a terminal as they are: the C1 controls (U+0080 to
// U+009F, 0xc2 0x80 to 0xc2 0x9f; U+009B alone is CSI), and the invisible characters that reorder
// the text around them, the bidirectional embeddings and overrides (U+202A to U+202E, 0xe2 0x80
// 0xaa to 0xae) and isolates (U+2066 to U+2069, 0xe2 0x81 0xa6 to 0xa9): with them a name can
// read backwards, or hide what follows it in an error line.
bool unsafecharacter(std::string_view character) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(character[i]); };
  if (character.size() == 2) return byte(0) == 0xc2 && byte(1) <= 0x9f;
  if (character.size() != 3 || byte(0) != 0xe2) return false;
  return (byte(1) == 0x80 && byte(2) >= 0xaa && byte(2) <= 0xae) ||
         (byte(1) == 0x81 && byte(2) >= 0xa6 && byte(2) <= 0xa9);
}

void escapebyte(std::string& line, unsigned char byte) {
  constexpr char digits[] = "0123456789abcdef";
  line += "\\x";
  line += digits[byte >> 4];
  line += digits[byte & 0xf];
}

}  // namespace

std::string escapecontrols(std::string_view text) {
  std::string line;
  line.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte == '\n') {
      line += "\\n";
    } else if (byte == '\t') {
      line += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      escapebyte(line, byte);
    } else if (byte < 0x80) {
      line += static_cast<char>(byte);
    } else if (const std::size_t length = sequencelength(text, at); length == 0) {
      // A stray byte: a terminal reading eight-bit controls would take 0x9b for CSI.
      escapebyte(line, byte);
    } else {
      const std::string_view character = text.substr(at, length);
      if (unsafecharacter(character)) {
        for (const char each : character) escapebyte(line, static_cast<unsigned char>(each));
      } else {
        line.append(character);
      }
      at += length;
      continue;
    }
    ++at;
  }
  return line;
}

std::string keepend(std::string_view shown, std::size_t widest) {
  if (shown.size() <= widest) return std::string(shown);
  constexpr std::string_view cut = "...";
  std::size_t from = shown.size() - (widest > cut.size() ? widest - cut.size() : 0);
  while (from < shown.size() && continuation(static_cast<unsigned char>(shown[from]))) ++from;
  return std::string(cut) + std::string(shown.substr(from));
}

}  // namespace speaker_levels::run
