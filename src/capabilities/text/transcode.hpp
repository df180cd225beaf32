// Whole-buffer conversion between UTF-8 and other encodings (ICU converters, WHATWG names).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::capabilities::text {

struct Decoded {
    std::string text;  // always valid UTF-8
    bool malformed = false;
};

// Decodes `bytes` from `encoding` ("GB18030", "UTF-16LE", "UTF-16BE", ...); malformed sequences
// become U+FFFD and set the flag.
Decoded decode_from(std::string_view bytes, const char* encoding);

// Encodes UTF-8 `text` into `encoding`; none when a character has no form there.
std::optional<std::string> encode_to(std::string_view text, const char* encoding);

}  // namespace quorvel::capabilities::text
