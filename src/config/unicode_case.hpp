// Full Unicode lower-casing (special casings included), for names compared without regard to case.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::config {

// Text that is not UTF-8 gets U+FFFD for its bad bytes.
std::string unicode_lower(std::string_view text);

}  // namespace quorvel::config
