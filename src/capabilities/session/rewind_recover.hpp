// Settling a rewind left half-done by an earlier run: at session start the transaction journal
// decides whether the rewind is finished or undone, ledger first, files next, references then,
// and the journal is removed last, so a stop at any step leads to the same decision again.
#pragma once

#include <filesystem>
#include <string>

#include "base/env.hpp"
#include "base/result.hpp"
#include "capabilities/session/rewind_ledger.hpp"
#include "capabilities/session/rewind_state.hpp"

namespace quorvel::capabilities::session::rewind {

struct RecoveryContext {
    RewindFiles files;
    std::filesystem::path user_data_dir;  // rewind stores live under <it>/rewind
    std::string project_dir_name;
    std::filesystem::path working_dir;
    EnvSnapshot env;
};

// <user data dir>/rewind/<bucket>/<session id>
std::filesystem::path store_dir(const std::filesystem::path& user_data_dir, std::string_view bucket,
                                std::string_view session_id);

// Never fails: a journal that cannot be read blocks rewinding with "pending rewind transaction
// is unreadable: {}", a failed step with "pending rewind recovery failed: {}"; the journal stays.
void recover_pending(RewindStateCell& cell, const RecoveryContext& context);

// The session's store as an earlier run left it, checked but never created or repaired.
Result<RewindGitStoreHandle> open_legacy_store(const RecoveryContext& context);

}  // namespace quorvel::capabilities::session::rewind
