// Channels: bounded and unbounded multi-producer, multi-consumer queues between tasks.
#pragma once

#include <cassert>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/async/cancel.hpp"
#include "base/async/detail/event.hpp"
#include "base/async/doorbell.hpp"
#include "base/async/task.hpp"
#include "base/async/timer.hpp"

namespace quorvel::async {

enum class TrySend { sent, full, closed };

namespace detail {

template <typename T>
struct ChannelState {
    explicit ChannelState(std::size_t capacity) : capacity(capacity) {}

    const std::size_t capacity;
    std::mutex mutex;
    std::deque<T> queue;
    bool closed = false;
    std::size_t senders = 1;
    std::size_t receivers = 1;
    Event readable;  // a value was queued, or the channel closed
    Event writable;  // room was made, or the channel closed
    Doorbell bell;   // rung with `readable`, for a consumer that waits on several sources

    void close() {
        {
            std::lock_guard lock(mutex);
            if (closed) return;
            closed = true;
        }
        readable.notify_all();
        writable.notify_all();
        ring_bell();
    }

    void ring_bell() {
        Doorbell rung;
        {
            std::lock_guard lock(mutex);
            rung = bell;
        }
        rung.ring();
    }

    TrySend try_push(T& value) {
        {
            std::lock_guard lock(mutex);
            if (closed) return TrySend::closed;
            if (queue.size() >= capacity) return TrySend::full;
            queue.push_back(std::move(value));
        }
        readable.notify_all();
        ring_bell();
        return TrySend::sent;
    }

    // A value; nullopt with `*ended` set when closed and drained; nullopt alone when empty.
    std::optional<T> try_pop(bool* ended) {
        std::optional<T> value;
        {
            std::lock_guard lock(mutex);
            if (queue.empty()) {
                *ended = closed;
                return std::nullopt;
            }
            value.emplace(std::move(queue.front()));
            queue.pop_front();
        }
        writable.notify_all();
        return value;
    }

    Task<Result<void>> send(T value, const CancelToken* token) {
        for (;;) {
            std::uint64_t seen = writable.epoch();
            switch (try_push(value)) {
                case TrySend::sent: co_return ok();
                case TrySend::closed: co_return Error("channel closed");
                case TrySend::full: break;
            }
            if (auto waited = co_await writable.wait(seen, token); !waited) co_return waited.error();
        }
    }

    // A value is taken only by this loop, after its wait has ended: a wait that gave up
    // (deadline, token) leaves every value queued.
    Task<Result<std::optional<T>>> recv(const CancelToken* token,
                                        std::optional<std::chrono::steady_clock::time_point> deadline = {}) {
        for (;;) {
            std::uint64_t seen = readable.epoch();
            bool ended = false;
            if (auto value = try_pop(&ended)) co_return std::move(value);
            if (ended) co_return std::optional<T>();
            auto waited = co_await readable.wait(seen, token, deadline);
            if (!waited) co_return waited.error();
        }
    }
};

}  // namespace detail

template <typename T>
class Receiver;
template <typename T>
class WeakSender;

// The sending side. Copies are further producers; the channel closes when the last one goes
// away or `close()` is called. Receivers still get every queued value after that. As with any
// Asio object, a Sender or Receiver must outlive the operations awaited on it.
template <typename T>
class Sender {
public:
    Sender(const Sender& other) : state_(other.state_) { add(); }
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { drop(); }

    // Waits for room; fails with "channel closed" once the channel is closed (the value is
    // dropped), or with cancelled_error() when cancelled.
    Task<Result<void>> send(T value) { return state_->send(std::move(value), nullptr); }
    Task<Result<void>> send(T value, CancelToken token) {
        co_return co_await state_->send(std::move(value), &token);
    }

    // Never waits; usable from any thread, async or not.
    TrySend try_send(T value) { return state_->try_push(value); }

    void close() { state_->close(); }
    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->closed;
    }

    // A sending end that does not keep the channel open.
    WeakSender<T> downgrade() const { return WeakSender<T>(state_); }

private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> make_unbounded_channel();
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    void add() {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    void drop() {
        if (!state_) return;
        bool last;
        {
            std::lock_guard lock(state_->mutex);
            last = --state_->senders == 0;
        }
        if (last) state_->close();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// The receiving side. Copies are further consumers sharing one queue; when the last one goes
// away the channel closes and queued values are dropped.
template <typename T>
class Receiver {
public:
    Receiver(const Receiver& other) : state_(other.state_) { add(); }
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Receiver() { drop(); }

    // The next value, or nullopt once the channel is closed and drained. Throws `Cancelled`
    // when the task is cancelled through its slot or the runtime shuts down.
    Task<std::optional<T>> recv() {
        auto got = co_await state_->recv(nullptr);
        if (!got) throw Cancelled();
        co_return std::move(*got);
    }
    // As above; cancellation gives cancelled_error().
    Task<Result<std::optional<T>>> recv(CancelToken token) { co_return co_await state_->recv(&token); }

    // As above, giving up with timed_out_error() once `deadline` passes. Unlike racing `recv`
    // against a timer, a value that arrives as the deadline passes is either returned or left
    // queued, never lost.
    Task<Result<std::optional<T>>> recv_until(Clock::time_point deadline) {
        return state_->recv(nullptr, deadline);
    }
    Task<Result<std::optional<T>>> recv_until(Clock::time_point deadline, CancelToken token) {
        co_return co_await state_->recv(&token, deadline);
    }
    Task<Result<std::optional<T>>> recv_for(Clock::duration timeout) { return recv_until(Clock::now() + timeout); }
    Task<Result<std::optional<T>>> recv_for(Clock::duration timeout, CancelToken token) {
        return recv_until(Clock::now() + timeout, std::move(token));
    }

    // A queued value if there is one; never waits.
    std::optional<T> try_recv() {
        bool ended = false;
        return state_->try_pop(&ended);
    }
    // As above; `ended` is set when there is none because the channel is closed and drained.
    std::optional<T> try_recv(bool& ended) {
        ended = false;
        return state_->try_pop(&ended);
    }

    // Rings `bell` whenever a value is queued or the channel closes (now too, when one is
    // already queued or it is closed), so that one task can wait on several channels at once.
    void attach_doorbell(Doorbell bell) {
        bool ready;
        {
            std::lock_guard lock(state_->mutex);
            state_->bell = bell;
            ready = state_->closed || !state_->queue.empty();
        }
        if (ready) bell.ring();
    }

    void close() { state_->close(); }

private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> make_unbounded_channel();
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    void add() {
        std::lock_guard lock(state_->mutex);
        ++state_->receivers;
    }
    void drop() {
        if (!state_) return;
        std::deque<T> dropped;
        bool last;
        {
            std::lock_guard lock(state_->mutex);
            last = --state_->receivers == 0;
            if (last) dropped.swap(state_->queue);
        }
        if (last) state_->close();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// A sending end that is not counted among the senders: it sends while the channel is open, and
// the channel still closes when the last Sender goes away, after which its sends are refused.
// For holders that must not keep a consumer waiting forever, such as a record that outlives
// the producers it stands for.
template <typename T>
class WeakSender {
public:
    WeakSender() = default;

    // Never waits; `closed` for an empty one.
    TrySend try_send(T value) { return state_ ? state_->try_push(value) : TrySend::closed; }
    bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->closed;
    }

private:
    friend class Sender<T>;
    explicit WeakSender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel holding at most `capacity` (at least 1) values; `send` waits while it is full.
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
    assert(capacity > 0);
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

// A channel without a bound; `send` and `try_send` never wait.
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_unbounded_channel() {
    auto state =
        std::make_shared<detail::ChannelState<T>>(std::numeric_limits<std::size_t>::max());
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace quorvel::async
