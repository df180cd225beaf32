// Binding a starting runtime to its conversation on disk, as the start request chose: a new
// session (written now or later), a stored one (repaired and loaded), a stored one checked
// against the caller's snapshot, or none.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/task.hpp"
#include "base/clock.hpp"
#include "base/result.hpp"
#include "capabilities/session/meta.hpp"
#include "capabilities/session/open_session.hpp"
#include "coding/parts/session_choice.hpp"
#include "coding/parts/session_store_handle.hpp"
#include "coding/session_store/notice_slot.hpp"
#include "config/product_dirs.hpp"
#include "kernel/session/header.hpp"

namespace quorvel::capabilities::session::context {
struct SessionContext;
}

namespace quorvel::coding::parts {

struct SessionBindingRequest {
    SessionChoice choice;
    std::filesystem::path working_dir;
    config::ProductDirs product_dirs;
    std::optional<HandedSession> handed;
    // A new session's files are written by the runtime later, not now.
    bool defer_session_files = false;
    // Rendered into a new session's header; required for `New`.
    std::shared_ptr<capabilities::session::context::SessionContext> session_context;
    const Clock* clock = &system_clock();
};

// A new session whose files are not written yet.
struct PendingSession {
    capabilities::session::SessionMeta meta;
    kernel::session::SessionHeader header;
};

struct SessionBinding {
    std::optional<std::string> session_id;  // absent for an ephemeral runtime
    std::shared_ptr<const SessionStore> session_store;
    EventSession event_session;
    std::optional<PendingSession> pending_session;                       // a deferred new session
    std::optional<capabilities::session::OpenedSession> loaded_session;  // a resumed or restored one
    // For the start-up notices: opening's warnings, then the repair notice of an interrupted turn.
    std::vector<std::string> notices;
    // Filled by the persistence rows while the runtime runs, taken at each turn end.
    std::shared_ptr<session_store::SessionWriteSlots> write_slots =
        std::make_shared<session_store::SessionWriteSlots>();
    // Without a stored session to replay: the conversation as the runtime last held it, which a
    // harness composed afresh starts from instead of `loaded_session`.
    std::shared_ptr<const kernel::SessionSnapshot> live_conversation;
};

// On failure everything opened here (the lease above all) is released. File work runs on the
// blocking pool.
async::Task<Result<SessionBinding>> bind_session(SessionBindingRequest request);

}  // namespace quorvel::coding::parts
