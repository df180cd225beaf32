// Creating deferred session files and discarding an uncommitted session.
#include "coding/runtime/session_upkeep.hpp"

#include <utility>

#include "capabilities/session/delete_session.hpp"
#include "capabilities/session/event_log.hpp"

namespace quorvel::coding::runtime {

Result<void> event_session(parts::RuntimeParts& parts) {
    parts::SessionBinding& binding = parts.session;
    if (!binding.session_id || !binding.pending_session) return ok();
    parts::PendingSession pending = std::move(*binding.pending_session);
    // Moving the value out leaves the optional engaged, so without this reset a second call would
    // create files from moved-from data. Clearing it before the checks below covers every failure
    // path.
    binding.pending_session.reset();
    if (!binding.session_store || !binding.event_session) {
        return Error(ErrorKind::invalid_input, "session " + *binding.session_id + " has no lease to create it under");
    }
    return capabilities::session::create_event_session(binding.session_store->dir, *binding.event_session,
                                                      pending.header, pending.meta);
}

std::optional<std::string> discard_uncommitted_session(RebuildKind kind, const parts::RuntimeParts& parts) {
    if (kind != RebuildKind::NewSession && kind != RebuildKind::ChangeDirectory) return std::nullopt;
    const parts::SessionBinding& binding = parts.session;
    // Without an id, a store or a lease nothing is deleted, and the caller gets the same empty
    // result as after a successful deletion.
    if (!binding.session_id || !binding.session_store || !binding.event_session) return std::nullopt;
    auto deleted = capabilities::session::delete_session_files(binding.session_store->dir, *binding.event_session);
    // Only a failed deletion produces text; it is returned as a message, not an error, so the
    // caller can report it beside the rebuild's own failure.
    if (deleted) return std::nullopt;
    return "failed to discard uncommitted session " + *binding.session_id + ": " + deleted.error().to_string();
}

}  // namespace quorvel::coding::runtime
