// The no-op compactor.
#include "kernel/compactor.hpp"

namespace quorvel::kernel {

boost::asio::awaitable<std::optional<message::CompactionPlan>> NoopCompactor::compact(const CompactionState&) {
    std::optional<message::CompactionPlan> plan(std::in_place);
    co_return plan;
}

}  // namespace quorvel::kernel
