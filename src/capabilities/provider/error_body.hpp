// Readers that turn model-service error bodies and objects into user texts, statuses and codes.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "capabilities/provider/text_msg.hpp"

namespace quorvel::capabilities::provider::openai_compat {

inline constexpr std::size_t kErrorTextLimit = 2048;

// Cuts at the last character boundary at or before 2,048 bytes and appends "…".
std::string truncate_error_text(std::string_view text);

std::string error_object_text(const nlohmann::json& object);
std::string error_text(std::string_view body);
std::optional<std::uint16_t> error_status(const nlohmann::json& object);
std::optional<std::string> error_code_text(const nlohmann::json& object);
std::optional<std::string> body_error_code(const nlohmann::json& root);
// body_error_code of a text; nothing when it is not JSON.
std::optional<std::string> body_error_code_of_text(std::string_view body);

std::optional<ContentFilter> content_filter_message(std::string_view text);

// The URL without user name, password, query and fragment.
std::string display_url(std::string_view url);
std::optional<std::string> base_url_hint(std::string_view request_url);

}  // namespace quorvel::capabilities::provider::openai_compat
