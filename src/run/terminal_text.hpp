// Text from outside the program (a track's name, the home directory, FFmpeg's message) made safe
// for the lines a terminal or a calling program is shown: the error line, the progress line and
// the summary. Such text may hold any byte; shown raw, a name could move the cursor, clear the
// screen, set the window's title or break the error line in two.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace speaker_levels::run {

// The text with every control character written out: \n and \t by name, the other C0 controls,
// DEL, the C1 controls written in UTF-8 (U+0080 to U+009F: "\xc2\x9b" is the one-character CSI),
// the bidirectional embeddings, overrides and isolates (U+202A to U+202E, U+2066 to U+2069), which
// could make a name read backwards, and every byte that is not part of well-formed UTF-8 as \xNN,
// byte by byte. Printable ASCII and the rest of UTF-8 are kept as they are, so accented and
// non-Latin names read as given.
std::string escapecontrols(std::string_view text);

// At most `widest` bytes of escaped text: its end, with "..." in front when it is cut (the end
// tells tracks apart). The cut falls between two characters, never inside one.
std::string keepend(std::string_view shown, std::size_t widest);

}  // namespace speaker_levels::run
