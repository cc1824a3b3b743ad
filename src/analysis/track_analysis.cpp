/*
 * Pushes each decoded chunk of one track into a windowfolder and then finishes it; both entry
 * points share this path and differ only in giving the folder a sink.
 */
#include "analysis/track_analysis.hpp"

#include <stdexcept>

#include "common/failure.hpp"

namespace speaker_levels::analysis {

namespace {

decibelarray analyze(int folder, const std::string& name, const std::string& path, windowfolder& windows,
                     const progresshandler& progress) {
  try {
    decodetrack(
        folder, name, [&windows](const samplechunk& chunk) { windows.fold(chunk); }, true, progress);
    // Inside the try, so that a failure raised while finishing names the track too.
    return windows.finish();
  } catch (const failure& error) {
    // The kind is kept, so the exit status stays the same; other exceptions, such as
    // std::bad_alloc, pass through without the path.
    throw failure(error.kind(), "track " + path + ": " + error.what());
  }
}

}  // namespace

decibelarray analyzetrack(int folder, const std::string& name, const std::string& path, std::int64_t CutInterval,
                          std::int64_t readinglimit, const progresshandler& progress) {
  windowfolder windows(CutInterval, readinglimit);
  return analyze(folder, name, path, windows, progress);
}

std::int64_t streamtrack(int folder, const std::string& name, const std::string& path, std::int64_t CutInterval,
                         std::int64_t readinglimit, const readingsink& sink, const progresshandler& progress) {
  windowfolder windows(CutInterval, readinglimit, sink);
  // The returned array is dropped; the count below is read only after finish() has run.
  analyze(folder, name, path, windows, progress);
  return windows.readings();
}

}  // namespace speaker_levels::analysis
