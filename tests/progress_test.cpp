#include "run/progress.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace slr = speaker_levels::run;

TEST(ProgressLine, RedrawsOnlyWhenThePercentageChangesAndClearsItself) {
  std::ostringstream out;
  {
    slr::progressline line(out, true);
    line.show(1, 2, "a.wav", 0.421);
    line.show(1, 2, "a.wav", 0.4299);  // still 42%: nothing new
    line.show(2, 2, std::string(60, 'n') + ".m4a", 1.5);
  }
  EXPECT_EQ(out.str(),
            "\r\x1b[Kspeaker 1/2 a.wav: 42%"
            "\r\x1b[Kspeaker 2/2 ..." +
                std::string(33, 'n') +
                ".m4a: 100%"
                "\r\x1b[K");
}

TEST(ProgressLine, SaysNothingWhenNotATerminal) {
  std::ostringstream out;
  {
    slr::progressline line(out, false);
    line.show(1, 1, "a.wav", 0.5);
  }
  EXPECT_EQ(out.str(), "");
}

// A name holds whatever bytes the caller gave it; none reaches the terminal raw, so a name cannot
// move the cursor, clear the screen or break the line. Long names are cut after escaping.
TEST(ProgressLine, ShowsTheNameEscaped) {
  std::ostringstream out;
  {
    slr::progressline line(out, true);
    line.show(1, 2, "a\x1b[2J\r\n\x7f.wav", 0.5);
    line.show(2, 2, std::string(20, '\x01') + "x.wav", 0.5);  // 85 characters once escaped
  }
  std::string cut = "...";
  for (int i = 0; i < 8; ++i) cut += "\\x01";
  EXPECT_EQ(out.str(),
            "\r\x1b[Kspeaker 1/2 a\\x1b[2J\\x0d\\n\\x7f.wav: 50%\r\x1b[Kspeaker 2/2 " + cut + "x.wav: 50%\r\x1b[K");
}
