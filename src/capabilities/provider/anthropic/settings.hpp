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
#include "kernel/message.hpp"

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

// Whether the request builder replays a stored reasoning block: only with replay on, and only a
// block whose provider is this builder's label (a block without one never is).
bool block_from_same_provider(bool replay, std::string_view label, const kernel::ReasoningBlock& block);

}  // namespace quorvel::capabilities::provider::anthropic
