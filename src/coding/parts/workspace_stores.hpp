// A runtime's workspace stores: the session's code rewind store, located, created and locked at
// start, or the reason it is unavailable; the rewind slots its owners share; the provider
// selection stamped on snapshots. An unavailable store never fails the start.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/env.hpp"
#include "base/guarded.hpp"
#include "capabilities/session/locks.hpp"
#include "capabilities/session/rewind_state.hpp"
#include "capabilities/session/session_rewind_store.hpp"
#include "config/product_dirs.hpp"

namespace quorvel::capabilities::session::context {
struct SessionContext;
}

namespace quorvel::coding::parts {

using RewindSlot = std::shared_ptr<Guarded<std::optional<capabilities::session::RewindStoreHandle>>>;
using SelectionSlot = std::shared_ptr<Guarded<std::optional<std::pair<std::string, std::string>>>>;

struct RewindHandles {
    std::array<RewindSlot, 3> slots;
};

struct WorkspaceStores {
    capabilities::session::SharedRewindState rewind;
    // The rewind store as the runtime's turn checkpoints use it, over `rewind`.
    std::shared_ptr<capabilities::session::SessionRewindStore> store;
    std::array<RewindSlot, 3> rewind_slots;
    SelectionSlot selection;  // provider name and model
};

struct WorkspaceStoresRequest {
    std::filesystem::path session_dir;  // the session store's folder
    std::string session_id;
    std::shared_ptr<capabilities::session::SessionLease> lease;
    std::filesystem::path working_dir;
    config::ProductDirs product_dirs;
    capabilities::session::context::SessionContext* context = nullptr;
    EnvSnapshot env;
};

// "0", "false", "off" or "no", exactly: code rewind is turned off.
bool code_rewind_disabled(const EnvSnapshot& env);

namespace parts {
// Never fails: every problem leaves the store unavailable with its reason. Blocking.
WorkspaceStores open_workspace_stores(const WorkspaceStoresRequest& request);
// `selection` becomes the pair given.
WorkspaceStores stamp_snapshot_store(WorkspaceStores stores, std::string provider, std::string model);
RewindSlot new_rewind_slot();
}  // namespace parts

}  // namespace quorvel::coding::parts
