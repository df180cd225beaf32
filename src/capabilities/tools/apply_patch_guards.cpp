// The patch tools' guards: an input-artifact store must exist, and a cancelled call commits nothing.
#include "capabilities/tools/apply_patch_guards.hpp"

#include <string>

namespace quorvel::capabilities::tools::apply_patch {

Result<std::shared_ptr<InputArtifactStore>> require_input_artifacts(const ToolSessionHost* host) {
    std::shared_ptr<InputArtifactStore> store = host ? host->input_artifacts() : nullptr;
    if (!store) return Error(std::string(kNoInputArtifacts));
    return store;
}

Result<void> ensure_not_cancelled(const async::CancelToken& cancel) {
    if (cancel.is_cancelled()) return Error(ErrorKind::cancelled, std::string(kCancelledBeforeCommit));
    return ok();
}

}  // namespace quorvel::capabilities::tools::apply_patch
