// The settings record of the chat-completions back end, with the defaults of a new record.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capabilities/provider/classify.hpp"
#include "capabilities/provider/gateway_auth.hpp"
#include "capabilities/provider/reasoning_split.hpp"
#include "capabilities/provider/backend_settings.hpp"
#include "capabilities/provider/retry.hpp"

namespace quorvel::capabilities::provider::openai_compat {

struct Settings : BackendSettings {
    std::vector<std::string> reasoning_effort_levels;
    std::optional<std::string> thinking_type;
    std::optional<std::string> thinking_keep;
    std::optional<std::string> user_agent;
    std::optional<std::uint32_t> max_tokens;
    std::chrono::milliseconds connect_timeout{30'000};
    std::shared_ptr<GatewayAuth> gateway_auth;
    std::uint32_t context_window = 128'000;
    bool supports_reasoning_effort = false;
    bool skip_tls_verify = false;
    bool supports_vision = false;
    std::optional<reasoning::ReasoningHistory> reasoning_history;
};

// A record with the defaults for an API key, a base URL and a model id.
Settings new_settings(std::string api_key, std::string base_url, std::string model);

// The base URL without trailing "/", followed by "/chat/completions".
std::string chat_endpoint(std::string_view base_url);

}  // namespace quorvel::capabilities::provider::openai_compat
