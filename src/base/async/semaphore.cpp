// Semaphore: a fair queue whose admission counts permits.
#include "base/async/semaphore.hpp"

#include <string>

#include "base/async/detail/fair_queue.hpp"

namespace quorvel::async {

namespace detail {

// Implements a counting semaphore by giving FairQueue a policy that tracks free permits. Acquiring
// waits in the queue, then stores the granted count in a Held object owned by the Permit, whose
// destruction returns exactly that many.
struct PermitPolicy {
    using Need = std::size_t;
    std::size_t free = 0;

    bool admits(std::size_t n) const { return n <= free; }
    // Relies on admits(n) having held, or the unsigned count would wrap. With 3 free, taking 2
    // leaves 1, and another request for 2 is not admitted until a give.
    void take(std::size_t n) { free -= n; }
    void give(std::size_t n) { free += n; }
};

}  // namespace detail

struct Semaphore::State {
    explicit State(std::size_t permits) : capacity(permits), queue(detail::PermitPolicy{permits}) {}
    // Stays at the initial total while the policy's free count moves, so acquire can test against
    // it without asking the queue.
    std::size_t capacity;
    detail::FairQueue<detail::PermitPolicy> queue;
};

struct Semaphore::Permit::Held {
    std::shared_ptr<Semaphore::State> state;
    std::size_t count = 0;
    ~Held() { state->queue.release(count); }
};

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
    held_ = std::move(other.held_);
    return *this;
}

Semaphore::Permit::~Permit() = default;

// Drops the Permit's only reference, so ~Held runs at once; on an empty Permit this does nothing.
void Semaphore::Permit::release() { held_.reset(); }

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<State>(permits)) {}

Task<Result<Semaphore::Permit>> Semaphore::acquire(std::size_t count, const CancelToken* token) {
    std::shared_ptr<State> state = state_;
    // Such a request could never be admitted, and would hold every later one back for good.
    if (count > state->capacity)
        co_return Error(ErrorKind::invalid_input, "asked for " + std::to_string(count) + " permits of a semaphore of " +
                                                      std::to_string(state->capacity));
    Result<void> got = co_await state->queue.acquire(count, token);
    if (!got) co_return got.error();
    auto held = std::make_shared<Permit::Held>();
    held->state = std::move(state);
    // Must equal the amount acquired, because ~Held gives back this number.
    held->count = count;
    co_return Permit(std::move(held));
}

std::size_t Semaphore::available() const {
    return state_->queue.inspect([](const detail::PermitPolicy& p, std::size_t) { return p.free; });
}
std::size_t Semaphore::waiting() const {
    return state_->queue.inspect([](const detail::PermitPolicy&, std::size_t n) { return n; });
}

}  // namespace quorvel::async
