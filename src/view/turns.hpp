// Who speaks when: speech turns found from a result's levels alone.
//
// Every channel is a speaker's own microphone, but close-talk and lapel microphones also hear the
// others: a loud neighbour can reach a quiet speaker's channel louder than that speaker's own
// voice, and in a room the leak lingers after the neighbour has stopped. So a window counts as a
// speaker's speech only where its channel is louder than what the others' leak explains, with
// the leak of each pair of channels measured from the result itself. The rule, window by window:
//
//   1. A channel's floor is the level only its quietest windows fall below (floorquantile).
//   2. For each pair, how much of channel t reaches channel s (the crosstalk, in dB): among the
//      windows where t is the loudest channel and well above its floor, the level of s against
//      t's held level (3.), taken at a high quantile (crosstalkquantile) so that the leak is
//      rarely above the estimate. Each pair gets its own, whatever its distance.
//   3. t's held level follows its channel up at once and down no faster than a room's sound dies
//      away (60 dB in `tail` seconds, after one window held): the leak's reverberant tail, which
//      outlasts t's dry close-talk signal, is still explained by it.
//   4. Speaker s speaks in a window where its level reaches `threshold`, stands `abovefloor` dB
//      over its floor and `aboveleak` dB over the loudest leak predicted from another channel
//      (t's held level plus the pair's crosstalk).
//   5. Pauses shorter than `bridge` inside a speaker's speech are kept in the turn; then turns
//      shorter than `shortest` are dropped.
//
// Turns of different speakers may overlap. The picture's loudest strip is drawn from these turns
// (loudestperwindow), so the two cannot disagree.
#pragma once

#include <cstddef>
#include <vector>

#include "view/reduce.hpp"
#include "view/result_reader.hpp"

namespace speaker_levels::view {

struct turnrule {
  double threshold = -50;          // dBFS a speaker's channel must reach
  double abovefloor = 10;          // dB above the channel's own floor
  double aboveleak = 2;            // dB above the leak the other channels explain
  double tail = 0.5;               // s in which a room's sound dies away by 60 dB
  double bridge = 0.8;             // s: shorter pauses stay inside the turn
  double shortest = 0.3;           // s: shorter turns are dropped
  double floorquantile = 0.05;     // share of a channel's sounding windows below its floor
  double crosstalkquantile = 0.9;  // share of leak windows at or below the pair's crosstalk
};

// One speaker's turn: the windows [first, last) of the result, speaker counting from 0.
struct turn {
  std::size_t speaker;
  std::size_t first;
  std::size_t last;
  bool operator==(const turn&) const = default;
};

// Each speaker's turns, in order of their first window, then of speaker. `rate` is the result's
// windows per second, which turns the rule's seconds into windows.
std::vector<turn> findturns(const std::vector<levels>& speakers, double rate, const turnrule& rule);

// How much of each channel reaches each other channel, in dB (step 2): crosstalk[s][t] is the
// leak of t into s; the diagonal is 0. A pair without windows to tell is given -10 dB, the most
// leak a microphone of one's own lets through.
std::vector<std::vector<double>> estimatecrosstalk(const std::vector<levels>& speakers, double rate,
                                                   const turnrule& rule);

// For each window of the result, the loudest of the speakers whose turn covers it (an exact tie,
// or a pause bridged inside a turn, goes to the lower speaker number), or nobody.
std::vector<int> loudestperwindow(const std::vector<levels>& speakers, const std::vector<turn>& turns);

}  // namespace speaker_levels::view
