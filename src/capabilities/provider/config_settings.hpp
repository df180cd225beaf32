// Each back end's settings, and its HTTP client's recipe, built from a model resolved from the
// configuration.
#pragma once

#include <string>
#include <variant>

#include "base/env.hpp"
#include "capabilities/provider/anthropic/settings.hpp"
#include "capabilities/provider/http_client.hpp"
#include "capabilities/provider/ollama/settings.hpp"
#include "capabilities/provider/openai_chat/settings.hpp"
#include "capabilities/provider/responses/settings.hpp"
#include "config/model_resolution.hpp"

namespace quorvel::capabilities::provider {

inline constexpr std::string_view kManagedHeadersRefused = "Managed signed accounts do not support custom HTTP headers";

// Every mapping below fills what all back ends take from the model (key, base URL, model id,
// custom headers, retry policy, the watchdog limits from the environment) and refuses, with the
// message to show: a `retry_max_attempts` of 0, a `reasoning_history` other than include,
// preserve or exclude (trimmed, any ASCII case; blank means the back end decides), and custom
// headers on an account whose requests are signed for the maker's gateway.

// The chat-completions back end; it also takes the user agent, TLS check, context window, output
// cap, image flag, effort levels, thinking settings and reasoning history.
std::variant<openai_compat::Settings, std::string> chat_settings_from_model(const config::ResolvedModel& model,
                                                                            bool signed_gateway = false,
                                                                            const EnvSnapshot& env = process_env());

// The messages back end ("claude", "anthropic"; the DeepSeek dialect for "deepseek-messages"):
// context window, image flag, thinking flag (`thinking_enabled`, off when unset), effort levels.
std::variant<anthropic::Settings, std::string> anthropic_settings_from_model(const config::ResolvedModel& model,
                                                                             bool signed_gateway = false,
                                                                             const EnvSnapshot& env = process_env());

// The Ollama back end: as the messages one, plus the context-length override of the environment.
std::variant<ollama::Settings, std::string> ollama_settings_from_model(const config::ResolvedModel& model,
                                                                       bool signed_gateway = false,
                                                                       const EnvSnapshot& env = process_env());

// The Responses back end: context window, image flag, effort levels (an effort is sent only when
// the model has some), and the output cap: `max_tokens`, else a quarter of the context window
// within [8000, 32768].
std::variant<responses::Settings, std::string> responses_settings_from_model(const config::ResolvedModel& model,
                                                                             bool signed_gateway = false,
                                                                             const EnvSnapshot& env = process_env());

// The client recipe of the back ends other than chat-completions (which builds its own from its
// settings): the model's user agent and TLS check, and no redirects when custom headers are set.
HttpClientFactory client_recipe_from_model(const config::ResolvedModel& model);

}  // namespace quorvel::capabilities::provider
