/*
 * Checks how a long list of window readings is cut down to a limited number of chart columns, and
 * how the time axis is labelled. Windows are first shared out as half-open index ranges, one per
 * column. Levels then become a low, high and mean for each column, and per-window speaker indexes
 * become one winner for each column. The cases are small enough to work out by hand.
 */
#include "view/reduce.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <tuple>

namespace speaker_levels::view {
namespace {

constexpr double silent = std::numeric_limits<double>::quiet_NaN();

TEST(Columns, SplitTheWindowsEvenlyWithoutGapsOrOverlap) {
  // 108000 windows over 1446 columns is about 74.7 each, so columns must hold 74 or 75. With 1445
  // windows a full 1446 columns would leave one empty, so fewer are needed.
  for (const auto& [windows, maxcolumns] :
       {std::tuple<std::size_t, std::size_t>{108000, 1446}, {1447, 1446}, {1445, 1446}, {7, 3}, {1, 1446}}) {
    const std::size_t columns = columncount(windows, maxcolumns);
    ASSERT_LE(columns, maxcolumns);
    std::size_t next = 0, smallest = windows, largest = 0;
    for (std::size_t c = 0; c < columns; ++c) {
      const auto [first, last] = columnwindows(c, columns, windows);
      ASSERT_EQ(first, next) << windows << " windows, column " << c;
      smallest = std::min(smallest, last - first);
      largest = std::max(largest, last - first);
      next = last;
    }
    EXPECT_EQ(next, windows);
    EXPECT_GE(smallest, 1u) << windows << " windows";
    EXPECT_LE(largest - smallest, 1u) << windows << " windows";
  }
  // No windows must give no columns, so a loop over the columns has nothing to ask a range for.
  EXPECT_EQ(columncount(0, 1446), 0u);
}

TEST(Envelope, GivesLowHighAndMeanPerColumnAndGapsWhereAllIsSilent) {
  const levels readings{-10, -30, silent, silent, -20, silent};
  const auto columns = envelope(readings, 6, 3);
  ASSERT_EQ(columns.size(), 3u);
  ASSERT_TRUE(columns[0]);
  EXPECT_DOUBLE_EQ(columns[0]->low, -30);
  EXPECT_DOUBLE_EQ(columns[0]->high, -10);
  // The mean is taken over the decibel values themselves: (-10 + -30) / 2 = -20. Averaging power
  // instead would give about -13.
  EXPECT_DOUBLE_EQ(columns[0]->mean, -20);
  EXPECT_FALSE(columns[1]);
  ASSERT_TRUE(columns[2]);  // silence beside a level in one column does not pull it down
  EXPECT_DOUBLE_EQ(columns[2]->low, -20);
  EXPECT_DOUBLE_EQ(columns[2]->high, -20);
}

TEST(Envelope, AShorterListIsAGapAtTheEnd) {
  // Eight windows in four columns is two each, so the three readings end halfway through the
  // second column.
  const auto columns = envelope({-5, -6, -7}, 8, 4);
  EXPECT_TRUE(columns[0]);
  EXPECT_TRUE(columns[1]);  // windows 2 and 3: only window 2 exists
  EXPECT_DOUBLE_EQ(columns[1]->high, -7);
  EXPECT_FALSE(columns[2]);
  EXPECT_FALSE(columns[3]);
}

TEST(Loudest, EachColumnShowsWhatWasMostOftenTheCase) {
  const std::vector<int> perwindow{
      1,      1,      0,      nobody,  // speaker 2 most often
      nobody, nobody, nobody, 0,       // mostly nobody
      nobody, nobody, 2,      2,       // speaker 3 ties with nobody: someone spoke
      1,      0,      1,      0,       // a tie between speakers: the lower number
  };
  // Entries are speaker indexes from 0, four windows to a column.
  EXPECT_EQ(loudestpercolumn(perwindow, 3, 4), (std::vector<int>{1, nobody, 2, 0}));
}

TEST(TimeLabel, IsHoursMinutesSeconds) {
  for (const auto& [seconds, label] : {std::pair<long long, const char*>{0, "0:00:00"},
                                       {59, "0:00:59"},
                                       {60, "0:01:00"},
                                       {3599, "0:59:59"},
                                       {3600, "1:00:00"},
                                       {10805, "3:00:05"},
                                       {360000, "100:00:00"}})
    EXPECT_EQ(timelabel(seconds), label);
}

TEST(TimeLabel, TicksAreRoundAndNotTooMany) {
  // The step is the smallest round one giving at most 10 intervals: 18001 / 1800 is just over 10,
  // so 3600 is used, while 432000 / 43200 is exactly 10 and passes. A zero duration still needs a
  // step above zero, as it is a divisor below.
  for (const auto& [duration, step] : {std::pair<double, long long>{0, 1},
                                       {0.5, 1},
                                       {9, 1},
                                       {240, 30},
                                       {10800, 1800},
                                       {18001, 3600},
                                       {5 * 86400.0, 43200},
                                       {30 * 86400.0, 259200}}) {
    EXPECT_EQ(tickstep(duration, 10), step) << duration;
    EXPECT_LE(duration / static_cast<double>(step), 10.0);
  }
}

}  // namespace
}  // namespace speaker_levels::view
