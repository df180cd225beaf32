// Member leases, member session creation and resumption, and the per-commit append.
#include "coding/session_store/member_sessions.hpp"

#include <unistd.h>

#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "base/log.hpp"
#include "capabilities/session/event_log.hpp"
#include "capabilities/session/ids.hpp"
#include "capabilities/session/interrupted_turn.hpp"
#include "capabilities/session/locks.hpp"
#include "capabilities/session/meta_store.hpp"
#include "capabilities/session/paths.hpp"
#include "coding/parts/todo_resume_note.hpp"
#include "harness/agent.hpp"
#include "harness/seams.hpp"
#include "harness/session.hpp"
#include "plexus/core.hpp"

namespace quorvel::coding::session_store {

namespace cs = capabilities::session;

namespace member_sessions_detail {

// Ties each delegated member's stored log to the life of its agent. Creation takes a lease on the
// log, then resumes or creates it, and only then records the lease in the store; a failure on the
// way refuses the agent. Each committed event is then appended through the store, and a failed
// append cancels the agent. Removal gives the lease up again. The store is the state these
// handlers share, and they identify members in it by agent name.
constexpr std::string_view kLogTarget = "quorvel_coding::session_store";

// The id is the agent name as written, such as "team/alice", not its storage form.
// on_member_created compares it with the id in an existing log's header, so the two forms must not
// be swapped.
SessionHeader member_header(const harness::Agent& agent) {
    SessionHeader header;
    header.id = agent.name();
    header.created_at = agent.session()->metadata().created_at;
    header.cwd = agent.session()->metadata().working_dir;
    header.parent = agent.parent_session_id();
    header.inherited = agent.session()->metadata().inherited;
    return header;
}

cs::SessionMeta member_meta(const StorePersistence& store, const SessionHeader& header, const std::string& id) {
    cs::SessionMeta meta;
    meta.v = cs::kMetaVersion;
    meta.id = id;
    meta.name = header.member ? header.member->name : "session-" + id;
    // The runtime session's recorded working directory comes first; the member's own is used only
    // if that metadata cannot be read or its directory is empty.
    auto runtime_meta = cs::read_meta(store.config().store_dir, cs::storage_id(store.config().session_id));
    if (runtime_meta && !runtime_meta->working_dir.empty()) meta.working_dir = runtime_meta->working_dir;
    else if (header.cwd) meta.working_dir = *header.cwd;
    meta.owner = cs::StorageOwner::Native;
    meta.parent = header.parent;
    constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // The header's time is unsigned and the metadata's is signed, so it is clamped before the
    // cast. A value of 2^63 becomes 9223372036854775807 instead of turning negative.
    meta.created_at = static_cast<std::int64_t>(std::min(header.created_at, kMax));
    meta.updated_at = meta.created_at;
    meta.origin = cs::SessionOrigin::Delegated;
    meta.format_version = cs::kNativeFormatVersion;
    return meta;
}

// Repairs a resumed member's interrupted last turn and gives its agent the repaired history;
// the repair text when there was something to repair.
Result<std::optional<std::string>> resume_member(const StorePersistence& store, const cs::SessionLease& lease,
                                                 harness::Agent& agent) {
    auto repaired = QV_TRY(cs::recover_interrupted_turn(store.config().store_dir, lease));
    // With nothing to repair, the agent's session is left untouched and the empty optional tells
    // the caller to post no notice.
    if (!repaired) return std::optional<std::string>();
    // The records are read back after the repair, so the agent receives what the log now holds.
    // The history must be derived before the next step moves the records into the session.
    auto records = QV_TRY(cs::load_event_state(store.config().store_dir, lease.id));
    const kernel::SessionSnapshot history = cs::history_from_records(records);
    harness::session::restore(*agent.session(), std::move(records));
    if (auto note = parts::todo_resume_note(history.messages, store.config().store_dir, lease.id))
        return std::optional<std::string>(*repaired + "\n" + *note);
    return repaired;
}

}  // namespace member_sessions_detail

void on_member_created(const plexus::Context& ctx, StorePersistence& store, std::uint64_t agent_id) {
    namespace d = member_sessions_detail;
    auto registry = harness::service::lookup_agents(ctx.core(), ctx.realm());
    if (!registry) return;
    harness::AgentRef agent = harness::agent::registry_get(*registry, agent_id);
    // Agents without a parent session and agents that are not persisted leave here without a
    // notice or refusal, since no member log is kept for them.
    if (!agent || !agent->parent_session_id() || !agent->persist()) return;

    const SessionHeader header = d::member_header(*agent);
    const std::string& name = header.id;
    const std::string id = cs::storage_id(name);
    const std::filesystem::path& dir = store.config().store_dir;

    // It both tells the person and refuses the agent, but it cannot leave the enclosing function,
    // so each use must be followed by a return.
    auto fail = [&](const std::string& reason) {
        store.post_notice("session " + name + ": its log cannot be kept, so it does not run: " + reason);
        harness::agent::refuse(*agent, Error(ErrorKind::other, reason));
    };

    // The lease is taken before looking for an index, so that check and the resume or creation
    // after it run while this call holds the lease.
    auto lease = cs::acquire_lease(dir, id);
    if (!lease) {
        // This separates a clash with a member this store already holds from a lease held
        // elsewhere; the answer goes into both the log entry and the notice.
        const bool held = store.holds_member(name);
        const std::string error = lease.error().to_string();
        QV_WARN(d::kLogTarget, "member session lease acquisition failed", {"runtime_session", store.config().session_id},
                {"member_session", name}, {"storage_id", id}, {"agent_id", agent_id},
                {"process_id", static_cast<std::int64_t>(::getpid())}, {"held_by_this_store", held}, {"error", error});
        fail(error + " (pid=" + std::to_string(::getpid()) + ", parent=" + store.config().session_id +
             ", member=" + name + ", held_by_this_store=" + (held ? "true" : "false") + ")");
        return;
    }
    QV_DEBUG(d::kLogTarget, "member session lease acquired", {"runtime_session", store.config().session_id},
             {"member_session", name}, {"agent_id", agent_id});

    if (cs::has_index(dir, id)) {
        // Storage ids replace '/' with '~', so "team/alice" and "team~alice" share one log; a log
        // written by the other name is refused rather than taken over.
        if (auto stored = cs::read_event_header(dir, id); stored && stored->id != name && stored->id != id)
            return fail("its stored log belongs to session " + stored->id);
        // There are three outcomes: an error refuses the member, an empty optional continues
        // quietly, and a text is posted as a notice while the member still starts.
        auto repaired = d::resume_member(store, **lease, *agent);
        if (!repaired) return fail(repaired.error().to_string());
        if (*repaired) store.post_notice(name + ": " + **repaired);
    } else if (auto created = cs::create_event_session(dir, **lease, header, d::member_meta(store, header, id));
               !created) {
        return fail(created.error().to_string());
    }
    // Reached only once the log is ready, so a refused member is never recorded. The lease moves
    // into the store and the local one must not be used again.
    store.record_member(name, std::move(*lease), agent_id);
}

void on_member_removed(StorePersistence& store, std::string_view name, std::uint64_t agent_id) {
    // A false result means nothing was removed for this name and agent id, so no release is
    // logged.
    if (!store.remove_member(name, agent_id)) return;
    QV_DEBUG(member_sessions_detail::kLogTarget, "member removed; stored session lease released",
             {"runtime_session", store.config().session_id}, {"member_session", std::string(name)},
             {"agent_id", agent_id});
}

void on_event_committed(const plexus::Context& ctx, StorePersistence& store, std::string_view agent_name,
                        const EventRecord& record) {
    auto registry = harness::service::lookup_agents(ctx.core(), ctx.realm());
    if (!registry) return;
    harness::AgentRef agent = harness::agent::find_agent(*registry, agent_name);
    if (!agent || !agent->persist()) return;
    const std::vector<EventRecord> batch{record};
    // The runtime's own agent is tested first because it has a separate append path. A failure
    // there cancels the agent without posting a notice from here.
    if (store.is_runtime(agent_name)) {
        if (!store.append_runtime(batch)) harness::agent::cancel(*agent);
        return;
    }
    if (!agent->parent_session_id()) return;
    auto appended = store.append_member(agent_name, batch);
    if (appended) return;
    // A missing lease adds no notice: a member refused at creation has already had one posted. The
    // agent is cancelled in either case.
    if (!appended.error().no_lease) store.post_notice(appended.error().error.message() + "; stopping it");
    harness::agent::cancel(*agent);
}

}  // namespace quorvel::coding::session_store
