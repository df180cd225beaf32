// The two checks the patch tools make before they read the session's input artifacts or commit
// changes to the workspace; each answers success or the text the tool reports as its error.
#pragma once

#include <memory>
#include <string_view>

#include "base/async/cancel.hpp"
#include "base/result.hpp"
#include "capabilities/tools/artifact_store.hpp"
#include "capabilities/tools/tool_session_host.hpp"

namespace quorvel::capabilities::tools::apply_patch {

inline constexpr std::string_view kNoInputArtifacts = artifacts::kNoInputArtifacts;
inline constexpr std::string_view kCancelledBeforeCommit = "cancelled before workspace commit";

// The session's store; kNoInputArtifacts without a host or without a store.
Result<std::shared_ptr<InputArtifactStore>> require_input_artifacts(const ToolSessionHost* host);
// Ok, or kCancelledBeforeCommit once the call's token is cancelled. Reports only; cancels nothing.
Result<void> ensure_not_cancelled(const async::CancelToken& cancel);

}  // namespace quorvel::capabilities::tools::apply_patch
