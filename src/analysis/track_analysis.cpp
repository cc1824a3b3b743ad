/*
 * Folds one track's chunks into windows as the decoder hands them over, then collects the
 * readings.
 */
#include "analysis/track_analysis.hpp"

#include <stdexcept>

#include "common/failure.hpp"

namespace speaker_levels::analysis {

decibelarray analyzetrack(const std::string& path, std::int64_t CutInterval, std::int64_t readinglimit,
                          const progresshandler& progress) {
  try {
    windowfolder folder(CutInterval, readinglimit);
    decodetrack(
        path, [&folder](const samplechunk& chunk) { folder.fold(chunk); }, true, progress);
    return folder.finish();
  } catch (const failure& error) {
    // The kind is carried over because it sets the exit status; other exception types pass through
    // without the path.
    throw failure(error.kind(), "track " + path + ": " + error.what());
  }
}

}  // namespace speaker_levels::analysis
