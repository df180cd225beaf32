// Decisions about a model service taken from names alone: listing dialect, image support and
// the default reasoning history of a chat-completions back end.
#pragma once

#include <optional>
#include <string_view>

#include "capabilities/provider/reasoning_split.hpp"

namespace quorvel::capabilities::provider {

// The listing dialect of a provider type word: "openai", "ollama", "anthropic", or none.
// Trimmed, ASCII case ignored.
std::optional<std::string_view> canonical_kind(std::string_view type);

// Whether a model id looks like one that takes images.
bool model_supports_vision(std::string_view model);

// The reasoning history of a chat-completions back end whose settings name none.
reasoning::ReasoningHistory default_reasoning_history(std::string_view model, std::string_view base_url);

}  // namespace quorvel::capabilities::provider
