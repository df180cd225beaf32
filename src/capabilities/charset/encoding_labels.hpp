// The web's encoding labels (as browsers read charset= and <meta>) mapped to our converters.
#pragma once

#include <optional>
#include <string_view>

namespace quorvel::capabilities::charset {

// The converter name for a label, compared after trimming ASCII white space and lowering ASCII
// letters; none for a label no browser knows.
std::optional<const char*> encoding_for_label(std::string_view label);

// Bytes 0x80..0xFF as U+F780..U+F7FF, the one web encoding the converters lack.
inline constexpr const char* kUserDefinedEncoding = "x-user-defined";

}  // namespace quorvel::capabilities::charset
