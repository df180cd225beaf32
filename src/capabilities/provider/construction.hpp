// Building a chat-completions back end from its settings, and a one-shot provider HTTP client.
#pragma once

#include <memory>
#include <variant>

#include "base/env.hpp"
#include "capabilities/provider/http_client.hpp"
#include "capabilities/provider/openai_chat/chat_provider.hpp"
#include "capabilities/provider/openai_chat/settings.hpp"
#include "capabilities/provider/provider_error.hpp"

namespace quorvel::capabilities::provider {

namespace openai_compat {

// The back end for these settings: the configured reasoning history or the model's default,
// the chat endpoint, and a client that follows no redirects when custom headers are set.
// `env` stands in for the process environment and its proxy settings (tests); null for the
// process's own. Fails only when the HTTP client cannot be built.
std::variant<std::shared_ptr<OpenAiCompatProvider>, ProviderError> provider_from_entry(
    Settings settings, const EnvSnapshot* env = nullptr);

// The reasoning history in force: the configured mode, else the default for the model and host.
reasoning::ReasoningHistory effective_reasoning_history(const Settings& settings);

}  // namespace openai_compat

// One build of a client from its recipe; a failure reads "http client build failed: <reason>".
std::variant<HttpClientPtr, ProviderError> build_http_client(HttpClientFactory factory,
                                                             const EnvSnapshot* env = nullptr);

}  // namespace quorvel::capabilities::provider
