// The floor for the benchmark: the least work anyone reading these files with FFmpeg has to do.
//
//   bare_decode FILE...
//
// For each file it opens the best audio stream, decodes every frame with the usual
// send/receive loop (draining the decoder at the end) and adds up every sample, whatever the
// sample format, planar or packed. The sum is printed so the compiler cannot drop the loop.
// No windows, no levels, no output file: whatever speaker-levels costs beyond this is its own.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
#include <libavutil/samplefmt.h>
}

namespace {

struct FormatCloser {
  void operator()(AVFormatContext* p) const { avformat_close_input(&p); }
};
struct CodecFreer {
  void operator()(AVCodecContext* p) const { avcodec_free_context(&p); }
};
struct PacketFreer {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFreer {
  void operator()(AVFrame* p) const { av_frame_free(&p); }
};

struct IoFreer {
  void operator()(AVIOContext* p) const {
    av_freep(&p->buffer);
    avio_context_free(&p);
  }
};
struct FdCloser {
  void operator()(const int* fd) const { ::close(*fd); }
};

using IoPtr = std::unique_ptr<AVIOContext, IoFreer>;
using FormatPtr = std::unique_ptr<AVFormatContext, FormatCloser>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecFreer>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFreer>;
using FramePtr = std::unique_ptr<AVFrame, FrameFreer>;

std::string averror_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

// Eight independent running sums: one accumulator would chain every addition to the previous
// one and make the floor a measure of add latency instead of decoding. Integer samples add up
// exactly in 64 bits (2^31 * 2^32 samples would be needed to overflow), which also lets the
// compiler vectorise the loop.
template <typename Acc, typename T>
double sum_run(const std::uint8_t* data, std::size_t count) {
  const auto* p = reinterpret_cast<const T*>(data);
  Acc acc[8] = {};
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    for (std::size_t k = 0; k < 8; ++k) acc[k] += static_cast<Acc>(p[i + k]);
  }
  for (; i < count; ++i) acc[0] += static_cast<Acc>(p[i]);
  Acc total = 0;
  for (const Acc a : acc) total += a;
  return static_cast<double>(total);
}

// Sum of count samples of one packed plane or one planar channel.
double sum_samples(AVSampleFormat packed, const std::uint8_t* data, std::size_t count) {
  switch (packed) {
    case AV_SAMPLE_FMT_U8: return sum_run<std::int64_t, std::uint8_t>(data, count) - 128.0 * static_cast<double>(count);
    case AV_SAMPLE_FMT_S16: return sum_run<std::int64_t, std::int16_t>(data, count);
    case AV_SAMPLE_FMT_S32: return sum_run<std::int64_t, std::int32_t>(data, count);
    case AV_SAMPLE_FMT_S64: return sum_run<double, std::int64_t>(data, count);
    case AV_SAMPLE_FMT_FLT: return sum_run<double, float>(data, count);
    case AV_SAMPLE_FMT_DBL: return sum_run<double, double>(data, count);
    default: return 0.0;
  }
}

struct Totals {
  double sum = 0.0;
  std::int64_t samples = 0;  // per channel
};

bool add_frame(const AVFrame& frame, Totals& totals) {
  const auto format = static_cast<AVSampleFormat>(frame.format);
  const auto packed = av_get_packed_sample_fmt(format);
  if (packed == AV_SAMPLE_FMT_NONE || av_get_bytes_per_sample(packed) == 0) return false;
  const int channels = frame.ch_layout.nb_channels;
  const auto n = static_cast<std::size_t>(frame.nb_samples);
  if (av_sample_fmt_is_planar(format) != 0) {
    for (int c = 0; c < channels; ++c) totals.sum += sum_samples(packed, frame.extended_data[c], n);
  } else {
    totals.sum += sum_samples(packed, frame.extended_data[0], n * static_cast<std::size_t>(channels));
  }
  totals.samples += frame.nb_samples;
  return true;
}

// Takes every frame the decoder has ready. Returns 0, or a negative AVERROR on a real failure.
int receive_all(AVCodecContext& codec, AVFrame& frame, Totals& totals) {
  for (;;) {
    const int ret = avcodec_receive_frame(&codec, &frame);
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return 0;
    if (ret < 0) return ret;
    const bool ok = add_frame(frame, totals);
    av_frame_unref(&frame);
    if (!ok) return AVERROR(EINVAL);
  }
}

// The file is read through plain read() calls in FFmpeg's own buffer size, as its file protocol
// does: the self-contained FFmpeg has no protocols at all, so both builds open files this way.
int read_file(void* opaque, std::uint8_t* buffer, int size) {
  for (;;) {
    const ssize_t got = ::read(*static_cast<const int*>(opaque), buffer, static_cast<std::size_t>(size));
    if (got > 0) return static_cast<int>(got);
    if (got == 0) return AVERROR_EOF;
    if (errno != EINTR) return AVERROR(errno);
  }
}

std::int64_t seek_file(void* opaque, std::int64_t offset, int whence) {
  const int fd = *static_cast<const int*>(opaque);
  if (whence & AVSEEK_SIZE) {
    struct stat status {};
    return ::fstat(fd, &status) == 0 ? status.st_size : AVERROR(errno);
  }
  const off_t position = ::lseek(fd, offset, whence & ~AVSEEK_FORCE);
  return position < 0 ? AVERROR(errno) : position;
}

bool decode_file(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "bare_decode: %s: cannot open: %s\n", path, averror_text(AVERROR(errno)).c_str());
    return false;
  }
  const std::unique_ptr<int, FdCloser> file(&fd);
  constexpr int buffer_size = 32768;
  auto* buffer = static_cast<std::uint8_t*>(av_malloc(buffer_size));
  const IoPtr io(buffer ? avio_alloc_context(buffer, buffer_size, 0, &fd, read_file, nullptr, seek_file) : nullptr);
  AVFormatContext* raw_format = io ? avformat_alloc_context() : nullptr;
  if (raw_format == nullptr) {
    if (!io) av_free(buffer);
    std::fprintf(stderr, "bare_decode: out of memory\n");
    return false;
  }
  raw_format->pb = io.get();
  int ret = avformat_open_input(&raw_format, path, nullptr, nullptr);
  if (ret < 0) {
    std::fprintf(stderr, "bare_decode: %s: cannot open: %s\n", path, averror_text(ret).c_str());
    return false;
  }
  const FormatPtr format(raw_format);
  if ((ret = avformat_find_stream_info(format.get(), nullptr)) < 0) {
    std::fprintf(stderr, "bare_decode: %s: no stream info: %s\n", path, averror_text(ret).c_str());
    return false;
  }
  const AVCodec* decoder = nullptr;
  const int stream = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
  if (stream < 0 || decoder == nullptr) {
    std::fprintf(stderr, "bare_decode: %s: no audio stream\n", path);
    return false;
  }
  const CodecPtr codec(avcodec_alloc_context3(decoder));
  const PacketPtr packet(av_packet_alloc());
  const FramePtr frame(av_frame_alloc());
  if (!codec || !packet || !frame) {
    std::fprintf(stderr, "bare_decode: out of memory\n");
    return false;
  }
  if ((ret = avcodec_parameters_to_context(codec.get(), format->streams[stream]->codecpar)) < 0 ||
      (ret = avcodec_open2(codec.get(), decoder, nullptr)) < 0) {
    std::fprintf(stderr, "bare_decode: %s: cannot open decoder: %s\n", path, averror_text(ret).c_str());
    return false;
  }

  Totals totals;
  while ((ret = av_read_frame(format.get(), packet.get())) >= 0) {
    if (packet->stream_index == stream) {
      ret = avcodec_send_packet(codec.get(), packet.get());
      if (ret >= 0) ret = receive_all(*codec, *frame, totals);
    }
    av_packet_unref(packet.get());
    // A damaged packet is skipped, as a player would; anything else stops the file.
    if (ret < 0 && ret != AVERROR_INVALIDDATA) break;
  }
  if (ret != AVERROR_EOF && ret < 0) {
    std::fprintf(stderr, "bare_decode: %s: %s\n", path, averror_text(ret).c_str());
    return false;
  }
  // Drain: a null packet flushes the frames the decoder still holds.
  if ((ret = avcodec_send_packet(codec.get(), nullptr)) < 0 || (ret = receive_all(*codec, *frame, totals)) < 0) {
    std::fprintf(stderr, "bare_decode: %s: draining: %s\n", path, averror_text(ret).c_str());
    return false;
  }
  std::printf("%s\t%lld samples\tsum %.17g\n", path, static_cast<long long>(totals.samples), totals.sum);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bare_decode FILE...\n");
    return 2;
  }
  av_log_set_level(AV_LOG_ERROR);
  int failures = 0;
  for (int i = 1; i < argc; ++i) {
    if (!decode_file(argv[i])) ++failures;
  }
  return failures == 0 ? 0 : 1;
}
