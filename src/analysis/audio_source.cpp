#include "analysis/audio_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/failure.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/avutil.h>
#include <libavutil/dict.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

namespace speaker_levels::analysis {

namespace {

// FFmpeg's log is kept, never printed: the last error it logged often says more than the error
// code (which header field is wrong, say), so it goes into the message of a failure. The log
// callback is process-wide, so each decode owns one of these, and the callback writes to the
// one whose decode is running; failures take their line from it. A failure takes only a line
// logged by its own step (marked before the step): a line from before, such as a damaged packet
// that was skipped, would explain the failure with another's reason.
class decoderlog {
 public:
  decoderlog() : outer_(running_) { running_ = this; }
  ~decoderlog() { running_ = outer_; }
  decoderlog(const decoderlog&) = delete;
  decoderlog& operator=(const decoderlog&) = delete;

  // Where a step begins.
  std::size_t mark() const { return lines_; }
  // The last error line FFmpeg logged since the mark, trimmed; empty when it logged none.
  std::string since(std::size_t mark) const { return lines_ > mark ? last_ : std::string(); }

  // FFmpeg's log callback (see setupdecoder).
  static void keep(void* object, int level, const char* format, va_list args) {
    if (level > AV_LOG_ERROR || running_ == nullptr) return;
    char line[512];
    int prefix = 0;
    av_log_format_line2(object, level, format, args, line, sizeof line, &prefix);
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    if (text.empty()) return;
    running_->last_ = std::move(text);
    ++running_->lines_;
  }

 private:
  inline static decoderlog* running_ = nullptr;  // one straight run, no threads: one decode at a time
  decoderlog* outer_;
  std::string last_;
  std::size_t lines_ = 0;
};

std::string ffmpegreason(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av_strerror(code, text, sizeof text) < 0) return "FFmpeg error " + std::to_string(code);
  return text;
}

// logline: what FFmpeg logged last about it, if anything.
[[noreturn]] void fail(failurekind kind, const std::string& what, int code, const std::string& logline) {
  std::string message = what + ": " + ffmpegreason(code);
  if (!logline.empty()) message += " (" + logline + ")";
  throw failure(kind, message);
}

[[noreturn]] void failsystem(const std::string& what, int error) {
  throw failure(kindoferror(error, failurekind::io), what + ": " + std::strerror(error));
}

// The track's file, and the operating system's reason when reading, seeking or examining it
// last failed: FFmpeg passes that on as one more error code, yet a failing disk is no fault of
// the track's data. Some demuxers take a failed read or seek for the end of the file and stop
// quietly, so the reason is kept here and checked once the last packet is read: a track cut
// short by the disk must fail, never pass as a shorter one.
//
// The demuxer reads through readfile and seekfile alone, which keep where it stands, so that the
// few header bytes it must not act on (see hiddenbytes) read as zeros to it and to it only.
struct descriptor {
  int fd = -1;
  int readerror = 0;
  std::int64_t position = 0;  // where the demuxer's next read begins
  std::int64_t hidden = -1;   // the first of hiddenbytes bytes the demuxer reads as zeros; -1: none
  descriptor() = default;
  descriptor(const descriptor&) = delete;
  descriptor& operator=(const descriptor&) = delete;
  ~descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

struct avioclose {
  void operator()(AVIOContext* context) const {
    av_freep(&context->buffer);
    avio_context_free(&context);
  }
};
struct formatclose {
  void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct codecfree {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct packetfree {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct framefree {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};

constexpr std::int64_t hiddenbytes = 8;

int readfile(void* opaque, std::uint8_t* buffer, int size) {
  auto& file = *static_cast<descriptor*>(opaque);
  for (;;) {
    const ssize_t got = ::read(file.fd, buffer, static_cast<std::size_t>(size));
    if (got > 0) {
      if (file.hidden >= 0) {
        const std::int64_t from = std::max(file.hidden, file.position);
        const std::int64_t to = std::min(file.hidden + hiddenbytes, file.position + got);
        if (from < to) std::memset(buffer + (from - file.position), 0, static_cast<std::size_t>(to - from));
      }
      file.position += got;
      return static_cast<int>(got);
    }
    if (got == 0) return AVERROR_EOF;
    if (errno != EINTR) {
      file.readerror = errno;
      return AVERROR(errno);
    }
  }
}

std::int64_t seekfile(void* opaque, std::int64_t offset, int whence) {
  auto& file = *static_cast<descriptor*>(opaque);
  if (whence & AVSEEK_SIZE) {
    struct stat status {};
    if (::fstat(file.fd, &status) != 0) {
      file.readerror = errno;
      return AVERROR(errno);
    }
    return status.st_size;
  }
  const off_t position = ::lseek(file.fd, offset, whence & ~AVSEEK_FORCE);
  if (position < 0) {
    // A position the file cannot have is the demuxer's to handle (a damaged header asked for
    // it); anything else is the system failing us.
    if (errno != EINVAL && errno != EOVERFLOW) file.readerror = errno;
    return AVERROR(errno);
  }
  file.position = position;
  return position;
}

// What a failed step of reading the file stands for: the disk when a read of ours failed, else
// the track's bytes. FFmpeg's out-of-memory counts as the track's too: allocations are capped
// (see setupdecoder), so it nearly always means a damaged header asking for an absurd block.
failurekind kindofstep(const descriptor& file) {
  return file.readerror != 0 ? kindoferror(file.readerror, failurekind::io) : failurekind::data;
}

// A track is one file. Playlists and reference files (HLS, concat, QuickTime references) would
// have FFmpeg open further files or URLs named inside them; they are refused here.
int refuseopen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

// Only the formats of the README's table are read, whichever FFmpeg is linked: the system's
// knows hundreds of demuxers and decoders (images, subtitles, playlists, video), each one more
// parser between an untrusted file and this process. The lists come from the build, which
// compiles the same names into the self-contained FFmpeg.
constexpr const char* alloweddemuxers = SPEAKER_LEVELS_DEMUXERS;
constexpr const char* alloweddecoders = SPEAKER_LEVELS_DECODERS;

// Recognises the container from the bytes, as avformat_open_input would, so that one outside
// the list can be named: the self-contained build would not have recognised it at all.
const AVInputFormat* recogniseformat(AVIOContext* io, const descriptor& file, const decoderlog& log) {
  const AVInputFormat* found = nullptr;
  const std::size_t step = log.mark();
  if (const int rc = av_probe_input_buffer2(io, &found, "", nullptr, 0, 0); rc < 0) {
    fail(kindofstep(file), "cannot recognise an audio format", rc, log.since(step));
  }
  if (av_match_list(found->name, alloweddemuxers, ',') <= 0) {
    throw failure(failurekind::data, std::string("cannot recognise an audio format: FFmpeg found ") + found->name +
                                         ", which is not among the formats read");
  }
  return found;
}

// Opens the file `name` in `folder` as a regular file and returns its size. O_NONBLOCK keeps a FIFO from blocking the
// open; the type is checked on the open descriptor, so what is checked is what gets read.
std::int64_t openregularfile(int folder, const std::string& name, descriptor& file) {
  file.fd = ::openat(folder, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (file.fd < 0) {
    const int error = errno;
    // A socket cannot be opened at all (ENXIO on Linux, EOPNOTSUPP on macOS), nor a device
    // without its driver: something is there all the same, and it is no audio file.
    struct stat there {};
    if (::fstatat(folder, name.c_str(), &there, 0) == 0 && S_ISSOCK(there.st_mode)) {
      throw failure(failurekind::data, "cannot open it: it is a socket");
    }
    failsystem("cannot open it", error);
  }
  struct stat status {};
  if (::fstat(file.fd, &status) != 0) failsystem("cannot examine it", errno);
  // Something is there, but it is no audio file.
  if (S_ISDIR(status.st_mode)) throw failure(failurekind::data, "cannot open it: it is a directory");
  if (!S_ISREG(status.st_mode)) throw failure(failurekind::data, "cannot open it: it is not a regular file");
  const int flags = ::fcntl(file.fd, F_GETFL);
  if (flags < 0 || ::fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) failsystem("cannot open it", errno);
  return status.st_size;
}

// ---- The length a file declares ----
//
// Block codecs fill their last block up, and a container may say how many of the frames its
// packets decode to are the track's: a WAV's fact chunk counts them for GSM 6.10, ADPCM, G.722
// and G.726; a CAF's packet table counts the priming frames before the track (an AAC encoder's
// delay) and the valid ones after them. FFmpeg's WAV demuxer leaves the fill in, and its CAF
// demuxer has read the packet table three ways across its releases (not at all up to 7.1; from
// 8.1 on trimming both ends, the short last ALAC packet of libsndfile's twice, and refusing a
// whole packet's remainder as invalid data). So the counts are read here, by our own descriptor
// before FFmpeg reads anything, and applied to what the decoder gives; the CAF's priming and
// remainder are hidden from the demuxer (they read as zeros), so that every FFmpeg hands over
// every frame of every packet and none is trimmed twice.

struct declaredlength {
  std::string_view container;  // the demuxer the counts are for: "wav" or "caf"; empty: nothing declared
  std::int64_t skip = 0;       // decoded frames before the track's first
  std::int64_t frames = 0;     // the track's frames
};

// Reads `size` bytes at `offset` without moving the descriptor's position, which the demuxer's
// reads go by. False where the file ends first.
bool readat(const descriptor& file, std::int64_t offset, std::uint8_t* buffer, std::size_t size) {
  while (size > 0) {
    const ssize_t got = ::pread(file.fd, buffer, size, static_cast<off_t>(offset));
    if (got == 0) return false;
    if (got < 0) {
      if (errno == EINTR) continue;
      failsystem("cannot read it", errno);
    }
    buffer += got;
    offset += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// A header of a handful of chunks is what any writer makes; past this many chunks nothing is
// taken as declared (a CAF's table is then FFmpeg's to read), rather than walking a damaged
// file's chunks one read at a time.
constexpr int declaredchunks = 256;

// A RIFF WAV's fact chunk: its frame count, wherever the chunk stands. A count of 0 is what a
// writer that never finished leaves, and declares nothing.
declaredlength wavdeclared(const descriptor& file, std::int64_t filesize) {
  std::uint8_t riff[12];
  if (!readat(file, 0, riff, sizeof riff) || std::memcmp(riff, "RIFF", 4) != 0 ||
      std::memcmp(riff + 8, "WAVE", 4) != 0) {
    return {};
  }
  std::int64_t at = sizeof riff;
  for (int chunk = 0; chunk < declaredchunks && at + 8 <= filesize; ++chunk) {
    std::uint8_t header[12];
    if (!readat(file, at, header, 8)) return {};
    const std::int64_t size = AV_RL32(header + 4);
    if (std::memcmp(header, "fact", 4) == 0) {
      if (size < 4 || !readat(file, at + 8, header + 8, 4)) return {};
      const std::int64_t frames = AV_RL32(header + 8);
      return frames > 0 ? declaredlength{"wav", 0, frames} : declaredlength{};
    }
    // A data chunk of size 0 was streamed: its samples run to the end of the file.
    if (size == 0 && std::memcmp(header, "data", 4) == 0) return {};
    at += 8 + size + (size & 1);  // chunks are aligned to two bytes
  }
  return {};
}

// A CAF's packet table, where its counts fit its packets: a fixed number of frames a packet, the
// priming and valid frames together no more than the packets hold. Hides the table's priming
// and remainder from the demuxer.
declaredlength cafdeclared(descriptor& file, std::int64_t filesize) {
  // The file header (magic, version, flags), then the description chunk, always first: its header
  // and sample rate, format, flags, bytes a packet, frames a packet, channels, bits a channel.
  std::uint8_t head[52];
  if (!readat(file, 0, head, sizeof head) || std::memcmp(head, "caff", 4) != 0 || AV_RB16(head + 4) != 1 ||
      std::memcmp(head + 8, "desc", 4) != 0 || AV_RB64(head + 12) != 32) {
    return {};
  }
  const std::int64_t packetbytes = AV_RB32(head + 36);
  const std::int64_t packetframes = AV_RB32(head + 40);
  if (packetframes <= 0 || packetframes > INT32_MAX) return {};
  std::int64_t databytes = -1;
  std::int64_t at = sizeof head;
  for (int chunk = 0; chunk < declaredchunks && at + 12 <= filesize; ++chunk) {
    std::uint8_t header[12 + 24];
    if (!readat(file, at, header, 12)) return {};
    const auto size = static_cast<std::int64_t>(AV_RB64(header + 4));
    if (std::memcmp(header, "data", 4) == 0 && size >= 4) databytes = size - 4;  // after the edit count
    if (std::memcmp(header, "pakt", 4) == 0) {
      // Packets, valid frames (64 bits each), priming and remainder frames (32 bits each).
      if (size < 24 || !readat(file, at + 12, header + 12, 24)) return {};
      auto packets = static_cast<std::int64_t>(AV_RB64(header + 12));
      const auto valid = static_cast<std::int64_t>(AV_RB64(header + 20));
      const auto priming = static_cast<std::int32_t>(AV_RB32(header + 28));
      const auto remainder = static_cast<std::int32_t>(AV_RB32(header + 32));
      // A table of constant-size packets may leave their number to the data chunk's size.
      if (packets == 0 && packetbytes > 0 && databytes >= 0) packets = databytes / packetbytes;
      if (packets <= 0 || packets > INT64_MAX / packetframes || valid <= 0 || priming < 0 || remainder < 0 ||
          valid > packets * packetframes - priming) {
        return {};
      }
      file.hidden = at + 12 + 16;
      return {"caf", priming, valid};
    }
    if (size < 0 || size > filesize - at - 12) return {};  // the data chunk to the end, or damage
    at += 12 + size;
  }
  return {};
}

// What the file at the descriptor declares of its length, by its first bytes; FFmpeg's own
// recognition must then agree (see declaredapplies).
declaredlength readdeclared(descriptor& file, std::int64_t filesize) {
  std::uint8_t magic[4];
  if (!readat(file, 0, magic, sizeof magic)) return {};
  if (std::memcmp(magic, "RIFF", 4) == 0) return wavdeclared(file, filesize);
  if (std::memcmp(magic, "caff", 4) == 0) return cafdeclared(file, filesize);
  return {};
}

// Whether the counts are the stream's: read by the demuxer they were read for, and in a WAV
// only for the block codecs, whose last block is filled up. PCM, A-law and μ-law have no fill,
// and an MP3's count would include the encoder's delay at the start, which a cut at the end
// cannot take off.
bool declaredapplies(const declaredlength& declared, const AVFormatContext& format, const AVStream& audio) {
  if (declared.container.empty() || declared.container != format.iformat->name) return false;
  if (declared.container == "caf") return true;
  switch (audio.codecpar->codec_id) {
    case AV_CODEC_ID_GSM_MS:
    case AV_CODEC_ID_ADPCM_IMA_WAV:
    case AV_CODEC_ID_ADPCM_MS:
    case AV_CODEC_ID_ADPCM_G722:
    case AV_CODEC_ID_ADPCM_G726:
    case AV_CODEC_ID_ADPCM_G726LE: return true;
    default: return false;
  }
}

// Of the frames the decoder gives, hands on those of the declared span: past the first `skip`,
// `frames` of them. Only the last decoded frame is ever cut short: a declared end that further
// frames follow does not mark the fill of the last block, but a count the data contradicts (a
// header the writer never brought up to date), and then every frame after the skip is the
// track's, as if no end were declared. So the part of a frame past the end is held back, by
// reference, until the decoder gives another frame or nothing more. The cut is of the decoded
// stream's frames, in the order decoded, before they are placed anywhere.
class declaredspan {
 public:
  declaredspan(std::int64_t skip, std::int64_t frames) : skip_(skip), end_(skip + frames) {
    held_.reset(av_frame_alloc());
    if (!held_) throw std::bad_alloc();
  }

  // Calls hand(frame, first, count) for each part of the track, in order: `count` frames of
  // `frame` from its frame `first` on.
  template <typename handpart>
  void pass(const AVFrame& frame, const handpart& hand) {
    if (heldcount_ > 0) {  // more comes after the frame the end fell in: the end is no fill
      end_ = INT64_MAX;
      hand(*held_, heldfirst_, heldcount_);
      heldcount_ = 0;
      av_frame_unref(held_.get());
    }
    const std::int64_t at = decoded_;
    const std::int64_t count = frame.nb_samples;
    decoded_ += count;
    const std::int64_t first = std::clamp<std::int64_t>(skip_ - at, 0, count);
    const std::int64_t last = std::max(first, std::min(end_ - at, count));
    if (last > first) hand(frame, first, last - first);
    if (last < count) {
      if (av_frame_ref(held_.get(), &frame) < 0) throw std::bad_alloc();
      heldfirst_ = last;
      heldcount_ = count - last;
    }
  }

 private:
  std::int64_t skip_;
  std::int64_t end_;
  std::int64_t decoded_ = 0;
  std::unique_ptr<AVFrame, framefree> held_;
  std::int64_t heldfirst_ = 0;
  std::int64_t heldcount_ = 0;
};

bool layoutof(int format, sampleformat& layout) {
  switch (static_cast<AVSampleFormat>(format)) {
    case AV_SAMPLE_FMT_U8:
    case AV_SAMPLE_FMT_U8P: layout = sampleformat::u8; return true;
    case AV_SAMPLE_FMT_S16:
    case AV_SAMPLE_FMT_S16P: layout = sampleformat::s16; return true;
    case AV_SAMPLE_FMT_S32:
    case AV_SAMPLE_FMT_S32P: layout = sampleformat::s32; return true;
    case AV_SAMPLE_FMT_S64:
    case AV_SAMPLE_FMT_S64P: layout = sampleformat::s64; return true;
    case AV_SAMPLE_FMT_FLT:
    case AV_SAMPLE_FMT_FLTP: layout = sampleformat::f32; return true;
    case AV_SAMPLE_FMT_DBL:
    case AV_SAMPLE_FMT_DBLP: layout = sampleformat::f64; return true;
    default: return false;
  }
}

// Where the decoded samples lie: the track's timeline.
//
// A track's time is its timestamps, not the count of its samples: a WebRTC server's recording
// leaves out what a client did not send while its speaker was silent, an RTMP recording loses
// frames, a screen recorder starts the audio after the video. Each decoded frame is placed where
// its timestamp puts it; where the timestamps jump ahead, the frames between hold no samples (a
// hole, handed on as a piece without planes), and the windows there read as a window past the
// end does.
//
// The timeline starts at the presentation's start: 0 where the container counts its timestamps
// from a start (MP4 and MOV after their edit lists, Matroska, Ogg, FLV, ASF, ...), and in MPEG-TS
// and program streams, whose clock starts anywhere, at the earliest start of any of the file's
// streams (the video's, when the audio starts after it). The first sample lies where the first
// frame's timestamp puts it, or earlier where the first packet's timestamp, with the samples the
// container marks to skip at its start, says so: WMA's decoder gives its first frame the
// timestamp of a later packet, and that delay moves every frame alike and is no late start.
//
// Only containers with timestamps of their own are placed so: MP4 and MOV, Matroska and WebM,
// Ogg, ASF, MPEG-TS, program streams and FLV. The others' timestamps only count what they hold
// (the samples or bytes of WAV, AIFF, CAF and their kin, the frames of raw MP3, AAC, AC-3, FLAC
// and the like, the chunks of AVI and the edit units of MXF and DV), so they can hold no hole,
// and where they seem to start late it is by the decoder's delay alone (raw MP3's LAME delay is
// stamped as 69 ms at 16 kHz); they are read joined up from 0.
//
// A frame stamped before the place the samples so far end at overlaps them: as a player does,
// the later frames' overlapping part is dropped, to the sample (once an overlap is found, the
// jitter allowed below does not stop it short), and nothing is ever heard twice. Two kinds of
// jump are joined up rather than kept: in Ogg, timestamps going back can only be the next link
// of a chained file (granule positions never go back within one stream); and where FFmpeg marks a
// format's timestamps as discontinuous (MPEG-TS, program streams, live FLV), a jump of more than
// ten seconds either way is a reset of the clock, not hours of silence, as FFmpeg's own tool
// takes it. MPEG-TS's 33-bit clock wraps every 26.5 hours; FFmpeg unwraps it, and where it does
// not, the jump back is such a reset. Ogg is marked so for its chains only: within one stream
// its granule position counts samples, and a jump ahead is a real hole however long.
//
// Timestamps that only jitter are no hole. Matroska and FLV keep milliseconds, so an AAC or MP3
// frame (1,024 or 1,152 samples, 23.2 or 26.1 ms at 44.1 kHz) is stamped up to a millisecond off
// its place, either way; MPEG-TS keeps 90 kHz ticks, a ninetieth of that. Muxers are coarser
// still: a program stream's PES header stamps the first whole frame it holds, and FFmpeg's own VOB
// writer leaves LPCM stamped 21 ms ahead of its samples. So a difference of up to 40 ms between a
// frame's timestamp and where the samples before it end is joined up: twice the worst seen, and
// less than half a window at 10 windows a second, the usual rate; a hole or an overlap beyond it
// is kept, and the next one is again measured from the timestamps. A track whose timestamps
// never stray that far reads exactly as its samples joined up.
//
// Ogg stamps a page, not a packet: FFmpeg counts a page's packets back from its end, so a hole
// within a page lies at the page's start, wherever its packets lay (ffmpeg's and GStreamer's
// Ogg writers fill pages across a jump; WebRTC servers write a packet a page).
constexpr int jittermilliseconds = 40;
constexpr int resetseconds = 10;
// No hole takes the timeline past this many frames: far beyond any readings limit (2^62 frames
// are 3 million years at 48 kHz), and 64-bit counts still add up safely.
constexpr std::int64_t lastframe = std::int64_t{1} << 62;
// Differences of two 64-bit timestamps, which need not fit in 64 bits.
__extension__ typedef __int128 int128;

class timeline {
 public:
  timeline(const AVFormatContext& format, const AVStream& audio)
      : placed_(av_match_list(format.iformat->name, "mov,matroska,ogg,asf,mpegts,mpeg,flv,live_flv", ',') > 0),
        timebase_(audio.time_base),
        // Ogg is flagged for its chains, which are told apart by going back (see above).
        oggchains_(std::string_view(format.iformat->name) == "ogg"),
        resets_((format.iformat->flags & AVFMT_TS_DISCONT) != 0 && !oggchains_) {
    const std::string_view container = format.iformat->name;
    if (container == "mpegts" || container == "mpeg") {
      origin_ = format.start_time == AV_NOPTS_VALUE ? AV_NOPTS_VALUE
                                                    : av_rescale_q(format.start_time, AV_TIME_BASE_Q, timebase_);
    }
  }

  // Told of every packet of the stream before it goes to the decoder; the first one the decoder
  // is not told to discard says where the track's first sample lies.
  void packet(const AVPacket& packet) {
    if (firstpacket_ != AV_NOPTS_VALUE || (packet.flags & AV_PKT_FLAG_DISCARD) != 0) return;
    firstpacket_ = packet.pts != AV_NOPTS_VALUE ? packet.pts : packet.dts;
    std::size_t size = 0;
    const std::uint8_t* skip = av_packet_get_side_data(&packet, AV_PKT_DATA_SKIP_SAMPLES, &size);
    if (skip != nullptr && size >= 4) firstskip_ = AV_RL32(skip);
  }

  struct placement {
    std::int64_t hole;  // frames without samples before the frame
    std::int64_t drop;  // the frame's leading frames that overlap what was placed before
  };

  // Places a decoded frame of `frames` frames at `rate` with timestamp `pts` (in the stream's
  // time base, or none).
  placement place(std::int64_t pts, std::int64_t frames, int rate) {
    placement where{0, 0};
    if (!placed_) return where;
    if (rate != rate_) {  // worked out once, not for every frame
      rate_ = rate;
      jitter_ = static_cast<std::int64_t>(rate) * jittermilliseconds / 1000;
      reset_ = static_cast<std::int64_t>(rate) * resetseconds;
    }
    const std::int64_t jitter = jitter_;
    const std::int64_t stamp = pts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : framesat(pts, rate);
    if (!started_) {
      started_ = true;
      where.hole = std::clamp(leadframes(stamp, rate), std::int64_t{0}, lastframe);
      if (where.hole <= jitter) where.hole = 0;  // a few milliseconds of delay or rounding
      position_ = where.hole;
      anchor(stamp);
    } else if (stamp != AV_NOPTS_VALUE && anchorstamp_ == AV_NOPTS_VALUE) {
      anchor(stamp);
    } else if (stamp != AV_NOPTS_VALUE) {
      // Where the timestamps put the frame, against where the samples so far end.
      const int128 off = static_cast<int128>(anchorposition_) + stamp - anchorstamp_ - position_;
      const int128 magnitude = off < 0 ? -off : off;
      if (catchingup_ && off < 0) {
        // Still within an overlap found before: dropped to the sample, jitter or not.
        where.drop = static_cast<std::int64_t>(std::min<int128>(-off, frames));
      } else if (magnitude <= jitter) {
        // Jitter: joined up.
      } else if ((resets_ && magnitude > reset_) || (oggchains_ && off < 0)) {
        anchor(stamp);  // a reset of the clock, or the next link of a chain: joined up
      } else if (off > 0) {
        where.hole = static_cast<std::int64_t>(std::min<int128>(off, lastframe - position_));
        position_ += where.hole;
      } else {
        where.drop = static_cast<std::int64_t>(std::min<int128>(-off, frames));
      }
    }
    // An overlap is dropped up to where the timestamps catch up, over as many frames as it takes.
    catchingup_ = where.drop == frames && frames > 0;
    position_ += frames - where.drop;
    if (position_ > lastframe) position_ = lastframe;
    return where;
  }

 private:
  // A timestamp as a count of frames at `rate`; none when it cannot be one.
  std::int64_t framesat(std::int64_t stamp, int rate) const {
    // MP4's and Ogg's audio time base is mostly the sample rate itself: nothing to scale.
    if (timebase_.num == 1 && timebase_.den == rate)
      return stamp == INT64_MIN || stamp == INT64_MAX ? AV_NOPTS_VALUE : stamp;
    const std::int64_t frames = av_rescale_q_rnd(stamp, timebase_, AVRational{1, rate},
                                                 static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
    return frames == INT64_MIN || frames == INT64_MAX ? AV_NOPTS_VALUE : frames;
  }

  // How far past the timeline's start the first sample lies, in frames at `rate`, given the first
  // frame's timestamp as frames.
  std::int64_t leadframes(std::int64_t firststamp, int rate) const {
    std::int64_t origin = origin_;
    if (origin == AV_NOPTS_VALUE) origin = firstpacket_;
    if (origin == AV_NOPTS_VALUE) return 0;
    const std::int64_t start = framesat(origin, rate);
    const std::int64_t packet = firstpacket_ == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : framesat(firstpacket_, rate);
    if (start == AV_NOPTS_VALUE || (firststamp == AV_NOPTS_VALUE && packet == AV_NOPTS_VALUE)) return 0;
    int128 first = firststamp == AV_NOPTS_VALUE ? INT64_MAX : static_cast<int128>(firststamp);
    if (packet != AV_NOPTS_VALUE) first = std::min<int128>(first, static_cast<int128>(packet) + firstskip_);
    return static_cast<std::int64_t>(std::clamp<int128>(first - start, 0, lastframe));
  }

  void anchor(std::int64_t stamp) {
    anchorstamp_ = stamp;
    anchorposition_ = position_;
  }

  bool placed_;  // false: the container's timestamps only count what it holds
  AVRational timebase_;
  bool oggchains_;
  bool resets_;
  std::int64_t origin_ = 0;                    // the timeline's start, in the time base
  std::int64_t firstpacket_ = AV_NOPTS_VALUE;  // the first packet's timestamp
  std::int64_t firstskip_ = 0;                 // samples to skip at its start
  int rate_ = 0;                               // the rate of the frames, and at it ...
  std::int64_t jitter_ = 0;                    // ... the jitter joined up
  std::int64_t reset_ = 0;                     // ... and the jump that is a reset of the clock
  bool started_ = false;
  bool catchingup_ = false;                    // the last frame lay wholly within an overlap
  std::int64_t position_ = 0;                  // where the samples placed so far end
  std::int64_t anchorstamp_ = AV_NOPTS_VALUE;  // a frame's timestamp, as frames ...
  std::int64_t anchorposition_ = 0;            // ... and where that frame was placed
};

// Sends one packet (or the final null packet) and hands on every frame the decoder gives back.
// A packet the decoder rejects as damaged is skipped, as FFmpeg's own tools do; the first such
// error is kept in case the file yields no audio at all.
class decodeloop {
 public:
  // span: the frames the file declares, if it does; they are cut before they are placed.
  decodeloop(AVCodecContext* codec, const chunkhandler& handler, const decoderlog& log, timeline& placing,
             std::optional<declaredspan> span)
      : codec_(codec), handler_(handler), log_(log), timeline_(placing), span_(std::move(span)) {
    frame_.reset(av_frame_alloc());
    if (!frame_) throw std::bad_alloc();
  }

  void send(const AVPacket* packet) {
    step_ = log_.mark();  // what the decoder logs from here on is about this packet
    const int sent = avcodec_send_packet(codec_, packet);
    if (sent < 0 && sent != AVERROR_EOF) rejected(sent);
    for (;;) {
      const int received = avcodec_receive_frame(codec_, frame_.get());
      if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return;
      if (received < 0) {
        rejected(received);
        if (packet == nullptr) return;  // draining: a decoder that fails here has nothing left
        continue;
      }
      if (checkframe()) {
        if (span_) {
          span_->pass(*frame_, [this](const AVFrame& frame, std::int64_t first, std::int64_t count) {
            handframe(frame, first, count);
          });
        } else {
          handframe(*frame_, 0, frame_->nb_samples);
        }
      }
      av_frame_unref(frame_.get());
    }
  }

  // After the last packet: a file that had packets yet gave no audio at all is not a track.
  void finish() const {
    if (!decoded_ && firsterror_ != 0) fail(failurekind::data, "cannot decode any audio", firsterror_, firstlog_);
  }

 private:
  void rejected(int code) {
    // Allocations are capped, so this is mostly a damaged header asking for an absurd buffer;
    // skipping it could hide a real shortage, so the track fails with the reason instead.
    if (code == AVERROR(ENOMEM)) fail(failurekind::data, "cannot decode it", code, log_.since(step_));
    if (firsterror_ == 0) {
      firsterror_ = code;
      firstlog_ = log_.since(step_);
    }
  }

  // Whether the frame holds samples; fails on a frame the window sums cannot read.
  bool checkframe() {
    const AVFrame& frame = *frame_;
    if (frame.nb_samples <= 0) return false;
    sampleformat layout{};
    if (!layoutof(frame.format, layout)) {
      throw failure(failurekind::data, std::string("the decoder gave an unsupported sample format: ") +
                                           (av_get_sample_fmt_name(static_cast<AVSampleFormat>(frame.format))
                                                ? av_get_sample_fmt_name(static_cast<AVSampleFormat>(frame.format))
                                                : "unknown"));
    }
    if (frame.ch_layout.nb_channels <= 0 || frame.sample_rate <= 0) {
      throw failure(failurekind::data, "the decoder gave a frame without channels or sample rate");
    }
    decoded_ = true;
    return true;
  }

  // Places `count` frames of a checked frame, from its frame `first` on, on the timeline and
  // hands them on.
  void handframe(const AVFrame& frame, std::int64_t first, std::int64_t count) {
    sampleformat layout{};
    layoutof(frame.format, layout);
    const auto format = static_cast<AVSampleFormat>(frame.format);
    const bool planar = av_sample_fmt_is_planar(format) != 0;
    const int channels = frame.ch_layout.nb_channels;
    std::int64_t pts = frame.pts != AV_NOPTS_VALUE ? frame.pts : frame.best_effort_timestamp;
    if (first > 0 && pts != AV_NOPTS_VALUE)
      pts += av_rescale_q(first, AVRational{1, frame.sample_rate}, codec_->pkt_timebase);
    const auto where = timeline_.place(pts, count, frame.sample_rate);
    if (where.hole > 0) handler_(samplechunk{layout, planar, channels, frame.sample_rate, where.hole, nullptr});
    if (where.drop >= count) return;
    // The part after the frames cut off or overlapping: every plane from its first frame kept on.
    const std::int64_t from = first + where.drop;
    const std::uint8_t* const* planes = frame.extended_data;
    if (from > 0) {
      const std::int64_t skipped = from * av_get_bytes_per_sample(format) * (planar ? 1 : channels);
      kept_.resize(static_cast<std::size_t>(planar ? channels : 1));
      for (std::size_t p = 0; p < kept_.size(); ++p) kept_[p] = frame.extended_data[p] + skipped;
      planes = kept_.data();
    }
    handler_(samplechunk{layout, planar, channels, frame.sample_rate, count - where.drop, planes});
  }

  AVCodecContext* codec_;
  const chunkhandler& handler_;
  const decoderlog& log_;
  timeline& timeline_;
  std::optional<declaredspan> span_;
  std::vector<const std::uint8_t*> kept_;  // the planes of a frame's part handed on from past its start
  std::unique_ptr<AVFrame, framefree> frame_;
  bool decoded_ = false;
  std::size_t step_ = 0;
  int firsterror_ = 0;
  std::string firstlog_;
};

// The size of WAV packets, and of the first ones while FFmpeg probes what they hold.
constexpr int wavpacketbytes = 1 << 18;
constexpr int wavprobebytes = 1 << 16;

// Sets the size of the next packets of a WAV-family demuxer (its max_size option, read at every
// packet); does nothing for other containers, whose private data need not carry options at all.
void setwavpacketsize(AVFormatContext& format, int bytes) {
  const std::string_view container = format.iformat->name;
  if ((container != "wav" && container != "w64") || format.iformat->priv_class == nullptr ||
      format.priv_data == nullptr) {
    return;
  }
  // The WAV demuxers have carried this option for many releases: one without it is not the
  // FFmpeg this was built for.
  if (const int rc = av_opt_set_int(format.priv_data, "max_size", bytes, 0); rc < 0) {
    fail(failurekind::software, "cannot set the size of the track's packets", rc, "");
  }
}

// Uncompressed audio needs no decoder: its packets already hold the samples, so they are folded
// as they stand, which saves the decoder's copy of every byte. Only layouts the window sums read
// natively qualify; big-endian ones (AIFF) take the decoder, which swaps them.
struct rawpcm {
  sampleformat layout;
  int width;  // bytes a sample
};

std::optional<rawpcm> rawpcmof(const AVFormatContext& format, const AVCodecParameters& parameters) {
  if constexpr (std::endian::native != std::endian::little) return std::nullopt;
  // Only WAV-family containers: they never trim samples. Others (QuickTime, Matroska) mark
  // packets to drop and samples to skip for edit lists, which the decoder applies across packets.
  const std::string_view container = format.iformat->name;
  if (container != "wav" && container != "w64") return std::nullopt;
  rawpcm pcm{};
  switch (parameters.codec_id) {
    case AV_CODEC_ID_PCM_U8: pcm = {sampleformat::u8, 1}; break;
    case AV_CODEC_ID_PCM_S16LE: pcm = {sampleformat::s16, 2}; break;
    case AV_CODEC_ID_PCM_S24LE: pcm = {sampleformat::s24, 3}; break;
    case AV_CODEC_ID_PCM_S32LE: pcm = {sampleformat::s32, 4}; break;
    case AV_CODEC_ID_PCM_F32LE: pcm = {sampleformat::f32, 4}; break;
    case AV_CODEC_ID_PCM_F64LE: pcm = {sampleformat::f64, 8}; break;
    default: return std::nullopt;
  }
  const int channels = parameters.ch_layout.nb_channels;
  if (channels <= 0 || parameters.sample_rate <= 0) return std::nullopt;
  // A block alignment other than whole frames is something only the decoder knows how to read.
  if (parameters.block_align != 0 && parameters.block_align != channels * pcm.width) return std::nullopt;
  return pcm;
}

// Hands on the whole frames of one uncompressed packet.
void handrawpacket(const AVPacket& packet, const AVCodecParameters& parameters, const rawpcm& pcm,
                   const chunkhandler& handler) {
  const int channels = parameters.ch_layout.nb_channels;
  const std::int64_t frames = packet.size / (static_cast<std::int64_t>(channels) * pcm.width);
  if (frames <= 0) return;  // a partial last frame is dropped, as the decoder does
  const std::uint8_t* data = packet.data;
  handler(samplechunk{pcm.layout, false, channels, parameters.sample_rate, frames, &data});
}

std::unique_ptr<AVCodecContext, codecfree> opendecoder(const AVStream& audio, const decoderlog& log) {
  const AVCodec* decoder = avcodec_find_decoder(audio.codecpar->codec_id);
  if (decoder == nullptr) {
    throw failure(failurekind::data,
                  std::string("no decoder for its audio codec ") + avcodec_get_name(audio.codecpar->codec_id));
  }
  if (av_match_list(decoder->name, alloweddecoders, ',') <= 0) {
    throw failure(failurekind::data, std::string("no decoder for its audio codec ") +
                                         avcodec_get_name(audio.codecpar->codec_id) + ": FFmpeg's " + decoder->name +
                                         " decoder is not among the codecs read");
  }
  std::unique_ptr<AVCodecContext, codecfree> codec(avcodec_alloc_context3(decoder));
  if (!codec) throw std::bad_alloc();
  std::size_t step = log.mark();
  if (const int rc = avcodec_parameters_to_context(codec.get(), audio.codecpar); rc < 0) {
    fail(failurekind::data, "cannot set up its decoder", rc, log.since(step));
  }
  codec->pkt_timebase = audio.time_base;
  codec->thread_count = 1;  // one straight run; audio decoders gain little from threads
  step = log.mark();
  if (const int rc = avcodec_open2(codec.get(), decoder, nullptr); rc < 0) {
    fail(failurekind::data, std::string("cannot open the ") + decoder->name + " decoder", rc, log.since(step));
  }
  return codec;
}

// A track opened for reading: our own descriptor on the file, FFmpeg's reader over it and the
// demuxer. Declared in this order, they are released in the reverse one: the demuxer before the
// reader it reads through, the reader before the descriptor it reads from.
struct trackinput {
  descriptor file;
  std::int64_t filesize = 0;
  declaredlength declared;
  std::unique_ptr<AVIOContext, avioclose> io;
  std::unique_ptr<AVFormatContext, formatclose> format;
};

// Opens the file, recognises its container from the bytes alone and learns its streams.
void openinput(int folder, const std::string& name, trackinput& input, const decoderlog& log) {
  input.filesize = openregularfile(folder, name, input.file);
  // FFmpeg would only say "Invalid data found when processing input" of no bytes at all, which
  // sends a person looking for damage in a file that was never written (a copy that failed, a
  // recording that never started).
  if (input.filesize == 0) throw failure(failurekind::data, "cannot recognise an audio format: the file is empty");
  // Before FFmpeg's first read, which must already find what it is not to see hidden.
  input.declared = readdeclared(input.file, input.filesize);

  constexpr int buffersize = 1 << 16;
  auto* buffer = static_cast<std::uint8_t*>(av_malloc(buffersize));
  if (buffer == nullptr) throw std::bad_alloc();
  input.io.reset(avio_alloc_context(buffer, buffersize, 0, &input.file, readfile, nullptr, seekfile));
  if (!input.io) {
    av_free(buffer);
    throw std::bad_alloc();
  }

  const AVInputFormat* container = recogniseformat(input.io.get(), input.file, log);
  AVFormatContext* opened = avformat_alloc_context();
  if (opened == nullptr) throw std::bad_alloc();
  opened->pb = input.io.get();
  opened->io_open = refuseopen;
  // WAV packets are 4 KiB by default: larger ones cut the per-packet cost of long tracks to
  // nothing, and 256 KiB still stays in cache while it is folded. Demuxers without the option
  // ignore it.
  AVDictionary* options = nullptr;
  av_dict_set_int(&options, "max_size", wavpacketbytes, 0);
  // Demuxers that open further inputs themselves (concat) do not go through io_open; with no
  // protocol allowed they cannot open anything but the track we hand over.
  av_dict_set(&options, "protocol_whitelist", "none", 0);
  // No file name goes to FFmpeg: the container is recognised from the bytes alone.
  av_dict_set(&options, "format_whitelist", alloweddemuxers, 0);
  av_dict_set(&options, "codec_whitelist", alloweddecoders, 0);  // also for probing the streams
  std::size_t step = log.mark();
  const int opencode = avformat_open_input(&opened, "", container, &options);
  av_dict_free(&options);
  if (opencode < 0)
    fail(kindofstep(input.file), "cannot recognise an audio format", opencode,
         log.since(step));  // FFmpeg has freed the context
  input.format.reset(opened);
  AVFormatContext& format = *input.format;

  // A lone uncompressed stream is fully described by its header: reading on to learn more about
  // it would only cost time. FFmpeg still checks the first packets for compressed data declared
  // as PCM (S/PDIF in WAV); a smaller probe keeps that check without scanning megabytes.
  const bool described = format.nb_streams == 1 && !(format.ctx_flags & AVFMTCTX_NOHEADER) &&
                         rawpcmof(format, *format.streams[0]->codecpar).has_value();
  step = log.mark();
  if (described) {
    format.probesize = wavprobebytes;
    // FFmpeg copies whole packets into what it probes, and probes all it copied: with the first
    // packet as large as the rest, 16-bit WAV would be scanned for MP3 and AAC frames over 256
    // KiB, a third of the work of a five-minute track. The first packets are cut to the probe's
    // size; readanddrain sets the usual size again once the probe is done.
    setwavpacketsize(format, wavprobebytes);
  } else if (const int rc = avformat_find_stream_info(&format, nullptr); rc < 0) {
    fail(kindofstep(input.file), "cannot read its streams", rc, log.since(step));
  }
}

// The best audio stream. Every other stream is discarded, so the demuxer passes over its packets.
AVStream& choosestream(AVFormatContext& format, const decoderlog& log) {
  const std::size_t step = log.mark();
  const int stream = av_find_best_stream(&format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (stream == AVERROR_STREAM_NOT_FOUND) throw failure(failurekind::data, "it holds no audio stream");
  if (stream < 0) fail(failurekind::data, "cannot choose its audio stream", stream, log.since(step));
  for (unsigned i = 0; i < format.nb_streams; ++i) {
    if (static_cast<int>(i) != stream) format.streams[i]->discard = AVDISCARD_ALL;
  }
  return *format.streams[stream];
}

// Reads the stream's packets front to back, hands on their samples, and at the end drains the
// decoder of what it still holds.
void readanddrain(trackinput& input, const AVStream& audio, const chunkhandler& handler, bool rawpcmpackets,
                  const progresshandler& progress, bool* frompackets, const decoderlog& log) {
  AVFormatContext& format = *input.format;
  // How the packets are read is settled at the first one: FFmpeg holds packets back until it has
  // finished checking what they really hold, and may correct the codec by then.
  std::optional<rawpcm> pcm;
  std::unique_ptr<AVCodecContext, codecfree> codec;
  std::optional<decodeloop> loop;
  timeline placing(format, audio);
  bool started = false;
  const auto start = [&] {
    started = true;
    // The probe is over by the first packet handed out: the rest come in full-size packets.
    setwavpacketsize(format, wavpacketbytes);
    pcm = rawpcmpackets ? rawpcmof(format, *audio.codecpar) : std::nullopt;
    if (frompackets != nullptr) *frompackets = pcm.has_value();
    if (!pcm) {
      codec = opendecoder(audio, log);
      std::optional<declaredspan> span;
      if (declaredapplies(input.declared, format, audio)) span.emplace(input.declared.skip, input.declared.frames);
      loop.emplace(codec.get(), handler, log, placing, std::move(span));
    }
  };

  std::unique_ptr<AVPacket, packetfree> packet(av_packet_alloc());
  if (!packet) throw std::bad_alloc();
  for (;;) {
    const std::size_t step = log.mark();
    const int rc = av_read_frame(&format, packet.get());
    if (rc == AVERROR_EOF) break;
    if (rc < 0) fail(kindofstep(input.file), "cannot read it", rc, log.since(step));
    if (packet->stream_index == audio.index) {
      if (!started) start();
      if (pcm) {
        handrawpacket(*packet, *audio.codecpar, *pcm, handler);
      } else {
        placing.packet(*packet);
        loop->send(packet.get());
      }
    }
    av_packet_unref(packet.get());
    if (progress && input.filesize > 0) {
      progress(static_cast<double>(avio_tell(format.pb)) / static_cast<double>(input.filesize));
    }
  }
  // The end as the demuxer saw it may be where a read or seek of ours failed.
  if (input.file.readerror != 0) {
    const int error = input.file.readerror;
    throw failure(kindoferror(error, failurekind::io), std::string("cannot read it: ") + std::strerror(error));
  }
  if (!started) start();  // no packets: the track is empty, but its codec must still be one we decode
  if (loop) {
    loop->send(nullptr);  // drain: some decoders hold samples back until the end
    loop->finish();
  }
}

}  // namespace

void setupdecoder() {
  // Everything at error level or worse reaches decoderlog::keep, which keeps it for the failure
  // message of the track being decoded; nothing of FFmpeg's log is printed.
  av_log_set_level(AV_LOG_ERROR);
  av_log_set_callback(decoderlog::keep);
  // A header field can ask FFmpeg for a block of up to 2 GiB before the file is known to hold it
  // (a 120-byte WAV whose INFO tag claims 2 GB is allocated and zeroed in full, then refused).
  // No track needs a single block near this size (packets are 256 KiB, cover art a few MiB), so
  // such a request fails at once instead of taking the memory or bringing the OOM killer.
  av_max_alloc(std::size_t{256} << 20);
}

std::string decoderversion() {
  // The versions of the libraries as linked, not as compiled against: a system's FFmpeg may
  // have been updated since the build.
  const auto version = [](const char* name, unsigned number) {
    return std::string(name) + " " + std::to_string(AV_VERSION_MAJOR(number)) + "." +
           std::to_string(AV_VERSION_MINOR(number)) + "." + std::to_string(AV_VERSION_MICRO(number));
  };
  return std::string("FFmpeg ") + av_version_info() + " (" + version("libavformat", avformat_version()) + ", " +
         version("libavcodec", avcodec_version()) + ", " + version("libavutil", avutil_version()) + ")";
}

void decodetrack(int folder, const std::string& name, const chunkhandler& handler, bool rawpcmpackets,
                 const progresshandler& progress, bool* frompackets) {
  decoderlog log;  // before the input, so it outlasts whatever closing the input logs
  trackinput input;
  openinput(folder, name, input, log);
  readanddrain(input, choosestream(*input.format, log), handler, rawpcmpackets, progress, frompackets, log);
}

void decodetrack(const std::string& path, const chunkhandler& handler, bool rawpcmpackets,
                 const progresshandler& progress, bool* frompackets) {
  decodetrack(AT_FDCWD, path, handler, rawpcmpackets, progress, frompackets);
}

}  // namespace speaker_levels::analysis
