// The turn rule on short level sequences whose right answer is known, and on the smallest
// meeting of the turns benchmark, scored as the benchmark scores it.
#include "view/turns.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "der.hpp"
#include "test_tracks.hpp"
#include "view/chart.hpp"
#include "view/result_reader.hpp"
#include "view/transcript.hpp"

namespace speaker_levels::view {
namespace {

constexpr double silent = NAN;

// Levels from (level, windows) runs.
levels runs(std::initializer_list<std::pair<double, std::size_t>> parts) {
  levels result;
  for (const auto& [level, count] : parts) result.insert(result.end(), count, level);
  return result;
}

TEST(Turns, AReverberantTailIsNotATurn) {
  // At 25 windows a second: speaker 1 speaks for 2 s at -12 dBFS; speaker 2's channel hears it
  // at -22 dBFS, 10 dB down, and once speaker 1 stops, hears the room's tail die away (about
  // 5 dB a window, 60 dB in half a second) while speaker 1's own channel is back at its floor.
  const levels one = runs({{-65, 10}, {-12, 50}, {-65, 40}});
  levels two = runs({{-65, 10}, {-22, 50}});
  for (const double tail : {-23, -29, -34, -39, -44, -49, -54, -59}) two.push_back(tail);
  two.resize(one.size(), -65);
  const std::vector<levels> speakers{one, two};

  turnrule rule;
  rule.shortest = 0;  // so that no tail window hides behind the shortest turn
  EXPECT_EQ(findturns(speakers, 25, rule), (std::vector<turn>{{0, 10, 60}}));
  EXPECT_EQ(estimatecrosstalk(speakers, 25, rule)[1][0], -10);

  // In a dry room's rule the tail is louder than anything speaker 1's channel explains: that is
  // the turn the rule's tail keeps out.
  rule.tail = 0;
  EXPECT_EQ(findturns(speakers, 25, rule), (std::vector<turn>{{0, 10, 60}, {1, 61, 66}}));
}

TEST(Turns, AQuietSpeakerUnderALoudNeighboursLeakIsOne) {
  // Speaker 1 speaks for 20 s at -18 dBFS and leaks into speaker 2's channel at -28, louder than
  // speaker 2's own voice (-30) when it answers for 1.5 s: the channel rises to their sum,
  // -25.8755. Speaker 2's channel is never the loudest, yet it speaks.
  const std::vector<levels> speakers{
      runs({{-18, 200}, {-65, 20}}),
      runs({{-28, 100}, {-25.8755, 15}, {-28, 85}, {-65, 20}}),
  };
  const turnrule rule;
  EXPECT_EQ(findturns(speakers, 10, rule), (std::vector<turn>{{0, 0, 200}, {1, 100, 115}}));
  // The leak is measured from the result (the answer's windows do not move it); the way back was
  // never heard alone and is taken at the most a microphone of one's own lets through.
  const auto crosstalk = estimatecrosstalk(speakers, 10, rule);
  EXPECT_EQ(crosstalk[1][0], -10);
  EXPECT_EQ(crosstalk[0][1], -10);
  // The strip still shows the loudest of the two.
  const auto strip = loudestperwindow(speakers, findturns(speakers, 10, rule));
  EXPECT_EQ(strip[107], 0);
  EXPECT_EQ(strip[210], nobody);
}

TEST(Turns, ShortPausesStayInsideATurnAndShortTurnsGo) {
  // One speaker at 10 windows a second, speech at -20 dBFS over a floor of -70; the defaults
  // bridge pauses under 0.8 s, drop turns under 0.3 s and ask for -50 dBFS and 10 dB above the
  // floor.
  const struct {
    const char* what;
    double floor;
    levels speech;  // after 5 windows of floor, followed by 20 more
    std::vector<turn> expected;
  } cases[] = {
      {"a pause of 0.7 s is bridged", -70, runs({{-20, 10}, {-70, 7}, {-20, 10}}), {{0, 5, 32}}},
      {"a pause of 0.8 s ends the turn", -70, runs({{-20, 10}, {-70, 8}, {-20, 10}}), {{0, 5, 15}, {0, 23, 33}}},
      {"a silent pause is a pause", -70, runs({{-20, 10}, {silent, 3}, {-20, 10}}), {{0, 5, 28}}},
      {"a turn of 0.3 s stays", -70, runs({{-20, 3}}), {{0, 5, 8}}},
      {"a turn of 0.2 s goes", -70, runs({{-20, 2}}), {}},
      {"a short burst near a turn joins it first", -70, runs({{-20, 10}, {-70, 3}, {-20, 1}}), {{0, 5, 19}}},
      {"the threshold is speech", -70, runs({{-50, 10}}), {{0, 5, 15}}},
      {"below the threshold is not", -70, runs({{-50.0001, 10}}), {}},
      {"10 dB above the floor is speech", -45, runs({{-35, 10}}), {{0, 5, 15}}},
      {"less is not", -45, runs({{-35.0001, 10}}), {}},
  };
  for (const auto& c : cases) {
    levels readings = runs({{c.floor, 5}});
    readings.insert(readings.end(), c.speech.begin(), c.speech.end());
    readings.insert(readings.end(), 20, c.floor);
    EXPECT_EQ(findturns({readings}, 10, turnrule{}), c.expected) << c.what;
  }
}

// A turn or a pause exactly as long as the rule's seconds is not shorter than them, at rates
// where seconds times rate is not exact in a double: 0.28 * 25 is 7.000000000000001.
TEST(Turns, ATurnOrPauseOfExactlyTheSetLengthIsNotShorter) {
  const struct {
    const char* what;
    double rate, bridge, shortest;
    levels speech;  // after 5 windows of floor, followed by 20 more
    std::vector<turn> expected;
  } cases[] = {
      {"a turn of 0.28 s at 25/s stays", 25, 0.8, 0.28, runs({{-20, 7}}), {{0, 5, 12}}},
      {"one of 0.14 s at 50/s", 50, 0.8, 0.14, runs({{-20, 7}}), {{0, 5, 12}}},
      {"a pause of 2.2 s at 25/s ends the turn",
       25,
       2.2,
       0.3,
       runs({{-20, 10}, {-70, 55}, {-20, 10}}),
       {{0, 5, 15}, {0, 70, 80}}},
      {"one of 0.55 s at 100/s", 100, 0.55, 0.3, runs({{-20, 40}, {-70, 55}, {-20, 40}}), {{0, 5, 45}, {0, 100, 140}}},
  };
  for (const auto& c : cases) {
    levels readings = runs({{-70, 5}});
    readings.insert(readings.end(), c.speech.begin(), c.speech.end());
    readings.insert(readings.end(), 20, -70);
    turnrule rule;
    rule.bridge = c.bridge;
    rule.shortest = c.shortest;
    EXPECT_EQ(findturns({readings}, c.rate, rule), c.expected) << c.what;
  }
}

TEST(Turns, TheStripShowsTheLoudestOfThoseInATurn) {
  const std::vector<levels> speakers{{-20, -20, -30, silent, -40}, {-25, -10, -30, silent, -5}};
  // Window 0: speaker 1 is louder; 1: speaker 2; 2: a tie goes to speaker 1; 3: a pause inside
  // both turns goes to speaker 1 too; 4: speaker 2 is loudest, but no turn covers it.
  const std::vector<turn> turns{{1, 0, 4}, {0, 0, 4}};
  EXPECT_EQ(loudestperwindow(speakers, turns), (std::vector<int>{0, 1, 0, 0, nobody}));
}

TEST(Turns, NoSpeakersOrNoWindowsGiveNoTurns) {
  EXPECT_TRUE(findturns({}, 10, turnrule{}).empty());
  EXPECT_TRUE(findturns({{}, {}}, 10, turnrule{}).empty());
  EXPECT_TRUE(loudestperwindow({{}, {}}, {}).empty());
}

// The benchmark's score, on one reference segment of speaker 1 from 0 to 10 s. Its collars leave
// 0.25 to 9.75 s scored: 9.5 s of speech.
TEST(BenchmarkScore, CountsMissedFalseAlarmAndConfusionOutsideTheCollars) {
  const std::string reference = "SPEAKER m 1 0.000 10.000 <NA> <NA> speaker1 <NA> <NA>\n";
  const auto line = [](double start, double duration, int speaker) {
    return "SPEAKER m 1 " + std::to_string(start) + " " + std::to_string(duration) + " <NA> <NA> speaker" +
           std::to_string(speaker) + " <NA> <NA>\n";
  };
  const struct {
    const char* what;
    std::string hypothesis;
    double missed, falsealarm, confusion;
  } cases[] = {
      {"the same", line(0, 10, 1), 0, 0, 0},
      {"nothing", "", 9.5, 0, 0},
      {"the wrong speaker", line(0, 10, 2), 0, 0, 9.5},
      {"a second speaker too", line(0, 10, 1) + line(0, 10, 2), 0, 9.5, 0},
      {"off by less than the collar", line(0.2, 10, 1), 0, 0, 0},
      {"late by 1 s", line(1, 9, 1), 0.75, 0, 0},
      {"speech after the end", line(0, 10, 1) + line(12, 1, 1), 0, 1, 0},
  };
  for (const auto& c : cases) {
    const auto score = turns_bench::score(reference, c.hypothesis);
    EXPECT_NEAR(score.speech, 9.5, 1e-9) << c.what;
    EXPECT_NEAR(score.missed, c.missed, 1e-9) << c.what;
    EXPECT_NEAR(score.falsealarm, c.falsealarm, 1e-9) << c.what;
    EXPECT_NEAR(score.confusion, c.confusion, 1e-9) << c.what;
  }
  EXPECT_THROW(turns_bench::score("SPEAKER m 1 x\n", ""), std::runtime_error);
}

// The smallest meeting of bench/turns (40 s; crosstalk -10 dB, RT60 0.5 s, floors from -60
// dBFS), as the tool measured it at 10 windows a second, with the reference it was made from.
// Taking every channel above its floor and the threshold, leak and all, scores 199 % on it.
TEST(BenchmarkScore, TheSmallestMeetingHasNoErrorAtTenWindowsASecond) {
  const auto speakers = readresultfile(VIEW_FIXTURES "/meeting-small.json");
  const auto turns = findturns(speakers, 10, turnrule{});
  const auto score = turns_bench::score(testing_support::readfile(VIEW_FIXTURES "/meeting-small.rttm"),
                                        transcripttext(outputform::rttm, turns, 10, "meeting-small"));
  EXPECT_NEAR(score.speech, 23.75, 1e-9);
  EXPECT_NEAR(score.missed, 0, 1e-9);
  EXPECT_NEAR(score.falsealarm, 0, 1e-9);
  EXPECT_NEAR(score.confusion, 0, 1e-9);
}

// The picture's loudest strip and the RTTM turns, on the benchmark's smallest meeting: 400
// windows, so each of the strip's columns is one window. In every window the strip shows one of
// the speakers the turns have speaking there, or grey where they have none.
TEST(Turns, ThePictureAndTheTurnsAgreeOnEveryWindow) {
  const auto speakers = readresultfile(VIEW_FIXTURES "/meeting-small.json");
  ASSERT_EQ(windowcount(speakers), 400u);
  std::vector<std::vector<bool>> speaking(speakers.size(), std::vector<bool>(400, false));
  std::istringstream rttm(transcripttext(outputform::rttm, findturns(speakers, 10, turnrule{}), 10, "m"));
  std::string type, file, channel, na1, na2, name;
  double start = 0, duration = 0;
  while (rttm >> type >> file >> channel >> start >> duration >> na1 >> na2 >> name >> na1 >> na2) {
    const std::size_t s = std::stoul(name.substr(std::string("speaker").size())) - 1;
    for (long w = std::lround(start * 10); w < std::lround((start + duration) * 10); ++w)
      speaking[s][static_cast<std::size_t>(w)] = true;
  }

  const std::string svg = renderchart(speakers, {.rate = 10, .rule = {}, .title = "m"});
  const std::vector<std::string> colours{"#0072B2", "#D55E00", "#009E73"};
  std::vector<int> strip(400, nobody);
  const double column = 1446.0 / 400;
  for (std::size_t at = svg.find("<rect "); at != std::string::npos; at = svg.find("<rect ", at + 1)) {
    double x = 0, y = 0, width = 0;
    char fill[8] = {};
    const std::string tag = svg.substr(at, svg.find("/>", at) + 2 - at);
    if (std::sscanf(tag.c_str(), "<rect x=\"%lf\" y=\"%lf\" width=\"%lf\" height=\"26\" fill=\"%7[#0-9A-F]\"/>", &x, &y,
                    &width, fill) != 4)
      continue;
    const auto colour = std::find(colours.begin(), colours.end(), std::string(fill));
    if (colour == colours.end()) continue;  // the strip's grey ground
    const auto first = std::lround((x - 130) / column);
    const auto count = std::lround(width / column);
    for (long w = first; w < first + count; ++w)
      strip[static_cast<std::size_t>(w)] = static_cast<int>(colour - colours.begin());
  }
  std::size_t drawn = 0, overlapping = 0;
  for (std::size_t w = 0; w < 400; ++w) {
    const bool anyone = speaking[0][w] || speaking[1][w] || speaking[2][w];
    overlapping += (speaking[0][w] + speaking[1][w] + speaking[2][w]) > 1;
    if (strip[w] == nobody) {
      EXPECT_FALSE(anyone) << "window " << w;
    } else {
      ++drawn;
      EXPECT_TRUE(speaking[static_cast<std::size_t>(strip[w])][w]) << "window " << w;
    }
  }
  EXPECT_GT(drawn, 200u);
  EXPECT_GT(overlapping, 0u);  // where two turns overlap, the strip shows one of them
}

}  // namespace
}  // namespace speaker_levels::view
