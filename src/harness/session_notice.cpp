// The "this session" description of the persistence row.
#include "harness/session_notice.hpp"

#include "harness/agent.hpp"
#include "harness/seams.hpp"
#include "harness/session.hpp"
#include "plexus/core.hpp"

namespace quorvel::harness::operations {

std::optional<std::string> session_notice(const plexus::Context& ctx, const SessionLogFiles& files) {
    std::shared_ptr<Session> session = service::lookup_realm_session(ctx.core(), ctx.realm());
    auto registry = service::lookup_agents(ctx.core(), ctx.realm());
    // Without a session in the realm, a sole registered agent supplies one. With two or more
    // agents the choice would be a guess, so there is no text.
    if (!session && registry) {
        auto agents = agent::registry_list(*registry);
        if (agents.size() == 1) session = agents.front()->session();
    }
    if (!session) return std::nullopt;
    const std::string& id = session->id();
    // Only a known owner that does not persist suppresses the notice; without a registry or a
    // matching agent the path is still given.
    if (registry)
        if (AgentRef owner = agent::find_agent(*registry, id); owner && !owner->persist()) return std::nullopt;

    std::string text = "event log: " + files.event_log(id).string();
    // An unreadable header costs only the detail lines, not the path.
    if (auto header = files.read_header(id)) {
        text += "\n  started at: " + std::to_string(header->created_at) + " (unix ms, as the log recorded it)";
        if (header->cwd) text += "\n  working directory: " + *header->cwd;
        if (header->parent)
            text += "\n  forked from: " + *header->parent + " (the first " + std::to_string(header->inherited) +
                    " events are inherited)";
    }
    return text;
}

TextProvider session_notice_provider(std::shared_ptr<const SessionLogFiles> files) {
    // The provider shares ownership of files, so they live as long as it does.
    return [files = std::move(files)](const plexus::Context& ctx) { return session_notice(ctx, *files); };
}

}  // namespace quorvel::harness::operations
