// RwLock: a fair queue whose admission lets readers share and a writer be alone.
#include "base/async/rw_lock.hpp"

#include "base/async/detail/fair_queue.hpp"

namespace quorvel::async {

namespace detail {

// Implements the read-write lock by giving FairQueue a policy that says who may enter, while the
// queue handles the waiting. A successful acquire is wrapped in a Held object owned by the Guard,
// and destroying Held hands the same kind of hold back to the queue.
struct RwPolicy {
    using Need = bool;  // exclusive
    std::size_t readers = 0;
    bool writer = false;

    bool admits(bool exclusive) const { return exclusive ? readers == 0 && !writer : !writer; }
    void take(bool exclusive) {
        if (exclusive) writer = true;
        else ++readers;
    }
    // Must mirror an earlier take with the same flag; an unmatched shared give at zero readers
    // would wrap the unsigned count.
    void give(bool exclusive) {
        if (exclusive) writer = false;
        else --readers;
    }
};

}  // namespace detail

struct RwLock::State {
    detail::FairQueue<detail::RwPolicy> queue{detail::RwPolicy{}};
};

// Owns a share of the state, so a Guard may outlive its RwLock and still release into a live
// queue.
struct RwLock::Guard::Held {
    std::shared_ptr<RwLock::State> state;
    bool exclusive = false;
    ~Held() { state->queue.release(exclusive); }
};

RwLock::Guard& RwLock::Guard::operator=(Guard&& other) noexcept {
    held_ = std::move(other.held_);
    return *this;
}

RwLock::Guard::~Guard() = default;

void RwLock::Guard::unlock() { held_.reset(); }

RwLock::RwLock() : state_(std::make_shared<State>()) {}

Task<Result<RwLock::Guard>> RwLock::acquire(bool exclusive, const CancelToken* token) {
    // This local copy keeps the queue alive across the wait even if the RwLock is destroyed
    // meanwhile.
    std::shared_ptr<State> state = state_;
    Result<void> got = co_await state->queue.acquire(exclusive, token);
    if (!got) co_return got.error();
    // Created only after the grant, since ~Held always releases.
    auto held = std::make_shared<Guard::Held>();
    held->state = std::move(state);
    held->exclusive = exclusive;
    co_return Guard(std::move(held));
}

Task<Result<RwLock::Guard>> RwLock::lock_shared(const CancelToken* token) { return acquire(false, token); }
Task<Result<RwLock::Guard>> RwLock::lock(const CancelToken* token) { return acquire(true, token); }

std::size_t RwLock::readers() const {
    return state_->queue.inspect([](const detail::RwPolicy& p, std::size_t) { return p.readers; });
}
bool RwLock::locked_exclusive() const {
    return state_->queue.inspect([](const detail::RwPolicy& p, std::size_t) { return p.writer; });
}
std::size_t RwLock::waiting() const {
    return state_->queue.inspect([](const detail::RwPolicy&, std::size_t n) { return n; });
}

}  // namespace quorvel::async
