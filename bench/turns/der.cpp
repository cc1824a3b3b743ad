/*
 * Scores a speaker-turn hypothesis against a reference, both given as RTTM text, by counting time
 * on a shared grid of short frames. Each text is parsed into segments per speaker name, and each
 * speaker's segments become a per-frame on/off mask. The masks are summed into speaker counts per
 * frame, from which missed, false-alarm and confused time follow. Speakers are matched by
 * identical name, with no search for a best mapping.
 */
#include "der.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace turns_bench {
namespace {

constexpr double frame = 0.01;

struct segment {
  double start, end;
};

std::map<std::string, std::vector<segment>> parse(std::string_view text) {
  std::map<std::string, std::vector<segment>> speakers;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    std::istringstream fields(line);
    std::string type, file, channel, ortho, stype, name;
    double start = 0, duration = 0;
    // The file and channel fields are read but not compared, so every line lands on one timeline.
    if (!(fields >> type >> file >> channel >> start >> duration >> ortho >> stype >> name) || type != "SPEAKER" ||
        duration < 0)
      throw std::runtime_error("not an RTTM SPEAKER line: " + line);
    speakers[name].push_back({start, start + duration});
  }
  return speakers;
}

// Whether each frame's middle lies in one of the segments.
std::vector<bool> frames(const std::vector<segment>& segments, std::size_t count) {
  std::vector<bool> on(count, false);
  for (const auto& s : segments) {
    // Frame i's middle is (i + 0.5) * frame; it lies in [start, end) for these i.
    const auto first = static_cast<long long>(std::ceil(s.start / frame - 0.5));
    // A segment from 0.10 to 0.13 gives first 10 and last 13, so frames 10, 11 and 12 are set.
    // Overlapping segments of one speaker count once.
    const auto last = static_cast<long long>(std::ceil(s.end / frame - 0.5));
    for (long long i = std::max(first, 0LL); i < std::min(last, static_cast<long long>(count)); ++i)
      on[static_cast<std::size_t>(i)] = true;
  }
  return on;
}

}  // namespace

errorrate score(std::string_view reference, std::string_view hypothesis, double collar) {
  const auto ref = parse(reference), hyp = parse(hypothesis);
  double longest = 0;
  for (const auto* side : {&ref, &hyp})
    for (const auto& [name, segments] : *side)
      for (const auto& s : segments) longest = std::max(longest, s.end);
  // The extra frame keeps the count at least 1 when both texts are empty.
  const auto count = static_cast<std::size_t>(std::ceil(longest / frame)) + 1;

  // Only reference edges, of any speaker, exclude frames; a collar of 0 excludes none because the
  // comparison is strict.
  std::vector<bool> scored(count, true);
  for (const auto& [name, segments] : ref)
    for (const auto& s : segments)
      for (const double edge : {s.start, s.end})
        for (std::size_t i = 0; i < count; ++i)
          if (std::fabs((static_cast<double>(i) + 0.5) * frame - edge) < collar) scored[i] = false;

  std::vector<int> inref(count, 0), inhyp(count, 0), inboth(count, 0);
  std::vector<std::string> names;
  for (const auto& [name, segments] : ref) names.push_back(name);
  for (const auto& [name, segments] : hyp) names.push_back(name);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  for (const auto& name : names) {
    const auto r = frames(ref.contains(name) ? ref.at(name) : std::vector<segment>{}, count);
    const auto h = frames(hyp.contains(name) ? hyp.at(name) : std::vector<segment>{}, count);
    for (std::size_t i = 0; i < count; ++i) {
      inref[i] += r[i];
      inhyp[i] += h[i];
      inboth[i] += r[i] && h[i];
    }
  }
  errorrate result;
  for (std::size_t i = 0; i < count; ++i) {
    if (!scored[i]) continue;
    result.speech += inref[i] * frame;
    result.missed += std::max(0, inref[i] - inhyp[i]) * frame;
    result.falsealarm += std::max(0, inhyp[i] - inref[i]) * frame;
    // With A and B in the reference and A and C in the hypothesis, min(2, 2) - 1 leaves one
    // confused speaker, adding 0.01 s.
    result.confusion += (std::min(inref[i], inhyp[i]) - inboth[i]) * frame;
  }
  return result;
}

}  // namespace turns_bench
