// The default engine clock.
#include "kernel/engine_clock.hpp"

namespace quorvel::kernel {

std::uint64_t ElapsedClock::now_ms() const {
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->mono_now() - start_);
    // A negative count cast to unsigned would wrap to a huge time, so it becomes 0.
    return elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(elapsed.count());
}

}  // namespace quorvel::kernel
