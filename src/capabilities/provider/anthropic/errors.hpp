// Error objects of the Anthropic messages API: their text and type, and refused requests.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "capabilities/provider/provider.hpp"

namespace quorvel::capabilities::provider::anthropic {

// "[type] message" (just the message without a type), cut to 2048 bytes; nothing when absent.
std::optional<std::string> error_text(const nlohmann::ordered_json* error);
// The object's `type` (empty when missing); nothing when absent.
std::optional<std::string> error_type(const nlohmann::ordered_json* error);

// A refused request: the status text with the error object's text, or the body itself.
ProviderError refused_request(std::uint16_t status, std::string_view redacted_body);

}  // namespace quorvel::capabilities::provider::anthropic
