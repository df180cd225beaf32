// The usual words of a UTF-8 decoding error, for files that must be UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::config {

// Where the first invalid sequence of `text` starts: "invalid utf-8 sequence of 1 bytes from
// index 5", or "incomplete utf-8 byte sequence from index 7" for a sequence cut off at the end.
std::string utf8_error_text(std::string_view text);

}  // namespace quorvel::config
