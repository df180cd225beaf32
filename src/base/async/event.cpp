// Event: parked handlers are completed by posting them to their own executor.
#include "base/async/detail/event.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/detail/current.hpp"

namespace quorvel::async::detail {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

struct Waiter {
    virtual ~Waiter() = default;
    virtual void complete(error_code ec) = 0;
};

template <typename Handler>
struct HandlerWaiter final : Waiter {
    explicit HandlerWaiter(Handler h) : handler(std::move(h)) {}
    void complete(error_code ec) override {
        auto executor = asio::get_associated_executor(handler);
        asio::post(executor, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
    }
    Handler handler;
};

}  // namespace

struct Event::State {
    std::mutex mutex;
    std::atomic<std::uint64_t> epoch = 0;
    std::uint64_t next_id = 0;
    std::vector<std::pair<std::uint64_t, std::unique_ptr<Waiter>>> waiters;
    // Waits cancelled before their handler was parked; seen by the initiation, cleared at the end.
    std::vector<std::uint64_t> cancelled_early;
    // Waits in progress: a deadline that fires after its wait ended must leave no trace.
    std::vector<std::uint64_t> live;

    std::uint64_t new_id() {
        std::lock_guard lock(mutex);
        live.push_back(next_id);
        return next_id++;
    }

    // Thread-safe: called from token callbacks on any thread and from the task's slot.
    void cancel(std::uint64_t id) {
        std::unique_ptr<Waiter> waiter;
        {
            std::lock_guard lock(mutex);
            auto it = std::find_if(waiters.begin(), waiters.end(), [id](auto& w) { return w.first == id; });
            if (it == waiters.end()) {
                if (std::find(live.begin(), live.end(), id) != live.end()) cancelled_early.push_back(id);
                return;
            }
            waiter = std::move(it->second);
            waiters.erase(it);
        }
        waiter->complete(asio::error::operation_aborted);
    }

    void forget(std::uint64_t id) {
        std::lock_guard lock(mutex);
        std::erase(cancelled_early, id);
        std::erase(live, id);
    }
};

namespace {

struct InitiateWait {
    std::shared_ptr<Event::State> state;
    std::uint64_t seen;
    std::uint64_t id;

    template <typename Handler>
    void operator()(Handler handler) const {
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::unique_lock lock(state->mutex);
        auto early = std::find(state->cancelled_early.begin(), state->cancelled_early.end(), id);
        if (early != state->cancelled_early.end() || state->epoch.load() != seen) {
            bool cancelled = early != state->cancelled_early.end();
            if (cancelled) state->cancelled_early.erase(early);
            lock.unlock();
            HandlerWaiter<Handler>(std::move(handler))
                .complete(cancelled ? asio::error::operation_aborted : error_code());
            return;
        }
        if (slot.is_connected()) {
            slot.assign([s = state, id = id](asio::cancellation_type) { s->cancel(id); });
        }
        state->waiters.emplace_back(id, std::make_unique<HandlerWaiter<Handler>>(std::move(handler)));
    }
};

}  // namespace

Event::Event() : state_(std::make_shared<State>()) {}

Event::~Event() = default;

std::uint64_t Event::epoch() const { return state_->epoch.load(); }

void Event::notify_all() {
    std::vector<std::pair<std::uint64_t, std::unique_ptr<Waiter>>> woken;
    {
        std::lock_guard lock(state_->mutex);
        state_->epoch.fetch_add(1);
        woken.swap(state_->waiters);
    }
    for (auto& [id, waiter] : woken) waiter->complete({});
}

// The token and the shutdown token cancel the parked handler directly under the event's mutex,
// so this works on any executor; the task's own slot (races, timeouts) goes through Asio.
Task<Result<void>> Event::wait(std::uint64_t seen, const CancelToken* token,
                               std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (token && token->is_cancelled()) co_return cancelled_error();
    if (epoch() != seen) co_return ok();
    if (deadline && std::chrono::steady_clock::now() >= *deadline) co_return timed_out_error();
    const std::uint64_t id = state_->new_id();
    CancelToken::Registration on_token, on_shutdown;
    if (token) on_token = token->on_cancel([state = state_, id] { state->cancel(id); });
    if (const CancelToken* shutdown = current_shutdown_token()) {
        on_shutdown = shutdown->on_cancel([state = state_, id] { state->cancel(id); });
    }
    // The deadline cancels the parked handler like a token does, so a wake-up that got there
    // first still wins and the caller takes its value.
    auto expired = std::make_shared<std::atomic<bool>>(false);
    std::optional<asio::steady_timer> timer;
    if (deadline) {
        timer.emplace(co_await asio::this_coro::executor, *deadline);
        timer->async_wait([state = state_, id, expired](error_code ec) {
            if (ec) return;
            expired->store(true);
            state->cancel(id);
        });
    }
    // Named: g++ 12 destroys aggregate temporaries of a co_await expression twice.
    InitiateWait initiate{state_, seen, id};
    auto completion = asio::as_tuple(asio::use_awaitable);
    auto [ec] = co_await asio::async_initiate<decltype(completion), void(error_code)>(
        std::move(initiate), completion);
    timer.reset();
    on_token.reset();
    on_shutdown.reset();
    state_->forget(id);
    if (ec) co_return expired->load() ? timed_out_error() : cancelled_error();
    co_return ok();
}

}  // namespace quorvel::async::detail
