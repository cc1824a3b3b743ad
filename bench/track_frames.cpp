// The length the tool reads: for each file, the frames and the sample rate that its decoder
// adapter hands on (FFmpeg's decode, trimmed as the tool trims it), beside bare_decode's plain
// decode of the same FFmpeg.
//
//   track_frames FILE...
//
// One line a file: FILE, a tab, then the frames and the rate, or "fails: " and the reason.

#include <cstdint>
#include <cstdio>
#include <exception>

#include "analysis/audio_source.hpp"

int main(int argc, char** argv) {
  namespace sla = speaker_levels::analysis;
  sla::setupdecoder();
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    std::int64_t frames = 0;
    int rate = 0;
    try {
      sla::decodetrack(argv[i], [&](const sla::samplechunk& chunk) {
        frames += chunk.frames;
        rate = chunk.rate;
      });
      std::printf("%s\t%lld %d\n", argv[i], static_cast<long long>(frames), rate);
    } catch (const std::exception& error) {
      std::printf("%s\tfails: %s\n", argv[i], error.what());
      status = 1;
    }
  }
  return status;
}
