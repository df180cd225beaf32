// Timers over asio::steady_timer with the token bound to the wait.
#include "base/async/timer.hpp"

#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/cancel_asio.hpp"

namespace quorvel::async {

namespace asio = boost::asio;

namespace {

// True when the timer expired, false when it was cancelled.
Task<bool> wait_timer(Clock::duration duration, const CancelToken* token) {
    // An already cancelled token ends the wait before a timer is made; the null token of the
    // one-argument sleep_for skips this check.
    if (token && token->is_cancelled()) co_return false;
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, duration);
    // This binding feeds both the task's own cancellation slot and the token into one slot for the
    // timer. As a local of the coroutine it lives across the suspension below.
    CancelBinding cancel(executor, (co_await asio::this_coro::cancellation_state).slot(), token);
    // as_tuple hands the error code back as a value, so a cancelled wait yields a set `ec` here
    // instead of throwing.
    auto [ec] = co_await timer.async_wait(
        asio::bind_cancellation_slot(cancel.slot(), asio::as_tuple(asio::use_awaitable)));
    co_return !ec;
}

}  // namespace

Task<Result<void>> sleep_for(Clock::duration duration, CancelToken token) {
    bool expired = co_await wait_timer(duration, &token);
    if (!expired) co_return cancelled_error();
    co_return ok();
}

Task<void> sleep_for(Clock::duration duration) {
    bool expired = co_await wait_timer(duration, nullptr);
    if (!expired) throw Cancelled();
}

Task<Result<void>> until_cancelled(CancelToken token) {
    // The returned bool is ignored because the token itself decides the result below: a wait ended
    // through the slot alone leaves it uncancelled.
    co_await wait_timer(Clock::duration::max(), &token);
    if (token.is_cancelled()) co_return ok();
    co_return cancelled_error();
}

}  // namespace quorvel::async
