// UTF-8 decoding errors in words.
#include "config/utf8_error_text.hpp"

#include "base/utf8.hpp"

namespace quorvel::config {

// Steps through the text one decoded sequence at a time and words the first that fails, with its
// byte offset.
std::string utf8_error_text(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        auto step = utf8::decode(text.substr(at));
        if (!step.valid) {
            // A bad sequence that reaches the end counts as cut off, unless its first byte is
            // below 0xC2, which cannot start a multi-byte sequence.
            if (at + step.length >= text.size() && step.length < 4 && static_cast<unsigned char>(text[at]) >= 0xC2) {
                return "incomplete utf-8 byte sequence from index " + std::to_string(at);
            }
            return "invalid utf-8 sequence of " + std::to_string(step.length) + " bytes from index " +
                   std::to_string(at);
        }
        at += step.length;
    }
    return "invalid utf-8";
}

}  // namespace quorvel::config
