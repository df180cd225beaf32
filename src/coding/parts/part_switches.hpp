// The environment switches and limits that decide which tools a session gets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/env.hpp"
#include "config/tools.hpp"
#include "coding/parts/runtime_parts.hpp"

namespace quorvel::coding::parts {

// QUORVEL_REQUEST_USER_INPUT: on unless empty, "0", "false" or "off" (trimmed, any case).
bool request_user_input_enabled(const EnvSnapshot& env);

// QUORVEL_TODO: "0"/"false"/"off" off, "1"/"true"/"on" on, anything else `default_on`.
bool todo_tool_setting(bool default_on, const EnvSnapshot& env);

// QUORVEL_SUBAGENT over the request's flag: off with the flag off; on when the variable is unset;
// otherwise off for empty, "0", "false", "off" and "no".
bool subagent_switch(bool requested, std::optional<std::string_view> value);

// `max_concurrent` at least 1; `max_rounds` replaced by QUORVEL_SUBAGENT_MAX_ROUNDS when it parses.
SubagentLimits round_limit_override(std::uint64_t max_concurrent, std::uint32_t max_rounds,
                                    std::optional<std::string_view> value);

// The configured search back end, else QUORVEL_WEB_SEARCH_PROVIDER; none (the environment's own
// settings) when the chosen text is blank.
std::optional<std::string> web_search_provider(const std::optional<std::string>& configured, const EnvSnapshot& env);

// The notice for a todo eagerness the provider cannot honour, if any.
std::optional<std::string> todo_eager_notice(config::TodoEager eager, std::string_view provider_type);

}  // namespace quorvel::coding::parts
