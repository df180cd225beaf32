// Checking configured external agents into the runtime's list, with a notice for each entry bent or skipped.
#include "coding/runtime/external_agents.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace quorvel::coding::runtime {

// Reads configured external agents into a checked list and collects a notice for each entry it had
// to skip or downgrade. Each enabled entry has its kind resolved first, since an unknown kind
// drops it, and then its permission, where a bad value only lowers the entry to read-only. The
// built-in agents come last because they give way to names already in the list.
std::optional<ExternalAgentPermission> parse_external_agent_permission(std::string_view word) {
    std::string text = text::ascii_lower(text::trim(word));
    std::replace(text.begin(), text.end(), '_', '-');
    if (text == "read-only" || text == "readonly") return ExternalAgentPermission::read_only;
    if (text == "accept-edits" || text == "acceptedits") return ExternalAgentPermission::accept_edits;
    if (text == "auto") return ExternalAgentPermission::auto_;
    if (text == "bypass") return ExternalAgentPermission::bypass;
    return std::nullopt;
}

std::optional<ExternalAgentKind> parse_external_agent_kind(std::string_view word) {
    std::string text = text::ascii_lower(text::trim(word));
    // Underscores are not folded to hyphens here as they are for permissions, so both spellings
    // have to be listed.
    if (text == "claude-code" || text == "claude_code" || text == "claude" || text == "cc")
        return ExternalAgentKind::claude_code;
    if (text == "codex") return ExternalAgentKind::codex;
    return std::nullopt;
}

namespace external_agents_detail {

// Bypass takes the consent of both the entry and the caller. The agent starts at read-only and
// each early return leaves it there, so a missing, unknown or refused permission never grants
// more.
void apply_permission(const config::ExternalSubagentConfig& entry, bool start_allows_bypass,
                      ExternalAgent& agent, std::vector<std::string>& notices) {
    const bool both_allow = entry.allow_dangerous && start_allows_bypass;
    agent.permission = ExternalAgentPermission::read_only;
    agent.allow_bypass = both_allow;
    if (!entry.permission) return;
    std::optional<ExternalAgentPermission> parsed = parse_external_agent_permission(*entry.permission);
    if (!parsed) {
        notices.push_back("subagent: `" + entry.name + "` has unknown permission `" + *entry.permission +
                          "`; using read-only");
        return;
    }
    // With allow_dangerous set but start_allows_bypass false, a "bypass" entry ends as read-only
    // with a notice, while "auto" passes this test and is kept.
    if (*parsed == ExternalAgentPermission::bypass && !both_allow) {
        notices.push_back("subagent: `" + entry.name +
                          "` requested bypass without allowance in this context; downgrading to read-only");
        agent.allow_bypass = false;
        return;
    }
    agent.permission = *parsed;
}

void add_builtin(ExternalAgentSettings& out, std::string_view name, ExternalAgentKind kind,
                 std::string_view setting) {
    std::optional<ExternalAgentPermission> permission = parse_external_agent_permission(setting);
    // A built-in agent cannot be given bypass, and an unrecognised setting leaves it out without a
    // notice.
    if (!permission || *permission == ExternalAgentPermission::bypass) return;
    auto same_name = [&](const ExternalAgent& agent) { return agent.name == name; };
    // The name alone decides, compared exactly: a configured agent called "codex" displaces the
    // built-in one even if its kind is claude_code.
    if (std::any_of(out.agents.begin(), out.agents.end(), same_name)) return;
    ExternalAgent agent;
    agent.name = std::string(name);
    agent.kind = kind;
    agent.permission = *permission;
    out.agents.push_back(std::move(agent));
}

}  // namespace external_agents_detail

ExternalAgentSettings external_agent_settings(const config::SubAgentConfig& section, bool allow_bypass) {
    ExternalAgentSettings out;
    for (const config::ExternalSubagentConfig& entry : section.external) {
        // Disabled entries and those of unknown kind never reach the list, so they do not hold
        // back a built-in agent of the same name.
        if (!entry.enabled) continue;
        std::optional<ExternalAgentKind> kind = parse_external_agent_kind(entry.kind);
        if (!kind) {
            out.notices.push_back("subagent: skipping external agent `" + entry.name + "` \xE2\x80\x94 unknown kind `" +
                                  entry.kind + "`");
            continue;
        }
        ExternalAgent agent;
        agent.name = entry.name;
        agent.kind = *kind;
        agent.model = entry.model;
        agent.timeout_secs = entry.timeout_secs;
        external_agents_detail::apply_permission(entry, allow_bypass, agent, out.notices);
        out.agents.push_back(std::move(agent));
    }
    external_agents_detail::add_builtin(out, "codex", ExternalAgentKind::codex, section.codex);
    external_agents_detail::add_builtin(out, "claude-code", ExternalAgentKind::claude_code, section.claude);
    return out;
}

}  // namespace quorvel::coding::runtime
