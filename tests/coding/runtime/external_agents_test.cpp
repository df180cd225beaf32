// External agents: kinds, permissions against the bypass allowance, built-ins and their notices.
#include "coding/runtime/external_agents.hpp"

#include <gtest/gtest.h>

namespace quorvel::coding::runtime {
namespace {

using Kind = ExternalAgentKind;
using Perm = ExternalAgentPermission;

// Fields not set here, such as `enabled`, `model` and `timeout_secs`, keep the config type's
// defaults; a test that needs other values changes them on the returned entry.
config::ExternalSubagentConfig entry(std::string name, std::string kind,
                                     std::optional<std::string> permission = std::nullopt,
                                     bool allow_dangerous = false) {
    config::ExternalSubagentConfig out;
    out.name = std::move(name);
    out.kind = std::move(kind);
    out.permission = std::move(permission);
    out.allow_dangerous = allow_dangerous;
    return out;
}

// Outer spaces, letter case and hyphen or underscore make no difference, but a space inside the
// word does: `claude code` is unknown. Unknown and empty words give nullopt, which leaves the
// reaction to the caller.
TEST(ExternalAgents, Words) {
    const std::pair<const char*, std::optional<Kind>> kinds[] = {
        {"claude-code", Kind::claude_code}, {" Claude_Code ", Kind::claude_code}, {"CLAUDE", Kind::claude_code},
        {"cc", Kind::claude_code},          {"Codex", Kind::codex},               {"gemini", std::nullopt},
        {"claude code", std::nullopt},      {"", std::nullopt},
    };
    for (const auto& [word, want] : kinds) EXPECT_EQ(parse_external_agent_kind(word), want) << word;

    // `ReadOnly` and `acceptedits` show that the separator may also be left out. `off` is not a
    // permission, although the built-in agents' settings take it.
    const std::pair<const char*, std::optional<Perm>> permissions[] = {
        {"read-only", Perm::read_only},  {"ReadOnly", Perm::read_only},       {"read_only", Perm::read_only},
        {" accept_edits ", Perm::accept_edits}, {"acceptedits", Perm::accept_edits}, {"AUTO", Perm::auto_},
        {"bypass", Perm::bypass},        {"off", std::nullopt},               {"write", std::nullopt},
    };
    for (const auto& [word, want] : permissions) EXPECT_EQ(parse_external_agent_permission(word), want) << word;
}

// `allow_bypass` needs the consent of both the entry and the start, and is worked out whatever
// permission was asked for: with no permission and both flags true the agent is read-only yet has
// it set. A bypass request lacking either consent falls back to read-only with a notice.
TEST(ExternalAgents, PermissionAgainstAllowance) {
    struct Case {
        std::optional<std::string> permission;
        bool entry_allows;
        bool start_allows;
        Perm want;
        bool want_bypass;
        std::string notice;  // empty: none
    };
    const Case cases[] = {
        {std::nullopt, true, true, Perm::read_only, true, ""},
        {std::nullopt, true, false, Perm::read_only, false, ""},
        {"auto", false, false, Perm::auto_, false, ""},
        {"accept-edits", true, true, Perm::accept_edits, true, ""},
        {"bypass", true, true, Perm::bypass, true, ""},
        {"bypass", true, false, Perm::read_only, false,
         "subagent: `a` requested bypass without allowance in this context; downgrading to read-only"},
        {"bypass", false, true, Perm::read_only, false,
         "subagent: `a` requested bypass without allowance in this context; downgrading to read-only"},
        {"Write", true, true, Perm::read_only, true, "subagent: `a` has unknown permission `Write`; using read-only"},
    };
    for (const Case& c : cases) {
        config::SubAgentConfig section;
        section.external.push_back(entry("a", "codex", c.permission, c.entry_allows));
        ExternalAgentSettings out = external_agent_settings(section, c.start_allows);
        // The flags print as digits, so `bypass 10` is the case where the entry allows bypass and
        // the start does not.
        std::string label = c.permission.value_or("<none>") + " " + std::to_string(c.entry_allows) +
                            std::to_string(c.start_allows);
        // A refused or unknown permission lowers the agent but does not drop it. The count of one
        // also relies on a default section adding no built-in agent.
        ASSERT_EQ(out.agents.size(), 1U) << label;
        EXPECT_EQ(out.agents[0].permission, c.want) << label;
        EXPECT_EQ(out.agents[0].allow_bypass, c.want_bypass) << label;
        EXPECT_EQ(out.notices, c.notice.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.notice})
            << label;
    }
}

TEST(ExternalAgents, ListOrderSkipsAndCopiedValues) {
    config::SubAgentConfig section;
    section.external.push_back(entry("first", "Claude_Code"));
    section.external.back().model = "opus";
    section.external.back().timeout_secs = 90;
    section.external.push_back(entry("odd", "gemini"));
    // The kind is a known one, so only the `enabled` flag can explain why this entry is missing
    // from the result.
    auto off = entry("off", "codex");
    off.enabled = false;
    section.external.push_back(off);
    section.external.push_back(entry("short", "cc"));

    ExternalAgentSettings out = external_agent_settings(section, false);
    ASSERT_EQ(out.agents.size(), 2U);
    EXPECT_EQ(out.agents[0].name, "first");
    EXPECT_EQ(out.agents[0].kind, Kind::claude_code);
    EXPECT_EQ(out.agents[0].model, "opus");
    EXPECT_EQ(out.agents[0].timeout_secs, 90U);
    EXPECT_EQ(out.agents[1].name, "short");
    EXPECT_EQ(out.agents[1].kind, Kind::claude_code);
    // The single notice belongs to `odd`; the disabled entry is passed over silently. The escaped
    // bytes are a dash in UTF-8.
    EXPECT_EQ(out.notices, std::vector<std::string>{
                               "subagent: skipping external agent `odd` \xE2\x80\x94 unknown kind `gemini`"});
}

TEST(ExternalAgents, BuiltIns) {
    struct Case {
        std::string codex;
        std::string claude;
        std::vector<std::string> want_names;
    };
    // Codex comes before claude-code in the result. `bypass` and an unknown word leave a built-in
    // agent out without a notice, whereas a configured entry would stay as read-only with one.
    const Case cases[] = {
        {"off", "off", {}},
        {"auto", "read-only", {"codex", "claude-code"}},
        {"bypass", "accept_edits", {"claude-code"}},
        {"whatever", "auto", {"claude-code"}},
    };
    for (const Case& c : cases) {
        config::SubAgentConfig section;
        section.codex = c.codex;
        section.claude = c.claude;
        // The start allows bypass here, so the false `allow_bypass` below is a property of
        // built-in agents and not of the context.
        ExternalAgentSettings out = external_agent_settings(section, true);
        std::vector<std::string> names;
        for (const ExternalAgent& agent : out.agents) {
            names.push_back(agent.name);
            EXPECT_FALSE(agent.allow_bypass) << agent.name;
            EXPECT_FALSE(agent.model) << agent.name;
        }
        EXPECT_EQ(names, c.want_names) << c.codex << "/" << c.claude;
        EXPECT_TRUE(out.notices.empty());
    }

    // A configured entry takes the place of the built-in agent with the same name: the built-in
    // would have had `auto`, so the one read-only agent must come from the list.
    config::SubAgentConfig section;
    section.codex = "auto";
    section.external.push_back(entry("codex", "codex", "read-only"));
    ExternalAgentSettings out = external_agent_settings(section, false);
    ASSERT_EQ(out.agents.size(), 1U);
    EXPECT_EQ(out.agents[0].permission, Perm::read_only);
}

}  // namespace
}  // namespace quorvel::coding::runtime
