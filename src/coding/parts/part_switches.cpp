// The environment switches and limits that decide which tools a session gets.
#include "coding/parts/part_switches.hpp"

#include <charconv>

#include "base/text.hpp"
#include "capabilities/tools/builtin.hpp"
#include "config/env_text.hpp"
#include "config/switches.hpp"

namespace quorvel::coding::parts {

// Turns environment text and request values into a session's tool choices and limits. The
// functions hold no state and do not call one another, so their order does not matter. A missing
// or unusable value falls back to a default instead of raising an error.
bool request_user_input_enabled(const EnvSnapshot& env) {
    return capabilities::tools::builtin_switch_on("QUORVEL_REQUEST_USER_INPUT", env);
}

bool todo_tool_setting(bool default_on, const EnvSnapshot& env) {
    return config::parse_flag(config::env_text(env, "QUORVEL_TODO"), default_on);
}

bool subagent_switch(bool requested, std::optional<std::string_view> value) {
    if (!requested) return false;
    if (!value) return true;
    // Trimming and lowering come first, so " Off " switches subagents off, while an unlisted word
    // such as "maybe" leaves them on.
    std::string word = text::ascii_lower(text::trim(*value));
    return !(word.empty() || word == "0" || word == "false" || word == "off" || word == "no");
}

SubagentLimits round_limit_override(std::uint64_t max_concurrent, std::uint32_t max_rounds,
                                    std::optional<std::string_view> value) {
    SubagentLimits out{max_concurrent == 0 ? 1 : max_concurrent, max_rounds};
    if (!value) return out;
    std::string_view digits = text::trim(*value);
    std::uint32_t parsed = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
    // The whole text must be a number that fits 32 bits: "12x" stops at the x and "4294967296"
    // overflows, so both keep the given rounds, while "0" is accepted and sets 0.
    if (error == std::errc() && end == digits.data() + digits.size() && !digits.empty() && digits.front() != '-')
        out.max_rounds = parsed;
    return out;
}

std::optional<std::string> web_search_provider(const std::optional<std::string>& configured, const EnvSnapshot& env) {
    std::optional<std::string> chosen = configured;
    // A blank configured value still counts as chosen: the variable is then not consulted and the
    // result is none.
    if (!chosen) {
        if (auto value = config::env_text(env, "QUORVEL_WEB_SEARCH_PROVIDER")) chosen = std::string(*value);
    }
    if (!chosen || text::trim(*chosen).empty()) return std::nullopt;
    return chosen;
}

std::optional<std::string> todo_eager_notice(config::TodoEager eager, std::string_view provider_type) {
    if (eager != config::TodoEager::always || !text::ascii_iequals(provider_type, "ollama")) return std::nullopt;
    return std::string("[todo] eager=always is unsupported by provider type ollama; using preferred");
}

}  // namespace quorvel::coding::parts
