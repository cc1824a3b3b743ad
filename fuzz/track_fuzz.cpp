// Arbitrary bytes as one speaker's track: the whole analysis, from recognising the container to
// the readings, must end in readings or a std::exception, never a crash, a hang or a leak. And the
// readings that come out must be sound:
// - as many as the decoded length gives (its frames and rate, counted here from the pieces the
//   decoder hands over): the length rounded to whole milliseconds, then to whole seconds, both
//   to nearest with ties to even, times the windows a second;
// - each the silence marker or a finite level with at most four decimals, so that the result file
//   can never hold nan, inf or a longer number;
// - for uncompressed PCM, read two ways (straight from the container's packets, as the run reads
//   it, and through the decoder), the same whenever both succeed, since the result file may not
//   depend on which way a track happened to be read. Every other track is read once: through the
//   decoder both ways are one and the same.
#include <sanitizer/allocator_interface.h>
#include <sys/mman.h>
#include <unistd.h>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // the kernel's number; C libraries before glibc 2.35 do not name it
#endif

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "analysis/audio_source.hpp"
#include "analysis/level_windows.hpp"
#include "analysis/track_analysis.hpp"

namespace sla = speaker_levels::analysis;

namespace {

std::string trackfile;

// A run's own reading limit would let a few crafted bytes ask for hours of decoding; a tenth of a
// million readings (well over two hours at ten windows a second) still reaches every code path.
constexpr std::int64_t readinglimit = 100000;
constexpr std::int64_t windowspersecond = 10;

// A few header bytes can announce hours of audio (or a decoder can make long silence out of
// almost nothing), and an input that decodes for minutes stalls the whole search. Decoding stops
// after this many seconds, cut at exactly that frame, and the readings of what was decoded so
// far are checked as those of a track that ends there; both ways of reading stop at the same
// frame, so they can still be compared.
constexpr std::int64_t decodedsecondscap = 5;

struct decodingcapped {};  // thrown through the decoder to stop it at the cap

struct readout {
  sla::decibelarray readings;
  std::int64_t frames = 0;  // counted from the pieces handed over, not taken from the folder
  int rate = 0;
  bool capped = false;
  bool frompackets = false;  // read straight from the packets rather than through the decoder
};

// The track's readings, straight from the packets where it is uncompressed PCM (what a run does)
// or always through the decoder; false when the analysis refuses the track.
bool readtrack(bool rawpcmpackets, readout& out) {
  try {
    sla::windowfolder folder(windowspersecond, readinglimit);
    try {
      sla::decodetrack(
          trackfile,
          [&](const sla::samplechunk& chunk) {
            sla::samplechunk piece = chunk;
            if (piece.frames > 0) {
              // The first rate sets the cap; a later change of rate is the folder's to refuse.
              const std::int64_t cap = decodedsecondscap * (out.rate > 0 ? out.rate : piece.rate);
              if (piece.frames > cap - out.frames) piece.frames = cap - out.frames;
            }
            folder.fold(piece);
            if (piece.frames > 0) {
              out.frames += piece.frames;
              out.rate = piece.rate;
            }
            if (piece.frames < chunk.frames) throw decodingcapped{};
          },
          rawpcmpackets, {}, &out.frompackets);
    } catch (const decodingcapped&) {
      out.capped = true;
    }
    out.readings = folder.finish();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// n / d to the nearest whole number, an exact half going to the even neighbour.
unsigned __int128 nearest(unsigned __int128 n, unsigned __int128 d) {
  unsigned __int128 q = n / d;
  const unsigned __int128 twice = 2 * (n % d);
  if (twice > d || (twice == d && q % 2 == 1)) ++q;
  return q;
}

std::uint64_t expectedcount(std::int64_t frames, int rate) {
  if (frames <= 0 || rate <= 0) return 0;
  const unsigned __int128 ms = nearest(static_cast<unsigned __int128>(frames) * 1000, static_cast<unsigned>(rate));
  return static_cast<std::uint64_t>(nearest(ms, 1000) * windowspersecond);
}

[[noreturn]] void unsound(const char* way, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", way, what.c_str());
  std::abort();
}

void checkreadings(const char* way, const readout& out) {
  const std::uint64_t expected = expectedcount(out.frames, out.rate);
  if (out.readings.size() != expected) {
    unsound(way, std::to_string(out.readings.size()) + " readings, but " + std::to_string(out.frames) + " frames at " +
                     std::to_string(out.rate) + " Hz give " + std::to_string(expected));
  }
  for (std::size_t i = 0; i < out.readings.size(); ++i) {
    const double reading = out.readings[i];
    if (sla::issilence(reading)) continue;
    // Four decimals, printed and read back by the C library, must give the very same double.
    char text[512];
    std::snprintf(text, sizeof text, "%.4f", reading);
    if (!std::isfinite(reading) ||
        std::bit_cast<std::uint64_t>(std::strtod(text, nullptr)) != std::bit_cast<std::uint64_t>(reading)) {
      char exact[64];
      std::snprintf(exact, sizeof exact, "%.17g", reading);
      unsound(way, "reading " + std::to_string(i) + " is " + exact + ", not a level with at most four decimals");
    }
  }
}

// AddressSanitizer maps every block over 128 KiB afresh and unmaps it when it leaves the
// quarantine, so each page of such a block faults once when it is first written: some 130 faults
// for each of the AAC decoder's 530 KB channel elements, which it allocates and zeroes again
// whenever a damaged stream changes its channels. One system call maps the whole block in at
// once; the block, its shadow and every check on it stay as they were. Only blocks up to 1 MiB:
// a larger one is some buffer sized by a header, which may never be written in full, and mapping
// it in would cost memory a run of the tool does not take. The hook runs on every allocation,
// so it is not traced: its comparisons of sizes would only fill the fuzzer's tables of compared
// values with the same two constants.
__attribute__((no_sanitize("coverage"))) void prefault(const volatile void* block, std::size_t size) {
  if (size < (std::size_t{128} << 10) || size > (std::size_t{1} << 20)) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t begin = (start + page - 1) & ~(page - 1);
  const std::uintptr_t end = (start + size) & ~(page - 1);
  // Only a hint: where the kernel does not know it (before Linux 5.14), the call fails and the
  // pages fault in one by one as before.
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}
void keepfree(const volatile void*) {}  // the runtime takes hooks only in pairs

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  sla::setupdecoder();
  // No slot left (0) only means the blocks fault in page by page, as without the hook.
  __sanitizer_install_malloc_and_free_hooks(prefault, keepfree);
  const char* tmp = std::getenv("TMPDIR");
  std::string name = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/speaker-levels-fuzz-XXXXXX";
  const int fd = ::mkstemp(name.data());
  if (fd < 0) {
    std::perror("mkstemp");
    std::abort();
  }
  ::close(fd);
  trackfile = name;
  std::atexit([] { ::unlink(trackfile.c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::FILE* out = std::fopen(trackfile.c_str(), "wb");
    if (out == nullptr) std::abort();
    if (size != 0 && std::fwrite(data, 1, size, out) != size) std::abort();
    if (std::fclose(out) != 0) std::abort();
  }
  readout packets;
  if (!readtrack(true, packets)) return 0;
  checkreadings("from the packets", packets);
  if (!packets.frompackets) return 0;
  readout decoded;
  if (readtrack(false, decoded)) {
    checkreadings("through the decoder", decoded);
    bool same = packets.readings.size() == decoded.readings.size();
    for (std::size_t i = 0; same && i < packets.readings.size(); ++i) {
      // Compared as bits, so the silence marker and -0.0 count as themselves.
      same = std::bit_cast<std::uint64_t>(packets.readings[i]) == std::bit_cast<std::uint64_t>(decoded.readings[i]);
    }
    if (!same) {
      unsound("raw packets and decoder disagree",
              std::to_string(packets.readings.size()) + " readings against " + std::to_string(decoded.readings.size()));
    }
  }
  return 0;
}
