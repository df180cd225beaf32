// The no-op compactor and the utilization ratio compaction requests carry.
#include "kernel/compactor.hpp"

#include <cmath>

namespace quorvel::kernel {

// Computes how full the context window is, and gives the no-op compactor its empty plans. 50000 of
// 200000 tokens gives 0.25, as both are converted to float before dividing.
float context_utilization(std::uint32_t used_tokens, std::uint32_t context_window) {
    if (context_window == 0) return 0.0f;
    const float ratio = static_cast<float>(used_tokens) / static_cast<float>(context_window);
    return std::isfinite(ratio) ? ratio : 0.0f;
}

boost::asio::awaitable<std::optional<message::CompactionPlan>> NoopCompactor::compact(const CompactionState&) {
    // Constructed in place, so the caller gets an empty plan, not an empty optional.
    std::optional<message::CompactionPlan> plan(std::in_place);
    co_return plan;
}

boost::asio::awaitable<message::CompactionPlan> NoopCompactor::compact(CompactionRequest) {
    co_return message::CompactionPlan{};
}

}  // namespace quorvel::kernel
