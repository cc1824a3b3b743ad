#include "analysis/track_analysis.hpp"

#include <stdexcept>

#include "common/failure.hpp"

namespace speaker_levels::analysis {

decibelarray analyzetrack(int folder, const std::string& name, const std::string& path, std::int64_t CutInterval,
                          std::int64_t readinglimit, const progresshandler& progress) {
  try {
    windowfolder windows(CutInterval, readinglimit);
    decodetrack(
        folder, name, [&windows](const samplechunk& chunk) { windows.fold(chunk); }, true, progress);
    return windows.finish();
  } catch (const failure& error) {
    throw failure(error.kind(), "track " + path + ": " + error.what());
  }
}

}  // namespace speaker_levels::analysis
