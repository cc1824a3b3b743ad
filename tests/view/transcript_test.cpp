// The file id RTTM's lines carry, from a result's name.
#include "view/transcript.hpp"

#include <gtest/gtest.h>

#include <string>

namespace speaker_levels::view {
namespace {

// Readers split an RTTM line at any white space (Python's str.split() among them, which takes
// Unicode's and the separators 0x1c to 0x1f for it too), so none may stay in the id, or the
// line has eleven fields and the start is read from the channel's place. Other characters,
// ASCII or not, are kept as they are.
TEST(Transcript, TheFileIdHoldsNoWhiteSpace) {
  const struct {
    std::string name, id;
  } cases[] = {
      {"small meeting.json", "small_meeting"},
      {"dir with space/a\tb\nc\r.json", "a_b_c_"},
      {"take.2.json", "take.2"},
      {"réunion.json", "réunion"},
      {"no\u00a0break.json", "no_break"},
      {"ideographic\u3000space.json", "ideographic_space"},
      {"line\u2028separator\u2029.json", "line_separator_"},
      {"em\u2003thin\u2009narrow\u202fmath\u205fogham\u1680next\u0085.json", "em_thin_narrow_math_ogham_next_"},
      {"unit\x1fseparator.json", "unit_separator"},
      // Characters whose UTF-8 ends in a byte that is white space's elsewhere (à is C3 A0, … is
      // E2 80 A6), and one that is not white space (a zero width space).
      {"voilà….json", "voilà…"},
      {"zero\u200bwidth.json", "zero\u200bwidth"},
  };
  for (const auto& c : cases) EXPECT_EQ(rttmfileid(c.name), c.id) << c.name;
}

}  // namespace
}  // namespace speaker_levels::view
