// The provider's catalogue texts (opening failures and content-filter blocks), looked up in
// the interface language's message catalogue.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "i18n/language.hpp"

namespace quorvel::capabilities::provider {

enum class FilterDirection { request = 0, reply = 1, exchange = 2 };

// A content-moderation block found in an error text: what was blocked and the text itself.
struct ContentFilter {
    FilterDirection direction = FilterDirection::exchange;
    std::string error_text;
};

// Each in the current interface language unless one is given.
std::string auth_expired_text(std::optional<i18n::UiLanguage> language = std::nullopt);
// `hint`: a corrected base URL to suggest, when there is one.
std::string address_missing_text(std::uint16_t status, std::string_view url_shown, std::optional<std::string_view> hint,
                                 std::string_view server_text, std::optional<i18n::UiLanguage> language = std::nullopt);
std::string model_unusable_text(std::uint16_t status, std::string_view server_text,
                                std::optional<i18n::UiLanguage> language = std::nullopt);
std::string content_filter_text(const ContentFilter& filter, std::optional<i18n::UiLanguage> language = std::nullopt);

}  // namespace quorvel::capabilities::provider
