// From a resolved model to the chat-completions settings record.
#include "capabilities/provider/config_settings.hpp"

#include <algorithm>
#include <limits>

#include "capabilities/provider/watchdog.hpp"

namespace quorvel::capabilities::provider {

std::variant<openai_compat::Settings, std::string> chat_settings_from_model(const config::ResolvedModel& model,
                                                                            bool signed_gateway,
                                                                            const EnvSnapshot& env) {
    auto retry = RetryPolicy::from_config(model.retry_max_attempts);
    if (auto* refused = std::get_if<std::string>(&retry)) return std::move(*refused);
    std::optional<std::string_view> history_text;
    if (model.reasoning_history) history_text = *model.reasoning_history;
    auto history = reasoning::parse_reasoning_history(history_text);
    if (auto* refused = std::get_if<std::string>(&history)) return std::move(*refused);
    if (signed_gateway && !model.headers.empty()) return std::string(kManagedHeadersRefused);

    openai_compat::Settings s = openai_compat::new_settings(model.api_key ? model.api_key->expose() : std::string(), model.base_url.value_or(""), model.model);
    s.retry_policy = std::get<RetryPolicy>(retry);
    s.reasoning_history = std::get<std::optional<reasoning::ReasoningHistory>>(history);
    for (const auto& [name, value] : model.headers) s.custom_headers.emplace_back(name, value);
    s.user_agent = model.user_agent;
    s.skip_tls_verify = model.skip_tls_verify;
    s.supports_vision = model.supports_vision;
    constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();
    s.context_window = static_cast<std::uint32_t>(std::min(model.context_window, kMax32));
    if (model.max_tokens) s.max_tokens = static_cast<std::uint32_t>(std::min(*model.max_tokens, kMax32));
    s.reasoning_effort_levels = model.effort_levels();
    s.supports_reasoning_effort = !s.reasoning_effort_levels.empty();
    s.thinking_type = model.thinking_type;
    s.thinking_keep = model.thinking_keep;
    const watchdog::Limits limits = watchdog::limits_from_env(env);
    if (limits.first_content) s.first_content_limit = *limits.first_content;
    if (limits.stream_idle) s.stream_idle_limit = *limits.stream_idle;
    return s;
}

}  // namespace quorvel::capabilities::provider
