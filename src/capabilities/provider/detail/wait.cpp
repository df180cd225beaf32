// Cancellable sleeps and cancellation checks for the provider's tasks.
#include "capabilities/provider/detail/wait.hpp"

#include <boost/asio/this_coro.hpp>

#include "base/async/clock_sleep.hpp"

namespace quorvel::capabilities::provider::detail {

async::Task<bool> cancel_requested(const async::CancelToken* token) {
    auto state = co_await boost::asio::this_coro::cancellation_state;
    co_return state.cancelled() != boost::asio::cancellation_type::none || (token && token->is_cancelled());
}

async::Task<bool> sleep_on(Clock& clock, std::chrono::milliseconds delay, const async::CancelToken* token) {
    const async::CancelToken wake = token ? *token : async::CancelToken();  // named: see the g++ 12 note
    Result<void> slept = co_await async::sleep_on(clock, delay, wake);
    co_return slept.has_value();
}

}  // namespace quorvel::capabilities::provider::detail
