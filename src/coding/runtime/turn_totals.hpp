// What a turn adds up while it runs: its counters, its latest usage and how long it was active.
#pragma once

#include <cstdint>
#include <optional>

#include "coding/runtime/turn_duration.hpp"
#include "harness/frontend.hpp"

namespace quorvel::coding::runtime {

struct TurnTotals {
    std::optional<harness::frontend::Usage> latest_usage;
    TurnDuration active;
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t cached_tokens = 0;
    std::uint64_t requests = 0;
    std::uint64_t tool_calls = 0;
};

// Counters stop at their largest value instead of wrapping.
inline void add_saturating(std::uint64_t& counter, std::uint64_t amount) {
    if (__builtin_add_overflow(counter, amount, &counter)) counter = ~std::uint64_t{0};
}

}  // namespace quorvel::coding::runtime
