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
// no values. Values are kept as floats, which hold a level to a millionth of a dB in half the
// memory: a long result at a high rate has millions of windows.
double quantile(std::vector<float> values, double share) {
  if (values.empty()) return never;
  const auto at = static_cast<std::size_t>(std::clamp(share, 0.0, 1.0) * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
  return values[at];
}

std::vector<double> floors(const std::vector<levels>& speakers, const turnrule& rule) {
  std::vector<double> result;
  for (const auto& readings : speakers) {
    std::vector<float> sounding;
    sounding.reserve(readings.size());
    for (const double reading : readings)
      if (!issilent(reading)) sounding.push_back(static_cast<float>(reading));
    result.push_back(quantile(std::move(sounding), rule.floorquantile));
  }
  return result;
}

// Every channel's held level (step 3 of the rule), window by window: up at once, held for one
// window, then down by 60 dB per `tail` seconds at most. Kept as it goes, not for the whole
// result, so it costs a few numbers per channel.
class heldlevels {
 public:
  heldlevels(const std::vector<levels>& speakers, double rate, const turnrule& rule)
      : speakers_(speakers),
        decay_(rule.tail > 0 ? 60 / (rule.tail * rate) : -never),
        previous_(speakers.size(), never),
        held_(speakers.size(), never) {}

  // Moves on to window w, the one after the last (the first is 0).
  void next(std::size_t w) {
    for (std::size_t s = 0; s < speakers_.size(); ++s) {
      const double now = level(speakers_[s], w);
      held_[s] = std::max({now, previous_[s], held_[s] - decay_});
      previous_[s] = now;
    }
  }
  double operator[](std::size_t s) const { return held_[s]; }

 private:
  const std::vector<levels>& speakers_;
  double decay_;
  std::vector<double> previous_, held_;
};

std::vector<std::vector<double>> crosstalk(const std::vector<levels>& speakers, const std::vector<double>& floor,
                                           double rate, const turnrule& rule) {
  const std::size_t count = speakers.size();
  const std::size_t windows = windowcount(speakers);
  // samples[s * count + t]: what channel s showed against t's held level while t was loudest.
  std::vector<std::vector<float>> samples(count * count);
  heldlevels held(speakers, rate, rule);
  for (std::size_t w = 0; w < windows; ++w) {
    held.next(w);
    std::size_t loudest = 0;
    for (std::size_t s = 1; s < count; ++s)
      if (level(speakers[s], w) > level(speakers[loudest], w)) loudest = s;
    const double top = level(speakers[loudest], w);
    if (top == never || top < rule.threshold || top < floor[loudest] + leakwindowabovefloor) continue;
    for (std::size_t s = 0; s < count; ++s) {
      const double heard = level(speakers[s], w);
      if (s != loudest && heard != never)
        samples[s * count + loudest].push_back(static_cast<float>(heard - held[loudest]));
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

// Fills pauses shorter than `bridge` seconds between two stretches of speech, then clears
// stretches shorter than `shortest` seconds. Lengths are compared in seconds, windows / rate:
// a stretch exactly as long as the setting then equals it, where seconds * rate need not be a
// whole number in a double (0.28 * 25 is 7.000000000000001).
void bridgeandtrim(std::vector<bool>& speaks, double rate, double bridge, double shortest) {
  const auto seconds = [rate](std::size_t windows) { return static_cast<double>(windows) / rate; };
  const std::size_t n = speaks.size();
  std::size_t lastspoken = n;  // none yet
  for (std::size_t w = 0; w < n; ++w) {
    if (!speaks[w]) continue;
    if (lastspoken != n && seconds(w - lastspoken - 1) < bridge)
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
    if (seconds(last - first) < shortest)
      std::fill(speaks.begin() + static_cast<std::ptrdiff_t>(first), speaks.begin() + static_cast<std::ptrdiff_t>(last),
                false);
    first = last;
  }
}

}  // namespace

std::vector<std::vector<double>> estimatecrosstalk(const std::vector<levels>& speakers, double rate,
                                                   const turnrule& rule) {
  return crosstalk(speakers, floors(speakers, rule), rate, rule);
}

std::vector<turn> findturns(const std::vector<levels>& speakers, double rate, const turnrule& rule) {
  const std::size_t count = speakers.size();
  const std::size_t windows = windowcount(speakers);
  const auto floor = floors(speakers, rule);
  const auto leak = crosstalk(speakers, floor, rate, rule);

  std::vector<std::vector<bool>> speaks(count);
  for (std::size_t s = 0; s < count; ++s) speaks[s].assign(speakers[s].size(), false);
  heldlevels held(speakers, rate, rule);
  for (std::size_t w = 0; w < windows; ++w) {
    held.next(w);
    for (std::size_t s = 0; s < count; ++s) {
      if (w >= speakers[s].size()) continue;
      const double own = level(speakers[s], w);
      double explained = never;
      for (std::size_t t = 0; t < count; ++t)
        if (t != s) explained = std::max(explained, held[t] + leak[s][t]);
      speaks[s][w] = own != never && own >= rule.threshold && own >= floor[s] + rule.abovefloor &&
                     own >= explained + rule.aboveleak;
    }
  }

  std::vector<turn> turns;
  for (std::size_t s = 0; s < count; ++s) {
    bridgeandtrim(speaks[s], rate, rule.bridge, rule.shortest);
    for (std::size_t first = 0; first < speaks[s].size();) {
      if (!speaks[s][first]) {
        ++first;
        continue;
      }
      std::size_t last = first;
      while (last < speaks[s].size() && speaks[s][last]) ++last;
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
