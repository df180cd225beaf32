// Mounting `session-store`: the persistence service filled, then the member and commit handlers.
#include "coding/session_store/session_store_row.hpp"

#include <utility>

#include "coding/session_store/member_sessions.hpp"
#include "harness/events.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/seams.hpp"
#include "plexus/core.hpp"
#include "plexus/seams.hpp"
#include "plexus/service.hpp"

// g++ 12 reports Asio's own coroutine frame allocator as mismatched; the pairing is Asio's and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvel::coding::session_store {

namespace session_store_row_detail {

// Mounts a plugin row that publishes one StorePersistence as the session persistence service and
// then feeds it from three harness events. Agent creation and committed events are handed on
// together with the context, while an agent world change goes to on_member_removed with the note's
// session and agent ids. The service is filled before the first subscription, so a failed fill
// returns its error with no handler left behind. Each subscription is paired with a deferred
// unsubscribe on the same context.
plexus::Async<Result<void>> mount(plexus::Context ctx, SessionStoreRowConfig config) {
    auto store = std::make_shared<StorePersistence>(std::move(config));
    auto filled = plexus::service::fill<plexus::seams::SessionPersistenceSeam>(ctx, store);
    if (!filled) co_return std::move(filled).error();

    // The handlers hold the store weakly, so a subscription does not prolong its life. Once the
    // store is gone, lock() gives null and the event is ignored.
    std::weak_ptr<StorePersistence> weak = store;
    namespace event = harness::event;
    event::defer_unsubscribe_agent_created(
        ctx, event::subscribe_agent_created(ctx, [weak, ctx](const harness::AgentCreated& e) {
            if (auto s = weak.lock()) on_member_created(ctx, *s, e.id);
        }));
    event::defer_unsubscribe_agent_world(
        ctx, event::subscribe_agent_world(ctx, [weak](const harness::AgentWorldChanged& e) {
            if (auto s = weak.lock()) on_member_removed(*s, e.note.session_id, e.note.id);
        }));
    event::defer_unsubscribe_session_commit(
        ctx, event::on_session_commit(ctx, [weak, ctx](const harness::EventCommitted& e) {
            if (auto s = weak.lock()) on_event_committed(ctx, *s, e.session_id, EventRecord{e.event, e.seq, e.ts});
        }));
    co_return ok();
}

}  // namespace session_store_row_detail

std::shared_ptr<plexus::Plugin> session_store_row(SessionStoreRowConfig config) {
    return harness::policy::make_row(
        {kSessionStoreRowId,
         "append the runtime's session's committed facts to its log in the session store",
         {},
         {"agents"},
         {"session-persistence"}},
        [config = std::move(config)](plexus::Context ctx, const plexus::RowConfig&) {
            // The lambda is not mutable, so its captured config is const and each mount gets a
            // copy. The notice and failure slots are shared pointers, so the copies still post to
            // the same slots.
            return session_store_row_detail::mount(std::move(ctx), config);
        });
}

}  // namespace quorvel::coding::session_store

#pragma GCC diagnostic pop
