// Relisting a resumed delegated session.
#include "coding/parts/relist_session.hpp"

#include <string>

#include "base/log.hpp"
#include "capabilities/session/ids.hpp"
#include "capabilities/session/load.hpp"
#include "capabilities/session/meta_store.hpp"

namespace quorvel::coding::parts {

namespace relist_detail {

namespace session = capabilities::session;

// Changes a resumed session's stored origin from delegated to manual. The entry point takes the id
// and store directory from the binding, and the helper reads the record once to decide and again
// to update it. Errors end as a warning, so the caller sees no failure.
constexpr std::string_view kRelistTarget = "quorvel_coding::parts";

Result<void> relist(const std::filesystem::path& dir, const std::string& id) {
    QV_TRY(session::validate_session_id(id));
    auto stored = QV_TRY(session::read_meta_opt(dir, id));
    // A session without stored metadata counts as done, and one of another origin is not written
    // at all.
    if (!stored || stored->meta.origin != session::SessionOrigin::Delegated) return ok();
    // Read again under the lock: another runtime may have changed the record since.
    auto mark_manual = [](session::SessionMeta& meta) -> Result<void> {
        // An origin that changed after the first read is kept as it is.
        if (meta.origin == session::SessionOrigin::Delegated) meta.origin = session::SessionOrigin::Manual;
        return ok();
    };
    QV_TRY(session::update_meta(dir, id, mark_manual));
    return ok();
}

}  // namespace relist_detail

void relist_resumed_session(const RuntimeParts& parts) {
    const SessionBinding& binding = parts.session;
    // An ephemeral binding carries neither id nor store, so there is no record to change.
    if (!binding.session_id || !binding.session_store) return;
    auto relisted = relist_detail::relist(binding.session_store->dir, *binding.session_id);
    if (!relisted) {
        QV_WARN(relist_detail::kRelistTarget, "a resumed session is still left out of the pickers",
                {"session", *binding.session_id}, {"error", relisted.error().to_string()});
    }
}

}  // namespace quorvel::coding::parts
