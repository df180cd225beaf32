// Notices of left-out team roles, written into the sessions the team row serves.
#include "harness/team/role_notices.hpp"

#include "harness/agent.hpp"
#include "harness/seams.hpp"
#include "harness/session.hpp"

namespace quorvel::harness::team {

// Writes into a session's log which team roles were left out and why. `role_notices` passes over
// delegated agents, uses the shared served set to act once per session id, and then skips texts
// the log already holds. The text built here is therefore also the key for spotting duplicates:
// with a new wording, notices in older logs would no longer match.
std::string left_out_text(const std::string& role, const std::string& reason) {
    return "team role `" + role + "` was left out: " + reason;
}

void role_notices(const TeamRoleNotices& state, const TurnStarting&) {
    const plexus::Context ctx = plexus::context::current_or(state.context);
    std::shared_ptr<Session> session = service::lookup_realm_session(ctx.core(), ctx.realm());
    if (!session) return;
    // Without a registry, or with no agent found for the session, the session counts as top-level.
    if (auto registry = service::lookup_agents(state.context.core(), state.context.realm())) {
        AgentRef agent = agent::find_agent(*registry, session->id());
        if (agent && agent->parent_session_id()) return;
    }
    {
        // Test and insertion are one step under the lock, so of two simultaneous calls for a
        // session only one goes on.
        std::lock_guard lock(state.served->mutex);
        if (!state.served->ids.insert(session->id()).second) return;
    }
    // A resumed session's log already holds the notices of an earlier run.
    std::set<std::string, std::less<>> present;
    session::for_each_event(*session, [&present](const LogRecord& record) {
        const auto* notice = std::get_if<kernel::session::ev::Notice>(&record.event);
        if (notice && notice->notice == kernel::session::NoticeKind::ConfigSkipped) present.insert(notice->detail);
    });
    for (const auto& [role, reason] : state.left_out) {
        std::string text = left_out_text(role, reason);
        if (present.contains(text)) continue;
        session::commit(state.context.core(), state.context.realm(), *session,
                        kernel::session::ev::Notice{session->turn(), kernel::session::NoticeKind::ConfigSkipped,
                                                    std::move(text), std::nullopt});
    }
}

std::vector<std::string> texts_for_turn(const KeyedTexts& texts, std::uint64_t turn) {
    std::vector<std::string> out;
    // Map keys are unique, so turn 7 yields the text at (1, 7) or nothing.
    const auto [first, last] = texts.equal_range({1, turn});
    for (auto it = first; it != last; ++it) out.push_back(it->second);
    return out;
}

}  // namespace quorvel::harness::team
