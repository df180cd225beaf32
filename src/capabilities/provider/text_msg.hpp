// The provider's catalogue messages (opening failures, stream and content-filter failures).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::capabilities::provider {

enum class MessageLanguage { english, chinese };

// Process-wide interface language for the provider's catalogue texts; English by default.
void set_message_language(MessageLanguage language);
MessageLanguage message_language();

enum class FilterDirection { request = 0, reply = 1, exchange = 2 };

// A numbered catalogue message with its arguments, rendered by tr_text.
struct TextMsg {
    std::uint16_t id = 0;
    std::vector<std::string> args;
};

TextMsg auth_expired_msg();                                                   // 10
TextMsg address_missing_msg(std::uint16_t status, std::string url_shown, std::string hint,
                            std::string server_text);                         // 11
TextMsg model_unusable_msg(std::uint16_t status, std::string server_text);  // 12
TextMsg content_filter_msg(FilterDirection direction, std::string error_text);  // 14

// The " — try <hint>" piece of a message, empty when there is no hint.
std::string hint_piece(const std::string& hint, MessageLanguage language);

std::string tr_text(const TextMsg& msg);
std::string tr_text(const TextMsg& msg, MessageLanguage language);

}  // namespace quorvel::capabilities::provider
