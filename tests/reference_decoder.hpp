// A plain decode of a file with the very FFmpeg libraries the tool links, for tests that need to
// know what those libraries make of a file: FFmpeg's own canonical loop (best audio stream, every
// packet sent, every frame received, the decoder drained), sharing no code with the tool. The
// machine's ffmpeg program may be another FFmpeg release than the one linked (a self-contained
// build carries its own), and releases differ in what they trim, so it is no reference.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace testing_support {

struct referencedecode {
  std::int64_t frames;
  int rate;
  int channels;
};

// Decodes the best audio stream of `track`, skipping packets the decoder rejects as damaged (as
// FFmpeg's own tools do), and writes every decoded sample in the decoder's own sample format
// (8-, 16- or 32-bit integer, 32- or 64-bit float) to the WAV file `wav`. Nothing when no audio at
// all comes out of the file; throws std::runtime_error when the decode cannot be written as one
// WAV (a sample format or rate that changes, or 64-bit integers).
std::optional<referencedecode> decodetowav(const std::filesystem::path& track, const std::filesystem::path& wav);

}  // namespace testing_support
