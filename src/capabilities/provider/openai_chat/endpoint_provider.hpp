// A chat-completions back end for a bare endpoint (model id, base URL, key) with the few
// settings a harness model row states; everything else takes the fixed values model rows use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/env.hpp"
#include "capabilities/provider/openai_chat/chat_provider.hpp"
#include "config/secret.hpp"

namespace quorvel::capabilities::provider::openai_compat {

// The window a back end reports when nothing states one.
inline constexpr std::uint32_t kFallbackContextWindow = 128'000;

struct EndpointOptions {
    std::optional<std::uint32_t> context_window;  // absent: kFallbackContextWindow
    std::optional<bool> supports_vision;          // absent: guessed from the model id
    std::optional<std::string> thinking_type;
    std::optional<std::string> thinking_keep;
    bool supports_reasoning_effort = true;
    std::optional<std::filesystem::path> wire_dump_dir;
};

// The settings record: no effort levels, the reasoning history left to the back end, 3 attempts
// 0.5 s apart growing to 8 s, first content and stream idle limits of 120 s, a connect time-out of
// 30 s and a header time-out of 90 s.
Settings endpoint_settings(std::string model, std::string base_url, const config::Secret& api_key,
                           const EndpointOptions& options);

// The back end, or "provider init failed: " followed by the reason. `env` stands in for the
// process environment (proxies) when given and must outlive the back end.
std::variant<std::shared_ptr<OpenAiCompatProvider>, std::string> provider_for_endpoint(
    std::string model, std::string base_url, const config::Secret& api_key, const EndpointOptions& options,
    const EnvSnapshot* env = nullptr);

}  // namespace quorvel::capabilities::provider::openai_compat
