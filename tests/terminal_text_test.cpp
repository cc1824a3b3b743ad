#include "run/terminal_text.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace slr = speaker_levels::run;

namespace {

std::string hex(int byte) {
  char number[8];
  std::snprintf(number, sizeof number, "\\x%02x", byte);
  return number;
}

}  // namespace

TEST(TerminalText, EscapesEveryControlCharacterAndNothingElse) {
  struct row {
    std::string text;
    std::string line;
  };
  std::vector<row> rows;
  // Every C0 control and DEL on its own, between two letters: \n and \t by name, the rest by number.
  for (int byte = 0x01; byte <= 0x7f; byte = byte == 0x1f ? 0x7f : byte + 1) {
    const std::string shown = byte == '\n' ? "\\n" : byte == '\t' ? "\\t" : hex(byte);
    rows.push_back({std::string{'a', static_cast<char>(byte), 'b'}, std::string("a").append(shown).append("b")});
  }
  ASSERT_EQ(rows.size(), 32u);
  EXPECT_EQ(rows[0x1e].line, "a\\x1fb");
  // Every C1 control as UTF-8 writes it (U+0080 to U+009F: 0xc2 0x80 to 0xc2 0x9f), both bytes by
  // number: U+009B alone is CSI to a terminal. U+00A0, the next character, is no control.
  for (int second = 0x80; second <= 0x9f; ++second) {
    rows.push_back({std::string{'a', '\xc2', static_cast<char>(second), 'b'},
                    std::string("a\\xc2").append(hex(second)).append("b")});
  }
  // The invisible characters that reorder text (bidirectional embeddings and overrides, U+202A to
  // U+202E, and isolates, U+2066 to U+2069), every byte by number: U+202E would show the rest of a
  // name backwards. Their neighbours U+2029, U+202F, U+2065 and U+206A are kept.
  for (const int second : {0x80, 0x81}) {
    for (int third = 0xa5; third <= 0xaf; ++third) {
      const std::string character{'\xe2', static_cast<char>(second), static_cast<char>(third)};
      const bool reorders = second == 0x80 ? third >= 0xaa && third <= 0xae : third >= 0xa6 && third <= 0xa9;
      rows.push_back({"a" + character + "b", "a" + (reorders ? "\\xe2" + hex(second) + hex(third) : character) + "b"});
    }
  }
  // A byte that is not part of well-formed UTF-8 is written by number: on its own, 0x9b is CSI to a
  // terminal that reads eight-bit controls.
  for (int byte = 0x80; byte <= 0xff; ++byte) rows.push_back({std::string(1, static_cast<char>(byte)), hex(byte)});
  for (const row& r : {
           row{"plain name.wav: No such file", "plain name.wav: No such file"},
           row{std::string("nul\0end", 7), "nul\\x00end"},
           row{"\r\x1b[2J\x7f", "\\x0d\\x1b[2J\\x7f"},
           row{"back\\slash", "back\\slash"},
           // Well-formed UTF-8 of every length passes as it is.
           row{"caf\xc3\xa9 \xc2\xa0 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\xa4 \xf4\x8f\xbf\xbf",
               "caf\xc3\xa9 \xc2\xa0 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\xa4 \xf4\x8f\xbf\xbf"},
           // What is not: overlong forms, surrogates, beyond U+10FFFF, sequences cut short. Each
           // lead byte is written by number and reading goes on from the next byte.
           row{"\xc0\x80", "\\xc0\\x80"},
           row{"\xe0\x80\x80", "\\xe0\\x80\\x80"},
           row{"\xed\xa0\x80", "\\xed\\xa0\\x80"},
           row{"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
           // Lead bytes of four-byte forms beyond U+10FFFF, followed by continuation bytes: taken
           // as a character, the 0x9b inside would reach the terminal as CSI.
           row{"\xf5\x9b\x80\x80", "\\xf5\\x9b\\x80\\x80"},
           row{"\xf6\x9b\x80\x80", "\\xf6\\x9b\\x80\\x80"},
           row{"\xf7\xbf\xbf\xbf", "\\xf7\\xbf\\xbf\\xbf"},
           row{"\xe6\x97.wav", "\\xe6\\x97.wav"},
           row{"caf\xc3", "caf\\xc3"},
           row{"\xc3\xc3\xa9", "\\xc3\xc3\xa9"},
       }) {
    rows.push_back(r);
  }
  for (const row& r : rows) EXPECT_EQ(slr::escapecontrols(r.text), r.line) << r.line;
}

// A long name is cut from the front, between characters: a multi-byte character at the cut goes
// whole, never leaving a stray byte of it on the terminal.
TEST(TerminalText, KeepsTheEndCutBetweenCharacters) {
  struct row {
    std::string shown;
    std::size_t widest;
    std::string kept;
  };
  for (const row& r : {
           row{"short.wav", 40, "short.wav"},
           row{std::string(40, 'n'), 40, std::string(40, 'n')},
           row{std::string(41, 'n'), 40, "..." + std::string(37, 'n')},
           // 0xe6 0x97 0xa5 would be cut after its first byte: the whole character goes.
           row{"xx\xe6\x97\xa5" + std::string(6, 'n'), 10, "..." + std::string(6, 'n')},
           row{"xxxx\xe6\x97\xa5" + std::string(4, 'n'), 10, "...\xe6\x97\xa5" + std::string(4, 'n')},
       }) {
    EXPECT_EQ(slr::keepend(r.shown, r.widest), r.kept) << r.shown;
  }
}
