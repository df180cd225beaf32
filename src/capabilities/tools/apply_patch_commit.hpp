// The writing half of apply_patch: classifying the locked targets against their stored images,
// the write phase with its checks, and the rollback that reports what it could confirm.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/cancel.hpp"
#include "base/async/task.hpp"
#include "base/result.hpp"
#include "capabilities/tools/patch_record.hpp"
#include "capabilities/tools/unified_patch.hpp"
#include "capabilities/world/world.hpp"

namespace quorvel::capabilities::tools::apply_patch {

inline constexpr std::string_view kConflictMessage =
    "targets changed or patch is only partly applied; no files written. Review and re-import; never blindly retry";
inline constexpr std::string_view kRetryAdvice = "verify current states first; never blindly reapply";

struct CommitPlan {
    const world::World* world = nullptr;
    std::filesystem::path root;
    const patch_record::Record* record = nullptr;
    const std::vector<unified_patch::FilePatch>* files = nullptr;
    std::vector<std::filesystem::path> resolved;  // record order
    std::vector<std::string> file_paths;          // the argument list, repeated in every result
    std::string patch_sha256;
    bool dry_run = false;
    async::CancelToken cancel;
    std::function<void(std::string_view)> progress;
};

// With the locks held: the result JSON on success ("already_applied", "validated", "applied"),
// an error whose message is the conflict or failure JSON, or a plain error text.
async::Task<Result<std::string>> classify_and_commit(CommitPlan plan);

}  // namespace quorvel::capabilities::tools::apply_patch
