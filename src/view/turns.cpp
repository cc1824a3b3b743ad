#include "view/turns.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "view/reduce.hpp"

namespace speaker_levels::view {
namespace {

constexpr double never = -std::numeric_limits<double>::infinity();

// How far a loudest channel must stand above its own floor for its windows to show the leak.
constexpr double leakwindowabovefloor = 20;
// The leak of a pair no window tells about.
constexpr double unknowncrosstalk = -10;

// A reading as a level: a silent window, or one past the end of the list, is lower than any.
double level(const levels& readings, std::size_t w) {
  return w < readings.size() && !issilent(readings[w]) ? readings[w] : never;
}

// The value below which `share` of the values lie (the lower of the two around it); nothing for
// no values.
double quantile(std::vector<double> values, double share) {
  if (values.empty()) return never;
  const auto at = static_cast<std::size_t>(std::clamp(share, 0.0, 1.0) * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
  return values[at];
}

std::vector<double> floors(const std::vector<levels>& speakers, const turnrule& rule) {
  std::vector<double> result;
  for (const auto& readings : speakers) {
    std::vector<double> sounding;
    sounding.reserve(readings.size());
    for (const double reading : readings)
      if (!issilent(reading)) sounding.push_back(reading);
    result.push_back(quantile(std::move(sounding), rule.floorquantile));
  }
  return result;
}

// Each channel's held level (step 3 of the rule): up at once, held for one window, then down
// by 60 dB per `tail` seconds at most.
std::vector<std::vector<double>> heldlevels(const std::vector<levels>& speakers, std::size_t windows, double rate,
                                            const turnrule& rule) {
  const double decay = rule.tail > 0 ? 60 / (rule.tail * rate) : -never;
  std::vector<std::vector<double>> result(speakers.size(), std::vector<double>(windows, never));
  for (std::size_t s = 0; s < speakers.size(); ++s) {
    double previous = never, held = never;
    for (std::size_t w = 0; w < windows; ++w) {
      const double now = level(speakers[s], w);
      held = std::max({now, previous, held - decay});
      result[s][w] = held;
      previous = now;
    }
  }
  return result;
}

std::vector<std::vector<double>> crosstalk(const std::vector<levels>& speakers,
                                           const std::vector<std::vector<double>>& held,
                                           const std::vector<double>& floor, const turnrule& rule) {
  const std::size_t count = speakers.size();
  const std::size_t windows = windowcount(speakers);
  // samples[s * count + t]: what channel s showed against t's held level while t was loudest.
  std::vector<std::vector<double>> samples(count * count);
  for (std::size_t w = 0; w < windows; ++w) {
    std::size_t loudest = 0;
    for (std::size_t s = 1; s < count; ++s)
      if (level(speakers[s], w) > level(speakers[loudest], w)) loudest = s;
    const double top = level(speakers[loudest], w);
    if (top == never || top < rule.threshold || top < floor[loudest] + leakwindowabovefloor) continue;
    for (std::size_t s = 0; s < count; ++s) {
      const double heard = level(speakers[s], w);
      if (s != loudest && heard != never) samples[s * count + loudest].push_back(heard - held[loudest][w]);
    }
  }
  std::vector<std::vector<double>> result(count, std::vector<double>(count, 0));
  for (std::size_t s = 0; s < count; ++s) {
    for (std::size_t t = 0; t < count; ++t) {
      if (s == t) continue;
      const double estimate = quantile(std::move(samples[s * count + t]), rule.crosstalkquantile);
      // A channel cannot hear another louder than that one's own microphone does.
      result[s][t] = estimate == never ? unknowncrosstalk : std::min(estimate, 0.0);
    }
  }
  return result;
}

// Fills pauses shorter than `bridge` windows between two stretches of speech, then clears
// stretches shorter than `shortest` windows.
void bridgeandtrim(std::vector<bool>& speaks, double bridge, double shortest) {
  const std::size_t n = speaks.size();
  std::size_t lastspoken = n;  // none yet
  for (std::size_t w = 0; w < n; ++w) {
    if (!speaks[w]) continue;
    if (lastspoken != n && static_cast<double>(w - lastspoken - 1) < bridge)
      std::fill(speaks.begin() + static_cast<std::ptrdiff_t>(lastspoken + 1),
                speaks.begin() + static_cast<std::ptrdiff_t>(w), true);
    lastspoken = w;
  }
  for (std::size_t first = 0; first < n;) {
    if (!speaks[first]) {
      ++first;
      continue;
    }
    std::size_t last = first;
    while (last < n && speaks[last]) ++last;
    if (static_cast<double>(last - first) < shortest)
      std::fill(speaks.begin() + static_cast<std::ptrdiff_t>(first), speaks.begin() + static_cast<std::ptrdiff_t>(last),
                false);
    first = last;
  }
}

}  // namespace

std::vector<std::vector<double>> estimatecrosstalk(const std::vector<levels>& speakers, double rate,
                                                   const turnrule& rule) {
  const auto held = heldlevels(speakers, windowcount(speakers), rate, rule);
  return crosstalk(speakers, held, floors(speakers, rule), rule);
}

std::vector<turn> findturns(const std::vector<levels>& speakers, double rate, const turnrule& rule) {
  const std::size_t count = speakers.size();
  const std::size_t windows = windowcount(speakers);
  const auto floor = floors(speakers, rule);
  const auto held = heldlevels(speakers, windows, rate, rule);
  const auto leak = crosstalk(speakers, held, floor, rule);

  std::vector<turn> turns;
  std::vector<bool> speaks;
  for (std::size_t s = 0; s < count; ++s) {
    speaks.assign(speakers[s].size(), false);
    for (std::size_t w = 0; w < speaks.size(); ++w) {
      const double own = level(speakers[s], w);
      double explained = never;
      for (std::size_t t = 0; t < count; ++t)
        if (t != s) explained = std::max(explained, held[t][w] + leak[s][t]);
      speaks[w] = own != never && own >= rule.threshold && own >= floor[s] + rule.abovefloor &&
                  own >= explained + rule.aboveleak;
    }
    bridgeandtrim(speaks, rule.bridge * rate, rule.shortest * rate);
    for (std::size_t first = 0; first < speaks.size();) {
      if (!speaks[first]) {
        ++first;
        continue;
      }
      std::size_t last = first;
      while (last < speaks.size() && speaks[last]) ++last;
      turns.push_back({s, first, last});
      first = last;
    }
  }
  std::stable_sort(turns.begin(), turns.end(), [](const turn& a, const turn& b) { return a.first < b.first; });
  return turns;
}

std::vector<int> loudestperwindow(const std::vector<levels>& speakers, const std::vector<turn>& turns) {
  const std::size_t windows = windowcount(speakers);
  std::vector<int> result(windows, nobody);
  for (const auto& t : turns) {
    for (std::size_t w = t.first; w < std::min(t.last, windows); ++w) {
      // Turns come in order of speaker within a window's candidates only by chance, so the
      // comparison, not the order, settles it: the higher level, then the lower number.
      const int current = result[w];
      const int candidate = static_cast<int>(t.speaker);
      if (current == nobody) {
        result[w] = candidate;
        continue;
      }
      const double mine = level(speakers[t.speaker], w);
      const double theirs = level(speakers[static_cast<std::size_t>(current)], w);
      if (mine > theirs || (mine == theirs && candidate < current)) result[w] = candidate;
    }
  }
  return result;
}

}  // namespace speaker_levels::view
