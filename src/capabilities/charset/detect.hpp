// Guessing the encoding of bytes that carry no label, with an encoding detector.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::capabilities::charset {

// A converter name for the detector's guess about `bytes` ("windows-31j", "windows-1252", ...),
// read through the browsers' label table; empty when it has no guess.
std::string detect_encoding(std::string_view bytes);

}  // namespace quorvel::capabilities::charset
