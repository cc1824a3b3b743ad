// The kind of failure a step of the tool throws, for tests of the exit status at the place where
// the failure is raised.
#pragma once

#include <optional>

#include "common/failure.hpp"

namespace testing_support {

// What `step` throws as a failure; std::nullopt when it returns. Any other exception passes on.
template <class Step>
std::optional<speaker_levels::failurekind> failurekindof(Step&& step) {
  try {
    step();
  } catch (const speaker_levels::failure& error) {
    return error.kind();
  }
  return std::nullopt;
}

}  // namespace testing_support
