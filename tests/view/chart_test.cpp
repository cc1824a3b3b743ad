#include "view/chart.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace speaker_levels::view {
namespace {

constexpr double silent = std::numeric_limits<double>::quiet_NaN();

// Checks that every element is closed in order and every attribute value is quoted: enough to
// catch a broken picture without pulling in an XML library. Returns what is wrong, or "".
std::string xmlproblem(const std::string& svg) {
  std::vector<std::string> open;
  for (std::size_t at = svg.find('<'); at != std::string::npos; at = svg.find('<', at + 1)) {
    const std::size_t end = svg.find('>', at);
    if (end == std::string::npos) return "unclosed tag at " + std::to_string(at);
    const std::string tag = svg.substr(at + 1, end - at - 1);
    if (tag.starts_with("?")) continue;
    if (tag.find('<') != std::string::npos) return "'<' inside a tag at " + std::to_string(at);
    const std::string name =
        tag.substr(tag.starts_with("/") ? 1 : 0, tag.find_first_of(" /", 1) - (tag.starts_with("/") ? 1 : 0));
    if (tag.starts_with("/")) {
      if (open.empty() || open.back() != name) return "</" + name + "> does not close the open element";
      open.pop_back();
    } else if (!tag.ends_with("/")) {
      open.push_back(name);
    }
    std::size_t quotes = 0;
    for (const char c : tag) quotes += c == '"';
    if (quotes % 2 != 0) return "unbalanced quotes in <" + name + ">";
  }
  if (!open.empty()) return "<" + open.back() + "> is never closed";
  if (svg.find("nan") != std::string::npos || svg.find("inf") != std::string::npos) return "a number that is not one";
  return "";
}

// A plausible long meeting: bursts of speech by turns, a level below the floor and one above
// 0 dBFS now and then, and stretches of silence.
std::vector<levels> meeting(std::size_t speakers, std::size_t windows) {
  std::vector<levels> result(speakers, levels(windows));
  std::uint32_t noise = 12345;
  for (std::size_t w = 0; w < windows; ++w) {
    const std::size_t talker = w / 87 % speakers;
    for (std::size_t s = 0; s < speakers; ++s) {
      noise = noise * 1664525u + 1013904223u;
      const double jitter = static_cast<double>(noise >> 24) / 256.0 * 12;
      double level = s == talker ? -30 + jitter : -58 + jitter;
      if (noise % 97 == 0) level = silent;
      if (noise % 1009 == 0) level = -123.4567;
      if (noise % 1013 == 0) level = 3.25;
      result[s][w] = level;
    }
  }
  return result;
}

TEST(Chart, ThreeHoursOfFourSpeakersStaySmallAndWellFormed) {
  const auto speakers = meeting(4, 3 * 3600 * 10);
  const std::string svg = renderchart(speakers, {.rate = 10, .rule = {}, .title = "meeting.json"});
  EXPECT_LT(svg.size(), 1'000'000u);
  EXPECT_EQ(xmlproblem(svg), "");
  EXPECT_NE(svg.find(">3:00:00</text>"), std::string::npos);
  EXPECT_NE(svg.find(">Speaker 4</text>"), std::string::npos);
}

TEST(Chart, EdgeShapesStayWellFormed) {
  const std::vector<std::vector<levels>> shapes{
      {{}},                                       // no windows at all
      {{-20.0}},                                  // a single window
      {{silent, silent}, {silent, silent}},       // only silence
      std::vector<levels>(14, levels{-30, -40}),  // more speakers than colours, legend wraps
  };
  for (const auto& speakers : shapes) {
    const std::string svg = renderchart(speakers, {.rate = 10, .rule = {}, .title = "a&b<c>\".json"});
    EXPECT_EQ(xmlproblem(svg), "") << svg;
    EXPECT_NE(svg.find("a&amp;b&lt;c&gt;&quot;.json"), std::string::npos);
  }
}

TEST(Chart, SilenceBreaksTheLevelLine) {
  levels readings(3000, -30.0);
  std::fill(readings.begin() + 1000, readings.begin() + 2000, silent);
  const std::string svg = renderchart({readings}, {});
  const std::string start = "stroke-width=\"1.3\" stroke=\"#0072B2\" d=\"";
  const std::size_t at = svg.find(start);
  ASSERT_NE(at, std::string::npos);
  const std::string path = svg.substr(at + start.size(), svg.find('"', at + start.size()) - at - start.size());
  EXPECT_EQ(std::count(path.begin(), path.end(), 'M'), 2) << "one piece before the silence, one after";
}

// A track that ended before the longest one is hatched from its end on; silence inside a track,
// even at its very end, is not: the two must not look alike.
TEST(Chart, WhereAShorterTrackEndsIsNotDrawnAsSilence) {
  const std::string hatched = "fill=\"url(#ended)\"";
  levels silenttail(1000, -30.0);
  std::fill(silenttail.begin() + 250, silenttail.end(), silent);
  const std::string full = renderchart({levels(1000, -30.0), silenttail}, {});
  EXPECT_EQ(full.find(hatched), std::string::npos);

  // Speaker 2 ends a quarter of the way in: 130 + 1446 / 4 = 491.5 to the right edge.
  const std::string svg = renderchart({levels(1000, -30.0), levels(250, -30.0), levels()}, {});
  EXPECT_EQ(xmlproblem(svg), "");
  const std::size_t second = svg.find(hatched);
  ASSERT_NE(second, std::string::npos);
  const std::size_t rect = svg.rfind("<rect ", second);
  EXPECT_TRUE(svg.compare(rect, second - rect, "<rect x=\"491.5\" y=\"220\" width=\"1084.5\" height=\"120\" ") == 0)
      << svg.substr(rect, second - rect);
  EXPECT_NE(svg.find(">track ended</text>"), std::string::npos);
  // Speaker 3 has no readings at all: its whole lane is hatched.
  const std::size_t third = svg.find(hatched, second + 1);
  ASSERT_NE(third, std::string::npos);
  EXPECT_NE(svg.rfind("<rect x=\"130\" y=\"352\" width=\"1446\" height=\"120\" ", third), std::string::npos);
  EXPECT_EQ(svg.find(hatched, third + 1), std::string::npos);
}

// The label at a track's end stays inside the plot and beside the end line: in the hatched part
// where it fits, before the line where the track ends close to the right edge. Its width is
// taken as 0.6 of the font size a character, more than the font needs.
TEST(Chart, TheTrackEndLabelStaysInsideThePlot) {
  constexpr double plotleft = 130;
  constexpr double plotright = 130 + 1446;
  struct row {
    std::size_t readings;  // of 1000 windows
    std::string label;
  };
  for (const row& r : {row{250, "track ended"}, row{1, "track ended"}, row{950, "track ended"}, row{990, "track ended"},
                       row{999, "track ended"}, row{0, "no readings"}}) {
    SCOPED_TRACE(r.readings);
    const std::string svg = renderchart({levels(1000, -30.0), levels(r.readings, -30.0)}, {});
    const std::size_t end = svg.find(">" + r.label + "</text>");
    ASSERT_NE(end, std::string::npos);
    const std::string element = svg.substr(svg.rfind("<text ", end), end - svg.rfind("<text ", end));
    const auto attribute = [&element](const std::string& name) {
      const std::size_t at = element.find(" " + name + "=\"");
      if (at == std::string::npos) return std::string();
      const std::size_t begin = at + name.size() + 3;
      return element.substr(begin, element.find('"', begin) - begin);
    };
    const double x = std::stod(attribute("x"));
    const double width = 0.6 * std::stod(attribute("font-size")) * static_cast<double>(r.label.size());
    const bool atend = attribute("text-anchor") == "end";
    const double line = plotleft + static_cast<double>(r.readings) / 1000.0 * (plotright - plotleft);
    const double left = atend ? x - width : x;
    const double right = atend ? x : x + width;
    EXPECT_GE(left, plotleft) << element;
    EXPECT_LE(right, plotright) << element;
    // Beside the line: just after it in the hatched part, or just before it.
    EXPECT_TRUE(atend ? right <= line && right > line - 10 : left >= line && left < line + 10)
        << element << " against the end line at " << line;
  }
}

TEST(Chart, AResultWithoutSpeakersSaysSo) {
  const std::string svg = renderchart({}, {.rate = 10, .rule = {}, .title = "decibelarrayFULL.json"});
  EXPECT_EQ(xmlproblem(svg), "");
  EXPECT_NE(svg.find(">No speakers in this result</text>"), std::string::npos);
  EXPECT_EQ(svg.find("Loudest"), std::string::npos);
}

TEST(Chart, LoudestStripMergesAWholeRunIntoOneBlock) {
  // Speaker 2 speaks all along, with short pauses to its floor that stay inside the turn;
  // speaker 1's channel only ever shows its floor. So the strip is one block of speaker 2's
  // colour across the plot.
  std::vector<levels> speakers{levels(5000, -40.0), levels(5000, -20.0)};
  for (std::size_t w = 0; w < 5000; w += 20) speakers[1][w] = -70;
  const std::string svg = renderchart(speakers, {});
  EXPECT_NE(svg.find("width=\"1446\" height=\"26\" fill=\"#D55E00\""), std::string::npos);
  EXPECT_EQ(svg.find("height=\"26\" fill=\"#0072B2\""), std::string::npos);

  // Below the threshold nobody speaks and no block is drawn.
  chartoptions options;
  options.rule.threshold = -10.25;
  const std::string quiet = renderchart(speakers, options);
  EXPECT_EQ(quiet.find("height=\"26\" fill=\"#D55E00\""), std::string::npos);
  EXPECT_EQ(quiet.find("height=\"26\" fill=\"#0072B2\""), std::string::npos);
  EXPECT_NE(quiet.find("(at -10.25 dBFS or more,"), std::string::npos);
}

TEST(Chart, TheRateSetsTheTimeAxis) {
  const std::vector<levels> speakers{levels(1200, -30.0)};
  chartoptions options;
  EXPECT_NE(renderchart(speakers, options).find(">0:02:00</text>"), std::string::npos);  // 10 by default
  options.rate = 40;
  const std::string fast = renderchart(speakers, options);
  EXPECT_NE(fast.find(">0:00:30</text>"), std::string::npos);
  EXPECT_EQ(fast.find(">0:01:00</text>"), std::string::npos);
}

}  // namespace
}  // namespace speaker_levels::view
