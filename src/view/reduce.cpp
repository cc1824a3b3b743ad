/*
 * Condenses per-window readings and speaker choices into a limited number of columns, and picks
 * the steps and labels of a time axis. Both reductions split windows by the same rule, so their
 * columns line up when the window and column counts match. Passing the longest track's length as
 * the window count keeps shorter tracks on the same time scale.
 */
#include "view/reduce.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace speaker_levels::view {

// Having no more columns than windows leaves no column without a window.
std::size_t columncount(std::size_t windows, std::size_t maxcolumns) { return std::min(windows, maxcolumns); }

std::pair<std::size_t, std::size_t> columnwindows(std::size_t column, std::size_t columns, std::size_t windows) {
  // windows * c stays far below 2^64: a file would need petabytes before it overflowed.
  const auto edge = [&](std::size_t c) { return windows * c / columns; };
  // Each column ends where the next begins, so no window is lost or counted twice: 10 windows in 4
  // columns give edges 0, 2, 5, 7, 10. Columns must not be 0.
  return {edge(column), edge(column + 1)};
}

std::vector<std::optional<envelopecolumn>> envelope(const levels& readings, std::size_t windows, std::size_t columns) {
  std::vector<std::optional<envelopecolumn>> result(columns);
  for (std::size_t c = 0; c < columns; ++c) {
    const auto [first, last] = columnwindows(c, columns, windows);
    double low = 0, high = 0, sum = 0;
    std::size_t sounding = 0;
    // Columns past the end of a shorter track stay empty.
    for (std::size_t w = first; w < std::min(last, readings.size()); ++w) {
      const double reading = readings[w];
      if (issilent(reading)) continue;
      low = sounding == 0 ? reading : std::min(low, reading);
      high = sounding == 0 ? reading : std::max(high, reading);
      sum += reading;
      ++sounding;
    }
    // The mean is of the sounding readings alone; silent ones would drag it down.
    if (sounding > 0) result[c] = envelopecolumn{low, high, sum / static_cast<double>(sounding)};
  }
  return result;
}

std::size_t windowcount(const std::vector<levels>& speakers) {
  std::size_t longest = 0;
  for (const auto& readings : speakers) longest = std::max(longest, readings.size());
  return longest;
}

std::vector<int> loudestpercolumn(const std::vector<int>& perwindow, std::size_t speakers, std::size_t columns) {
  std::vector<int> result(columns, nobody);
  std::vector<std::size_t> counts(speakers);
  for (std::size_t c = 0; c < columns; ++c) {
    const auto [first, last] = columnwindows(c, columns, perwindow.size());
    std::fill(counts.begin(), counts.end(), 0);
    std::size_t quiet = 0;
    for (std::size_t w = first; w < last; ++w) {
      if (perwindow[w] == nobody)
        ++quiet;
      else
        ++counts[static_cast<std::size_t>(perwindow[w])];
    }
    const auto most = std::max_element(counts.begin(), counts.end());  // first of equals
    // A tie with quiet goes to the speaker: counts {2, 2} with 2 quiet windows give speaker 0.
    if (most != counts.end() && *most > 0 && *most >= quiet) result[c] = static_cast<int>(most - counts.begin());
  }
  return result;
}

std::string timelabel(long long seconds) {
  const long long hours = seconds / 3600, minutes = seconds / 60 % 60, secs = seconds % 60;
  std::string text = std::to_string(hours) + ":";
  if (minutes < 10) text += '0';
  text += std::to_string(minutes) + ":";
  if (secs < 10) text += '0';
  return text + std::to_string(secs);
}

long long tickstep(double duration, int maxticks) {
  static constexpr std::array<long long, 16> steps{1,   2,   5,   10,   15,   30,   60,    120,
                                                   300, 600, 900, 1800, 3600, 7200, 10800, 21600};
  const double needed = duration / std::max(maxticks, 1);
  for (const long long step : steps)
    if (static_cast<double>(step) >= needed) return step;
  if (needed <= 43200) return 43200;
  // Beyond half a day, steps are whole days: 100000 s needed gives 172800.
  return 86400 * static_cast<long long>(std::ceil(needed / 86400));
}

}  // namespace speaker_levels::view
