// Sleeping on an injectable clock.
#include "base/async/clock_sleep.hpp"

#include <boost/asio/this_coro.hpp>

#include "base/async/timer.hpp"

namespace quorvel::async {

Task<Result<void>> sleep_on(quorvel::Clock& clock, std::chrono::nanoseconds delay, CancelToken token) {
    // Compared by address: any clock object other than the system one counts as injected.
    if (&clock != &system_clock()) {
        // Runs on the calling thread without suspending the coroutine, so a cancellation during it
        // is noticed only by the check afterwards.
        clock.sleep_for(delay);
        auto state = co_await boost::asio::this_coro::cancellation_state;
        if (state.cancelled() != boost::asio::cancellation_type::none || token.is_cancelled())
            co_return cancelled_error();
        co_return ok();
    }
    const auto wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay);
    co_return co_await sleep_for(wait, std::move(token));
}

}  // namespace quorvel::async
