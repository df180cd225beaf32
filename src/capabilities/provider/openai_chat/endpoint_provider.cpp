// Building a chat-completions back end for a bare endpoint with a model row's settings.
#include "capabilities/provider/openai_chat/endpoint_provider.hpp"

#include <utility>

#include "capabilities/provider/construction.hpp"
#include "capabilities/provider/model_family.hpp"

namespace quorvel::capabilities::provider::openai_compat {

// Builds the settings for one model at one endpoint and passes them to provider_from_entry,
// turning its error into text. The record starts from new_settings, and the fields assigned here
// override what that put in, so a changed default there reaches only the others.
Settings endpoint_settings(std::string model, std::string base_url, const config::Secret& api_key,
                           const EndpointOptions& options) {
    using std::chrono::seconds;
    Settings s = new_settings(api_key.expose(), std::move(base_url), std::move(model));
    s.context_window = options.context_window.value_or(kFallbackContextWindow);
    // `model` has been moved from, so the id is read back from the record. A stated value wins
    // over the guess, even when it is false.
    s.supports_vision = options.supports_vision.value_or(model_supports_vision(s.model));
    s.thinking_type = options.thinking_type;
    s.thinking_keep = options.thinking_keep;
    s.supports_reasoning_effort = options.supports_reasoning_effort;
    // Emptied explicitly, so that no levels or history from new_settings remain.
    s.reasoning_effort_levels.clear();
    s.reasoning_history.reset();
    s.wire_dump_dir = options.wire_dump_dir;
    s.retry_policy = RetryPolicy{std::chrono::milliseconds(500), std::chrono::milliseconds(8000), 3};
    s.first_content_limit = seconds(120);
    s.stream_idle_limit = seconds(120);
    s.connect_timeout = seconds(30);
    s.header_timeout = seconds(90);
    return s;
}

std::variant<std::shared_ptr<OpenAiCompatProvider>, std::string> provider_for_endpoint(
    std::string model, std::string base_url, const config::Secret& api_key, const EndpointOptions& options,
    const EnvSnapshot* env) {
    auto made = provider_from_entry(endpoint_settings(std::move(model), std::move(base_url), api_key, options), env);
    // Only the message survives; a caller cannot tell from the string whether a retry would help.
    if (auto* error = std::get_if<ProviderError>(&made)) return "provider init failed: " + error->message;
    return std::get<std::shared_ptr<OpenAiCompatProvider>>(std::move(made));
}

}  // namespace quorvel::capabilities::provider::openai_compat
