// Standard base64 with padding.
#pragma once

#include <string>
#include <string_view>

namespace quorvel {

std::string base64_encode(std::string_view bytes);

}  // namespace quorvel
