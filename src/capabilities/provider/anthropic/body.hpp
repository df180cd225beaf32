// The Anthropic messages request body: conversation, tools, thinking, effort and cache breakpoints.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <vector>

#include "capabilities/provider/anthropic/settings.hpp"
#include "capabilities/provider/provider.hpp"

namespace quorvel::capabilities::provider::anthropic {

inline constexpr std::string_view kDeepSeekEffortRefused = "DeepSeek Messages supports reasoning effort low, high or max";
inline constexpr std::string_view kDeepSeekForcedToolRefused =
    "DeepSeek Messages forced tool choice is not supported by this adapter";

// The option combinations the DeepSeek dialect refuses before anything is sent.
std::optional<ProviderError> dialect_refusal(const Settings& settings, const RequestOptions& options);

nlohmann::ordered_json build_body(const Settings& settings, const std::vector<kernel::Message>& messages,
                                  const std::vector<kernel::ToolDef>& tools, const RequestOptions& options);

// A message content as a block list: a list as it is, a non-empty string as one text block,
// anything else as no blocks.
nlohmann::ordered_json content_blocks(const nlohmann::ordered_json& content);

}  // namespace quorvel::capabilities::provider::anthropic
