// The diarization error rate of a hypothesis against a reference, both as RTTM text.
//
// Time is cut into 10 ms frames; a frame counts a speaker as speaking when its middle lies in
// one of that speaker's segments. Frames whose middle lies within the collar (0.25 s) of a
// reference segment's start or end are not scored. In each scored frame, with R reference
// speakers, H hypothesis speakers and C speakers in both (speaker y of the hypothesis is speaker
// y of the reference, by name, without any search for a better mapping):
//   missed = max(0, R - H), false alarm = max(0, H - R), confusion = min(R, H) - C.
// The rate is the sum of the three over the sum of R.
#pragma once

#include <string_view>

namespace turns_bench {

struct errorrate {
  double speech = 0;  // seconds of reference speech scored (R summed over frames)
  double missed = 0;
  double falsealarm = 0;
  double confusion = 0;
  double rate() const { return speech > 0 ? (missed + falsealarm + confusion) / speech : 0; }
};

// Throws std::runtime_error for a line that is not an RTTM SPEAKER line.
errorrate score(std::string_view reference, std::string_view hypothesis, double collar = 0.25);

}  // namespace turns_bench
