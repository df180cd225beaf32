// The settings record of the Ollama back end, its endpoint and its context-length override.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.hpp"
#include "capabilities/provider/classify.hpp"
#include "capabilities/provider/backend_settings.hpp"
#include "capabilities/provider/retry.hpp"

namespace quorvel::capabilities::provider::ollama {

inline constexpr std::string_view kLogTarget = "quorvel_capabilities::provider::ollama";
inline constexpr std::string_view kNumCtxVariable = "QUORVEL_OLLAMA_NUM_CTX";

struct Settings : BackendSettings {
    std::uint32_t context_window = 8192;
    bool supports_images = false;
    bool thinking = false;
    std::vector<std::string> reasoning_effort_levels;
    // `num_ctx`; see num_ctx_override.
    std::optional<std::uint32_t> num_ctx;
};

// The base URL without trailing "/", followed by "/api/chat".
std::string api_chat_endpoint(std::string_view base_url);

// QUORVEL_OLLAMA_NUM_CTX as a context length: a decimal number (spaces around it and a leading
// "+" allowed) that fits 32 bits and is not 0; anything else is no override.
std::optional<std::uint32_t> num_ctx_override(const EnvSnapshot& env);

}  // namespace quorvel::capabilities::provider::ollama
