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
