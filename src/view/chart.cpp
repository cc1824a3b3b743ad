#include "view/chart.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string_view>

#include "view/reduce.hpp"

namespace speaker_levels::view {
namespace {

// Okabe and Ito's colour-blind safe set (without its yellow, which is lost on white) first, since
// most results have few speakers, then further tones that stay apart from those; past twelve
// speakers the colours repeat, their lanes are still labelled.
constexpr std::array<std::string_view, 12> palette{"#0072B2", "#D55E00", "#009E73", "#CC79A7", "#E69F00", "#56B4E9",
                                                   "#8C564B", "#444444", "#7B3294", "#6B8E23", "#B22222", "#1B3A6B"};

std::string_view colour(std::size_t speaker) { return palette[speaker % palette.size()]; }

constexpr int laneheight = 120;
constexpr int lanegap = 12;
constexpr int stripheight = 26;
constexpr double lanepad = 3;  // keeps 0 dBFS off the lane's border

// Appends a number with at most one decimal, dropping a trailing ".0": a tenth of a pixel is
// finer than any screen shows, and short numbers keep a 3-hour picture small.
void num(std::string& out, double value) {
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 1);
  if (ec != std::errc{}) {
    out += '0';
    return;
  }
  if (end - buffer >= 2 && end[-1] == '0' && end[-2] == '.') end -= 2;
  const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  out += text == "-0" ? "0" : text;
}

// A value the caller gave (rate, threshold), written back exactly as short as it can be.
std::string shortest(double value) {
  char buffer[32];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return ec == std::errc{} ? std::string(buffer, end) : std::string("?");
}

void escaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
}

void text(std::string& out, double x, double y, std::string_view content, std::string_view attributes = {}) {
  out += "<text x=\"";
  num(out, x);
  out += "\" y=\"";
  num(out, y);
  out += '"';
  if (!attributes.empty()) {
    out += ' ';
    out += attributes;
  }
  out += '>';
  escaped(out, content);
  out += "</text>\n";
}

void rect(std::string& out, double x, double y, double width, double height, std::string_view attributes) {
  out += "<rect x=\"";
  num(out, x);
  out += "\" y=\"";
  num(out, y);
  out += "\" width=\"";
  num(out, width);
  out += "\" height=\"";
  num(out, height);
  out += "\" ";
  out += attributes;
  out += "/>\n";
}

std::string fill(std::string_view colour) { return "fill=\"" + std::string(colour) + "\""; }

std::string speakername(std::size_t speaker) { return "Speaker " + std::to_string(speaker + 1); }

std::string levellabel(double level) {
  std::string label;
  num(label, level);
  return label;
}

// Where the picture's parts go; the legend wraps, so everything below it moves with it.
struct layout {
  std::size_t speakers;
  int legendlines;
  double lanestop() const { return 66.0 + 22.0 * legendlines; }
  double lanetop(std::size_t speaker) const {
    return lanestop() + static_cast<double>(speaker) * (laneheight + lanegap);
  }
  double lanesbottom() const { return lanetop(speakers) - lanegap; }
  double striptop() const { return lanesbottom() + 10; }
  double axistop() const { return striptop() + stripheight; }
  double height() const { return axistop() + 62; }
};

double levely(double lanetop, double level) {
  const double clamped = std::clamp(level, floorlevel, 0.0);
  return lanetop + lanepad + clamped / floorlevel * (laneheight - 2 * lanepad);
}

// The legend: one swatch per speaker, wrapped before the note at the right of its first line.
// Returns the number of lines.
int legend(std::string& out, std::size_t speakers, double top, bool draw) {
  double x = plotleft;
  int lines = 1;
  for (std::size_t s = 0; s < speakers; ++s) {
    const std::string name = speakername(s);
    const double advance = 30 + 8.0 * static_cast<double>(name.size());
    if (x + advance > plotleft + plotwidth - 600 && x > plotleft) {
      x = plotleft;
      ++lines;
    }
    if (draw) {
      const double y = top + 22.0 * (lines - 1);
      rect(out, x, y - 11, 14, 14, fill(colour(s)));
      text(out, x + 20, y, name);
    }
    x += advance;
  }
  return lines;
}

// A speaker whose list is shorter than the longest one has no track left after its last window.
// That time is hatched behind a line at the end, so it cannot pass for silence inside the track,
// which stays blank.
void trackend(std::string& out, double top, std::size_t readings, std::size_t windows) {
  if (readings >= windows) return;
  const double x = plotleft + static_cast<double>(readings) / static_cast<double>(windows) * plotwidth;
  rect(out, x, top, plotleft + plotwidth - x, laneheight, "fill=\"url(#ended)\"");
  out += "<path stroke=\"#555\" stroke-width=\"1.5\" d=\"M";
  num(out, x);
  out += ' ';
  num(out, top);
  out += 'v';
  num(out, laneheight);
  out += "\"/>\n";
  // The label goes into the hatched part when it fits there, else before the line.
  const bool fitsafter = x + 80 < plotleft + plotwidth;
  text(out, fitsafter ? x + 5 : x - 5, top + 15, readings == 0 ? "no readings" : "track ended",
       fitsafter ? "font-size=\"11\" fill=\"#444\"" : "text-anchor=\"end\" font-size=\"11\" fill=\"#444\"");
}

void lane(std::string& out, const layout& at, std::size_t speaker, const levels& readings, std::size_t windows,
          std::size_t columns) {
  const double top = at.lanetop(speaker);
  rect(out, plotleft, top, plotwidth, laneheight, "fill=\"#f7f8fa\" stroke=\"#c9ced6\"");

  // Level grid every 10 dB, labelled every 20 dB.
  out += "<path stroke=\"#e1e5ea\" d=\"";
  for (int level = -10; level > floorlevel; level -= 10) {
    out += 'M';
    num(out, plotleft);
    out += ' ';
    num(out, levely(top, level));
    out += 'h';
    num(out, plotwidth);
  }
  out += "\"/>\n";
  for (int level = 0; level >= floorlevel + 10; level -= 20)
    text(out, plotleft - 6, levely(top, level) + 4, levellabel(level),
         "text-anchor=\"end\" font-size=\"11\" fill=\"#667\"");

  text(out, 12, top + laneheight / 2.0 - 2, speakername(speaker), "font-weight=\"bold\" " + fill(colour(speaker)));
  text(out, 12, top + laneheight / 2.0 + 14, "dBFS", "font-size=\"11\" fill=\"#667\"");

  if (columns == 0) return;
  const auto columnsenvelope = envelope(readings, windows, columns);
  const double columnwidth = static_cast<double>(plotwidth) / static_cast<double>(columns);
  const auto centre = [&](std::size_t c) { return plotleft + (static_cast<double>(c) + 0.5) * columnwidth; };

  // The band: one vertical stroke per column from its lowest to its highest level, as wide as
  // the column. A column with a single level still gets a 1-pixel mark, or it would vanish.
  out += "<path fill=\"none\" stroke=\"";
  out += colour(speaker);
  out += "\" stroke-opacity=\"0.35\" stroke-width=\"";
  num(out, std::max(columnwidth, 1.0));
  out += "\" d=\"";
  for (std::size_t c = 0; c < columns; ++c) {
    if (!columnsenvelope[c]) continue;
    double high = levely(top, columnsenvelope[c]->high), low = levely(top, columnsenvelope[c]->low);
    if (low - high < 1) {
      const double middle = (low + high) / 2;
      high = middle - 0.5;
      low = middle + 0.5;
    }
    out += 'M';
    num(out, centre(c));
    out += ' ';
    num(out, high);
    out += 'V';
    num(out, low);
  }
  out += "\"/>\n";

  // The mean as a line, broken wherever the speaker was silent for a whole column.
  out += "<path fill=\"none\" stroke-linejoin=\"round\" stroke-width=\"1.3\" stroke=\"";
  out += colour(speaker);
  out += "\" d=\"";
  bool drawing = false;
  for (std::size_t c = 0; c < columns; ++c) {
    if (!columnsenvelope[c]) {
      drawing = false;
      continue;
    }
    const double y = levely(top, columnsenvelope[c]->mean);
    const bool alone = !drawing && (c + 1 == columns || !columnsenvelope[c + 1]);
    out += drawing ? 'L' : 'M';
    // A lone column has no neighbour to join, so it gets a short level stroke of its own.
    num(out, alone ? centre(c) - columnwidth / 2 : centre(c));
    out += ' ';
    num(out, y);
    if (alone) {
      out += 'h';
      num(out, std::max(columnwidth, 1.0));
    }
    drawing = true;
  }
  out += "\"/>\n";
  trackend(out, top, readings.size(), windows);
}

void strip(std::string& out, const layout& at, const std::vector<levels>& speakers, std::size_t columns,
           const chartoptions& options) {
  const double top = at.striptop();
  text(out, 12, top + 17, "Loudest", "font-weight=\"bold\" fill=\"#333\"");
  rect(out, plotleft, top, plotwidth, stripheight, "fill=\"#e6e8eb\"");
  if (columns == 0) return;
  // The turns the text forms give, so that the strip and they agree on every window.
  const auto perwindow = loudestperwindow(speakers, findturns(speakers, options.rate, options.rule));
  const auto percolumn = loudestpercolumn(perwindow, speakers.size(), columns);
  const double columnwidth = static_cast<double>(plotwidth) / static_cast<double>(columns);
  // Neighbouring columns with the same speaker become one rectangle.
  for (std::size_t first = 0; first < columns;) {
    std::size_t last = first + 1;
    while (last < columns && percolumn[last] == percolumn[first]) ++last;
    if (percolumn[first] != nobody) {
      const double x = plotleft + static_cast<double>(first) * columnwidth;
      rect(out, x, top, static_cast<double>(last - first) * columnwidth, stripheight,
           fill(colour(static_cast<std::size_t>(percolumn[first]))));
    }
    first = last;
  }
}

void timeaxis(std::string& out, const layout& at, double duration) {
  const double top = at.axistop();
  const long long step = tickstep(duration, 10);
  std::string gridlines, ticks;
  for (long long t = 0; static_cast<double>(t) <= duration; t += step) {
    const double x = duration > 0 ? plotleft + static_cast<double>(t) / duration * plotwidth : plotleft;
    gridlines += 'M';
    num(gridlines, x);
    gridlines += ' ';
    num(gridlines, at.lanestop());
    gridlines += 'V';
    num(gridlines, at.lanesbottom());
    ticks += 'M';
    num(ticks, x);
    ticks += ' ';
    num(ticks, top);
    ticks += "v5";
    // The last label is kept inside the picture by anchoring it at its end.
    const bool atend = x > plotleft + plotwidth - 30;
    text(out, x, top + 19, timelabel(t),
         atend ? "text-anchor=\"end\" font-size=\"12\" fill=\"#333\""
               : "text-anchor=\"middle\" font-size=\"12\" fill=\"#333\"");
    if (duration <= 0) break;
  }
  out += "<path stroke=\"#b9c0c9\" stroke-dasharray=\"3 3\" d=\"" + gridlines + "\"/>\n";
  out += "<path stroke=\"#333\" d=\"" + ticks + "\"/>\n";
}

// A result without speakers ("{}") gets one empty lane that says so: a picture of nothing would
// look like a fault of the viewer.
void nospeakers(std::string& out, const layout& at) {
  const double top = at.lanetop(0);
  rect(out, plotleft, top, plotwidth, laneheight, "fill=\"#f7f8fa\" stroke=\"#c9ced6\"");
  text(out, plotleft + plotwidth / 2.0, top + laneheight / 2.0 - 4, "No speakers in this result",
       "text-anchor=\"middle\" font-size=\"16\" font-weight=\"bold\" fill=\"#444\"");
  text(out, plotleft + plotwidth / 2.0, top + laneheight / 2.0 + 18,
       "The file is {}: the tool writes this when it is run with a speaker count of 0 or less.",
       "text-anchor=\"middle\" fill=\"#666\"");
  out += "</svg>\n";
}

}  // namespace

std::string renderchart(const std::vector<levels>& speakers, const chartoptions& options) {
  std::string legendprobe;
  // With no speakers there is still one lane's room, for the note that says so.
  const layout at{std::max<std::size_t>(speakers.size(), 1), legend(legendprobe, speakers.size(), 0, false)};
  const std::size_t windows = windowcount(speakers);
  const std::size_t columns = columncount(windows, plotwidth);
  const double duration = static_cast<double>(windows) / options.rate;
  if (!(duration <= longestduration)) {
    throw std::runtime_error("cannot draw it: at " + shortest(options.rate) + " windows per second, its " +
                             std::to_string(windows) +
                             " windows last longer than the time axis can show (2^53 s); give the rate the "
                             "result was made with");
  }
  const double height = speakers.empty() ? at.lanesbottom() + 30 : at.height();

  std::string out;
  out.reserve(256 * 1024);
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"";
  num(out, chartwidth);
  out += "\" height=\"";
  num(out, height);
  out += "\" viewBox=\"0 0 ";
  num(out, chartwidth);
  out += ' ';
  num(out, height);
  out += "\" font-family=\"DejaVu Sans, Liberation Sans, Arial, Helvetica, sans-serif\" font-size=\"13\">\n";
  rect(out, 0, 0, chartwidth, height, "fill=\"#ffffff\"");
  out +=
      "<defs><pattern id=\"ended\" width=\"8\" height=\"8\" patternUnits=\"userSpaceOnUse\" "
      "patternTransform=\"rotate(45)\"><rect width=\"8\" height=\"8\" fill=\"#e4e7eb\"/>"
      "<path d=\"M0 0V8\" stroke=\"#b4bac3\" stroke-width=\"2\"/></pattern></defs>\n";

  text(out, plotleft, 30, "Speaker levels" + (options.title.empty() ? "" : ": " + options.title),
       "font-size=\"18\" font-weight=\"bold\" fill=\"#222\"");
  if (speakers.empty()) {
    nospeakers(out, at);
    return out;
  }
  const std::string rate = shortest(options.rate);
  text(out, plotleft + plotwidth, 30,
       std::to_string(speakers.size()) + (speakers.size() == 1 ? " speaker, " : " speakers, ") +
           timelabel(static_cast<long long>(std::ceil(duration))) + " at " + rate + " windows/s",
       "text-anchor=\"end\" fill=\"#444\"");
  legend(out, speakers.size(), 58, true);
  text(out, plotleft + plotwidth, 58,
       "dBFS from -70 to 0; band: lowest to highest level per column, line: mean, blank: silent",
       "text-anchor=\"end\" font-size=\"12\" fill=\"#555\"");

  for (std::size_t s = 0; s < speakers.size(); ++s) lane(out, at, s, speakers[s], windows, columns);
  strip(out, at, speakers, columns, options);
  timeaxis(out, at, duration);

  const std::string threshold = shortest(options.rule.threshold);
  text(out, plotleft, at.axistop() + 44,
       "Loudest: the loudest of the speakers in a turn (at " + threshold +
           " dBFS or more, above their floor and the others' leak); grey where nobody speaks",
       "font-size=\"12\" fill=\"#555\"");
  text(out, plotleft + plotwidth, at.axistop() + 44, "time (h:mm:ss)",
       "text-anchor=\"end\" font-size=\"12\" fill=\"#555\"");
  if (windows == 0)
    text(out, plotleft + plotwidth / 2.0, at.lanestop() + laneheight / 2.0, "no readings",
         "text-anchor=\"middle\" fill=\"#888\"");
  out += "</svg>\n";
  return out;
}

}  // namespace speaker_levels::view
