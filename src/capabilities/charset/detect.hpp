// Guessing the encoding of bytes that carry no label, with an encoding detector.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::capabilities::charset {

// The detector's converter name for `bytes` ("SHIFT_JIS", "WINDOWS-1252", ...); empty when it
// has no guess.
std::string detect_encoding(std::string_view bytes);

}  // namespace quorvel::capabilities::charset
