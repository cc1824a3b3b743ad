// The adapter to the decoder: the only part of the program that knows FFmpeg.
//
// A track is opened as a local regular file by our own descriptor (never through a URL, so no
// name is ever taken for a network or other protocol), its best audio stream is decoded once,
// front to back, and every decoded piece is handed on as plain samples.
#pragma once

#include <functional>
#include <string>

#include "analysis/sample_squares.hpp"

namespace speaker_levels::analysis {

using chunkhandler = std::function<void(const samplechunk&)>;
// Told how far through the file reading has come, from 0 to 1.
using progresshandler = std::function<void(double)>;

// Decodes the audio file at `path` and calls `handler` with each decoded piece, in order.
// Decoder delay and padding that FFmpeg knows of are already trimmed. A packet the decoder
// rejects is skipped, as FFmpeg's own tools do, but a file from which no audio at all can be
// decoded fails. Throws speaker_levels::failure with a message that says what failed and why
// (FFmpeg's or the operating system's reason), of the kind data for the track's bytes and of the
// operating system's kind for a file that cannot be opened or read; the path is left for the
// caller to add.
// Uncompressed little-endian PCM in WAV or W64 is handed on straight from the container's
// packets, without a decoder, unless rawpcmpackets is false (the tests compare both ways); every
// other container and codec goes through FFmpeg's decoder. When `frompackets` is given, it is told
// which way was taken before the first piece is handed on (true: straight from the packets).
void decodetrack(const std::string& path, const chunkhandler& handler, bool rawpcmpackets = true,
                 const progresshandler& progress = {}, bool* frompackets = nullptr);
// The same for the file `name` looked up in the open folder `folder` (a descriptor), so that the
// caller decides how the folder was reached.
void decodetrack(int folder, const std::string& name, const chunkhandler& handler, bool rawpcmpackets = true,
                 const progresshandler& progress = {}, bool* frompackets = nullptr);

// The FFmpeg release the tool decodes with and its libraries' versions, as linked, for a
// caller's support log: "FFmpeg 9.0.2 (libavformat 62.3.100, libavcodec ..., libavutil ...)".
std::string decoderversion();

// FFmpeg's process-wide settings, made once before the first track is decoded (by the run, and
// by every test, fuzz target or benchmark that decodes): nothing of FFmpeg's log is printed,
// and the last error line it logs in the step of a decode that fails is added to that failure's
// message; a single allocation is capped at 256 MiB, so a damaged header asking for gigabytes
// fails at once. Setting them again changes nothing.
void setupdecoder();

}  // namespace speaker_levels::analysis
