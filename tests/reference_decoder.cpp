/*
 * Decodes the best audio stream of a file through FFmpeg and stores the samples, unresampled, as a
 * WAV file. decodetowav opens the track with stdio and gives it to libavformat through read and
 * seek callbacks, then sends the chosen stream's packets to the decoder. Frames are gathered in
 * memory by wavwriter, which builds the header only once the total size is known, so nothing is
 * written until decoding has ended. The deleters let unique_ptr release each FFmpeg object on
 * every return or throw.
 */
#include "reference_decoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/mem.h>
#include <libavutil/samplefmt.h>
}

#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

namespace testing_support {
namespace {

struct closefile {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
struct freeio {
  void operator()(AVIOContext* io) const {
    // avio_context_free leaves the buffer alone, so it is freed first, through the context because
    // libavformat may have replaced the one it was given.
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};
struct closeinput {
  void operator()(AVFormatContext* format) const { avformat_close_input(&format); }
};
struct freecodec {
  void operator()(AVCodecContext* codec) const { avcodec_free_context(&codec); }
};
struct freepacket {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct freeframe {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};

// The file is handed over as bytes: the self-contained FFmpeg has no file protocol at all.
int readbytes(void* opaque, std::uint8_t* buffer, int size) {
  const std::size_t got = std::fread(buffer, 1, static_cast<std::size_t>(size), static_cast<std::FILE*>(opaque));
  // A short read is passed on as it is; zero bytes must become AVERROR_EOF, as libavformat does
  // not take 0 for the end.
  return got == 0 ? AVERROR_EOF : static_cast<int>(got);
}

std::int64_t seekbytes(void* opaque, std::int64_t offset, int whence) {
  auto* file = static_cast<std::FILE*>(opaque);
  // AVSEEK_SIZE asks for the file's length, not a move, so the position is put back after
  // measuring.
  if (whence & AVSEEK_SIZE) {
    const long at = std::ftell(file);
    if (std::fseek(file, 0, SEEK_END) != 0) return -1;
    const long size = std::ftell(file);
    return std::fseek(file, at, SEEK_SET) == 0 ? size : -1;
  }
  return std::fseek(file, static_cast<long>(offset), whence & ~AVSEEK_FORCE) == 0 ? std::ftell(file) : -1;
}

// Appends the low bytes of value in little-endian order, as RIFF needs: 36 in 4 bytes gives 24 00
// 00 00 in hex.
void put(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

class wavwriter {
 public:
  void add(const AVFrame& frame) {
    const auto format = static_cast<AVSampleFormat>(frame.format);
    const int channels = frame.ch_layout.nb_channels;
    if (frames_ == 0) {
      // The packed form is kept, so planar and interleaved frames of one sample type count as the
      // same format.
      format_ = av_get_packed_sample_fmt(format);
      rate_ = frame.sample_rate;
      channels_ = channels;
      if (format_ == AV_SAMPLE_FMT_S64) throw std::runtime_error("64-bit integer samples have no WAV form here");
    } else if (av_get_packed_sample_fmt(format) != format_ || frame.sample_rate != rate_ || channels != channels_) {
      throw std::runtime_error("the decoded format changes part-way");
    }
    const int width = av_get_bytes_per_sample(format);
    if (av_sample_fmt_is_planar(format)) {
      // Planar frames hold one plane per channel, while WAV wants them interleaved: 16-bit stereo
      // is copied two bytes at a time as L0 R0 L1 R1.
      for (int i = 0; i < frame.nb_samples; ++i) {
        for (int c = 0; c < channels; ++c) {
          data_.append(reinterpret_cast<const char*>(frame.extended_data[c]) + i * width, width);
        }
      }
    } else {
      data_.append(reinterpret_cast<const char*>(frame.extended_data[0]),
                   static_cast<std::size_t>(frame.nb_samples) * channels * width);
    }
    frames_ += frame.nb_samples;
  }

  referencedecode write(const std::filesystem::path& path) const {
    const bool floating = format_ == AV_SAMPLE_FMT_FLT || format_ == AV_SAMPLE_FMT_DBL;
    const int bits = 8 * av_get_bytes_per_sample(format_);
    std::string file = "RIFF";
    // The RIFF size leaves out its own first 8 bytes: 4 for WAVE, 24 for the fmt chunk and 8 for
    // the data header make 36.
    put(file, 36 + data_.size(), 4);
    file += "WAVEfmt ";
    put(file, 16, 4);
    put(file, floating ? 3 : 1, 2);
    put(file, channels_, 2);
    put(file, rate_, 4);
    // Bytes per second, then bytes per sample frame: 8000 Hz 16-bit stereo gives 32000 and 4. The
    // product is widened to 64 bits before multiplying.
    put(file, static_cast<std::uint64_t>(rate_) * channels_ * bits / 8, 4);
    put(file, channels_ * bits / 8, 2);
    put(file, bits, 2);
    file += "data";
    put(file, data_.size(), 4);
    std::ofstream out(path, std::ios::binary);
    out << file << data_;
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
    return {frames_, rate_, channels_};
  }

  std::int64_t frames() const { return frames_; }

 private:
  AVSampleFormat format_ = AV_SAMPLE_FMT_NONE;
  int rate_ = 0;
  int channels_ = 0;
  // Counts samples per channel; zero also marks that no format has been fixed yet.
  std::int64_t frames_ = 0;
  std::string data_;
};

// Every frame the decoder has ready; a frame it fails on is passed over, as FFmpeg's tools do.
void receiveall(AVCodecContext& codec, AVFrame& frame, wavwriter& wav) {
  // Any nonzero return ends the loop, including the usual request for another packet.
  while (avcodec_receive_frame(&codec, &frame) == 0) {
    wav.add(frame);
    av_frame_unref(&frame);
  }
}

}  // namespace

std::optional<referencedecode> decodetowav(const std::filesystem::path& track, const std::filesystem::path& wav) {
  av_log_set_level(AV_LOG_QUIET);
  const std::unique_ptr<std::FILE, closefile> file(std::fopen(track.c_str(), "rb"));
  if (!file) throw std::runtime_error("cannot open " + track.string());
  constexpr int buffersize = 1 << 16;
  auto* buffer = static_cast<unsigned char*>(av_malloc(buffersize));
  if (buffer == nullptr) throw std::bad_alloc();
  AVIOContext* rawio = avio_alloc_context(buffer, buffersize, 0, file.get(), readbytes, nullptr, seekbytes);
  if (rawio == nullptr) {
    av_free(buffer);
    throw std::bad_alloc();
  }
  // Declared after file and before format, so destruction closes the format first, then the I/O
  // context, then the file it reads.
  const std::unique_ptr<AVIOContext, freeio> io(rawio);

  AVFormatContext* rawformat = avformat_alloc_context();
  if (rawformat == nullptr) throw std::bad_alloc();
  rawformat->pb = io.get();
  rawformat->flags |= AVFMT_FLAG_CUSTOM_IO;
  if (avformat_open_input(&rawformat, "", nullptr, nullptr) < 0) return std::nullopt;  // freed on failure
  // Owned only from here, because a failed open has already freed the context.
  const std::unique_ptr<AVFormatContext, closeinput> format(rawformat);
  if (avformat_find_stream_info(format.get(), nullptr) < 0) return std::nullopt;
  const int stream = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (stream < 0) return std::nullopt;
  const AVStream& audio = *format->streams[stream];
  const AVCodec* decoder = avcodec_find_decoder(audio.codecpar->codec_id);
  if (decoder == nullptr) return std::nullopt;
  const std::unique_ptr<AVCodecContext, freecodec> codec(avcodec_alloc_context3(decoder));
  if (!codec || avcodec_parameters_to_context(codec.get(), audio.codecpar) < 0) throw std::bad_alloc();
  codec->pkt_timebase = audio.time_base;
  if (avcodec_open2(codec.get(), decoder, nullptr) < 0) return std::nullopt;

  const std::unique_ptr<AVPacket, freepacket> packet(av_packet_alloc());
  const std::unique_ptr<AVFrame, freeframe> frame(av_frame_alloc());
  if (!packet || !frame) throw std::bad_alloc();
  wavwriter out;
  while (av_read_frame(format.get(), packet.get()) >= 0) {
    if (packet->stream_index == stream) {
      avcodec_send_packet(codec.get(), packet.get());  // a rejected (damaged) packet is skipped
      receiveall(*codec, *frame, out);
    }
    av_packet_unref(packet.get());
  }
  // A null packet starts the drain; without it, frames the decoder still holds back would be
  // missing from the end.
  avcodec_send_packet(codec.get(), nullptr);
  receiveall(*codec, *frame, out);
  // With no frames there is no format for a header, so no WAV is created.
  if (out.frames() == 0) return std::nullopt;
  return out.write(wav);
}

}  // namespace testing_support
