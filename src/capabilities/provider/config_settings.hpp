// The chat-completions back end's settings built from a model resolved from the configuration.
#pragma once

#include <string>
#include <variant>

#include "base/env.hpp"
#include "capabilities/provider/openai_chat/settings.hpp"
#include "config/model_resolution.hpp"

namespace quorvel::capabilities::provider {

inline constexpr std::string_view kManagedHeadersRefused = "Managed signed accounts do not support custom HTTP headers";

// Everything the configuration says about where and how to reach the model: key, base URL,
// custom headers, user agent, TLS check, context window, output cap, image flag, effort levels,
// thinking settings, retry policy, reasoning history, and the watchdog limits from the
// environment. Refused, with the message to show: a `retry_max_attempts` of 0, a
// `reasoning_history` other than include, preserve or exclude (trimmed, any ASCII case; blank
// means the back end decides), and custom headers on an account whose requests are signed for
// the maker's gateway.
std::variant<openai_compat::Settings, std::string> chat_settings_from_model(const config::ResolvedModel& model,
                                                                            bool signed_gateway = false,
                                                                            const EnvSnapshot& env = process_env());

}  // namespace quorvel::capabilities::provider
