// Drawing a result as one standalone SVG picture.
#pragma once

#include <string>
#include <vector>

#include "view/result_reader.hpp"
#include "view/turns.hpp"

namespace speaker_levels::view {

struct chartoptions {
  double rate = 10;   // windows per second; the file itself does not say
  turnrule rule;      // who speaks when, which the loudest-speaker strip shows
  std::string title;  // shown at the top, usually the result file's name
};

// The picture's fixed geometry, shared with whoever needs to know how many columns there are.
inline constexpr int chartwidth = 1600;
inline constexpr int plotleft = 130;
inline constexpr int plotwidth = 1446;
inline constexpr double floorlevel = -70;  // the lanes show -70 to 0 dBFS; lower levels sit on the floor

// The whole SVG document: a title, a legend, one lane per speaker with its level envelope over
// time, a strip naming the loudest speaker, and a time axis in h:mm:ss. Numbers are written with
// std::to_chars, so the text does not depend on the locale. Refuses (std::runtime_error) a result
// that at options.rate lasts longer than the time axis can show (longestduration).
std::string renderchart(const std::vector<levels>& speakers, const chartoptions& options);

}  // namespace speaker_levels::view
