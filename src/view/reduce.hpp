// Turning per-window readings into what a picture of fixed width can show.
//
// A 3-hour result at 10 windows per second has 108,000 windows per speaker, far more than there
// are pixels across. The picture gives each pixel column the windows that fall in it and draws
// their lowest and highest level (and their mean), so its size depends on the width, not the length.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "view/result_reader.hpp"

namespace speaker_levels::view {

// How many columns to draw for `windows` windows when at most `maxcolumns` fit: one per window
// while there are few, so that no column is left without a window of its own.
std::size_t columncount(std::size_t windows, std::size_t maxcolumns);

// The windows [first, last) that column `column` of `columns` covers. Columns split the windows
// as evenly as whole windows allow and together cover each exactly once.
std::pair<std::size_t, std::size_t> columnwindows(std::size_t column, std::size_t columns, std::size_t windows);

struct envelopecolumn {
  double low;
  double high;
  double mean;
};

// One entry per column for a speaker's readings, with windows counting from the start of the
// result (a speaker whose list is shorter than `windows` is silent for the rest). A column whose
// windows are all silent is empty, which the picture draws as a gap.
std::vector<std::optional<envelopecolumn>> envelope(const levels& readings, std::size_t windows, std::size_t columns);

// The number of windows in the longest speaker's list: the length of the result.
std::size_t windowcount(const std::vector<levels>& speakers);

// Marks a window or column where nobody speaks.
inline constexpr int nobody = -1;

// For each column, what was most often the case among its windows: a speaker, or nobody. A tie
// goes to a speaker over nobody (someone did speak there) and then to the lower speaker number.
std::vector<int> loudestpercolumn(const std::vector<int>& perwindow, std::size_t speakers, std::size_t columns);

// A time as h:mm:ss ("0:00:05", "12:34:56"); hours are not limited to a day.
std::string timelabel(long long seconds);

// The longest time the axis can show, in seconds (2^53, some 285 million years). Up to here
// every whole second is exact in a double, so tick positions, steps and labels all fit their
// types; beyond it the tick loop would stop advancing or overflow. Only a rate far below any a
// result is made with gets there, and the picture refuses it.
inline constexpr double longestduration = 0x1p53;

// A readable distance in whole seconds between time-axis ticks (1, 2, 5, 10, 15, 30 s, 1, 2, 5,
// 10, 15, 30 min, 1, 2, 3, 6, 12 h, then whole days) so that `duration` seconds get at most
// `maxticks` intervals.
long long tickstep(double duration, int maxticks);

}  // namespace speaker_levels::view
