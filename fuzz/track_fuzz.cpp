// Arbitrary bytes as one speaker's track: the whole analysis, from recognising the container to
// the readings, must end in readings or a std::exception, never a crash, a hang or a leak.
//
// Uncompressed PCM is read two ways (straight from the container's packets, and through the
// decoder); whenever both succeed they must give the same readings, since the result file may
// not depend on which way a track happened to be read.
#include <unistd.h>

#include <bit>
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

// The readings through the decoder, never straight from the packets.
bool decodedreadings(sla::decibelarray& out) {
  try {
    sla::windowfolder folder(windowspersecond, readinglimit);
    sla::decodetrack(trackfile, [&folder](const sla::samplechunk& chunk) { folder.fold(chunk); }, false);
    out = folder.finish();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  sla::setupdecoder();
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
  // The entry point the run itself calls, which takes PCM straight from the packets.
  sla::decibelarray packets;
  try {
    packets = sla::analyzetrack(trackfile, windowspersecond, readinglimit);
  } catch (const std::exception&) {
    return 0;
  }
  sla::decibelarray decoded;
  if (decodedreadings(decoded)) {
    bool same = packets.size() == decoded.size();
    for (std::size_t i = 0; same && i < packets.size(); ++i) {
      // Compared as bits, so the silence marker and -0.0 count as themselves.
      same = std::bit_cast<std::uint64_t>(packets[i]) == std::bit_cast<std::uint64_t>(decoded[i]);
    }
    if (!same) {
      std::fprintf(stderr, "raw packets and decoder disagree: %zu readings against %zu\n", packets.size(),
                   decoded.size());
      std::abort();
    }
  }
  return 0;
}
