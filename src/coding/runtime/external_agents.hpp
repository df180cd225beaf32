// The external coding-agent programs the subagent tool may run, checked from the [subagent] section.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/subagent.hpp"

namespace quorvel::coding::runtime {

enum class ExternalAgentKind : std::uint8_t { claude_code, codex };
enum class ExternalAgentPermission : std::uint8_t { read_only, accept_edits, auto_, bypass };

struct ExternalAgent {
    std::string name;
    ExternalAgentKind kind = ExternalAgentKind::codex;
    ExternalAgentPermission permission = ExternalAgentPermission::read_only;
    bool allow_bypass = false;
    // As configured; absent for the built-in agents.
    std::optional<std::string> model;
    std::optional<std::uint64_t> timeout_secs;

    bool operator==(const ExternalAgent&) const = default;
};

struct ExternalAgentSettings {
    std::vector<ExternalAgent> agents;
    std::vector<std::string> notices;
};

// Trimmed, lower-cased, "_" read as "-": "read-only"/"readonly", "accept-edits"/"acceptedits",
// "auto", "bypass"; anything else gives none.
std::optional<ExternalAgentPermission> parse_external_agent_permission(std::string_view word);
// Trimmed and lower-cased: "claude-code", "claude_code", "claude", "cc" or "codex".
std::optional<ExternalAgentKind> parse_external_agent_kind(std::string_view word);

// The enabled configured agents in order, then the built-in "codex" and "claude-code" when their
// setting asks for read-only, accept-edits or auto and no listed agent has their name.
ExternalAgentSettings external_agent_settings(const config::SubAgentConfig& section, bool allow_bypass);

}  // namespace quorvel::coding::runtime
