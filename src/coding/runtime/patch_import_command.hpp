// ImportPatch (tag 40): imports a person's patch into a top-level session of the running harness
// as an input artifact, checked against the workspace and bounded by a ten-second wait.
#pragma once

#include <chrono>
#include <string_view>

#include "base/async/task.hpp"
#include "coding/runtime/runtime_state.hpp"

namespace quorvel::coding::runtime {

inline constexpr std::chrono::seconds kPatchImportLimit{10};
inline constexpr std::string_view kPatchOfOtherSession = "patch belongs to a different session";
inline constexpr std::string_view kPatchImportTimedOut = "patch import timed out; no workspace files were written";

// Answers the request's reply. Past the limit the import's token is cancelled and the answer
// goes out at once; the import stops at its next target, and a store already under way writes
// only the artifact.
async::Task<void> import_patch(RuntimeState& state, command::ImportPatch& request);

}  // namespace quorvel::coding::runtime
