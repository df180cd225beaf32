// The settings record of the Anthropic messages back end, its endpoint and its label.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capabilities/provider/classify.hpp"
#include "capabilities/provider/output_budget.hpp"
#include "capabilities/provider/backend_settings.hpp"
#include "capabilities/provider/retry.hpp"

namespace quorvel::capabilities::provider::anthropic {

inline constexpr std::string_view kApiVersion = "2023-06-01";
inline constexpr std::string_view kLogTarget = "quorvel_capabilities::provider::anthropic";

struct Settings : BackendSettings {
    std::uint32_t context_window = 200'000;
    // The DeepSeek messages dialect ("deepseek-messages").
    bool deepseek = false;
    bool supports_images = false;
    bool thinking = false;
    std::vector<std::string> reasoning_effort_levels;
};

// The base URL without trailing "/", then "/messages" when it ends in "/v1", else "/v1/messages".
std::string messages_endpoint(std::string_view base_url);

// "anthropic", or "deepseek-messages:<model>": the provider written into and matched against
// stored reasoning blocks.
std::string label_of(const Settings& settings);

}  // namespace quorvel::capabilities::provider::anthropic
