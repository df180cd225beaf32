// The settings record of the Responses back end and its endpoint.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capabilities/provider/classify.hpp"
#include "capabilities/provider/gateway_auth.hpp"
#include "capabilities/provider/backend_settings.hpp"
#include "capabilities/provider/retry.hpp"

namespace quorvel::capabilities::provider::responses {

inline constexpr std::string_view kLogTarget = "quorvel_capabilities::provider::responses";

struct Settings : BackendSettings {
    std::uint32_t context_window = 128'000;
    // `max_output_tokens` when the call gives none.
    std::optional<std::uint32_t> max_output_tokens;
    // Whether a reasoning effort may be sent at all.
    bool sends_reasoning_effort = false;
    // Whether user images are sent as image input.
    bool accepts_images = false;
    std::vector<std::string> reasoning_effort_levels;
    std::shared_ptr<GatewayAuth> gateway_auth;
};

// The base URL without trailing "/", followed by "/responses".
std::string responses_endpoint(std::string_view base_url);

}  // namespace quorvel::capabilities::provider::responses
