// The output budget a back end asks for when a round names none.
#pragma once

#include <algorithm>
#include <cstdint>

namespace quorvel::capabilities::provider {

// A quarter of the context window, at least 8000 and at most 32768 tokens.
inline std::uint32_t default_max_tokens(std::uint32_t context_window) {
    return std::clamp<std::uint32_t>(context_window / 4, 8000, 32768);
}

}  // namespace quorvel::capabilities::provider
