// The shared recovery allowance.
#include "kernel/recovery_budget.hpp"

#include "base/guarded.hpp"

namespace quorvel::kernel {

// Keeps one snapshot of the attempts and waiting time used behind a lock, with a shared pointer
// letting copies of the handle reach the same state. A draw tests the limits and updates the
// snapshot under a single lock, so two threads cannot both take the last attempt. A refused draw
// changes nothing and returns the limit that ran out with the figures at that moment.
struct RecoveryBudget::State {
    explicit State(RecoveryBudgetSnapshot initial)
        : budget("request recovery budget poisoned", initial) {}
    Guarded<RecoveryBudgetSnapshot> budget;
};

std::string RecoveryExhausted::to_string() const {
    auto ms = [](std::chrono::nanoseconds d) {
        return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };
    return std::string("request recovery budget exhausted (") +
           (dimension == RecoveryDimension::Attempts ? "Attempts" : "Waiting") + "; attempts " +
           std::to_string(snapshot.attempts) + "/" + std::to_string(snapshot.max_attempts) +
           ", reserved wait " + ms(snapshot.reserved_wait) + "ms/" + ms(snapshot.max_wait) + "ms)";
}

RecoveryBudget::RecoveryBudget(std::chrono::nanoseconds max_wait, std::uint32_t max_attempts)
    : state_(std::make_shared<State>(
          RecoveryBudgetSnapshot{std::chrono::nanoseconds{0}, max_wait, 0, max_attempts})) {}

RecoveryBudgetSnapshot RecoveryBudget::snapshot() const { return *state_->budget.lock(); }

RecoveryDraw RecoveryBudget::take() const {
    auto b = state_->budget.lock();
    if (b->attempts >= b->max_attempts) return RecoveryExhausted{RecoveryDimension::Attempts, *b};
    b->attempts += 1;
    return *b;
}

RecoveryDraw RecoveryBudget::reserve_wait(std::chrono::nanoseconds wait) const {
    auto b = state_->budget.lock();
    // Needs an attempt left but does not use it up; only take() counts one.
    if (b->attempts >= b->max_attempts) return RecoveryExhausted{RecoveryDimension::Attempts, *b};
    // Comparing with the remainder avoids adding first and overflowing. With 300 s allowed and 290
    // s reserved, 10 s fits exactly and 11 s is refused.
    auto remaining = b->max_wait > b->reserved_wait ? b->max_wait - b->reserved_wait
                                                    : std::chrono::nanoseconds{0};
    if (wait < std::chrono::nanoseconds{0} || remaining < wait) {
        return RecoveryExhausted{RecoveryDimension::Waiting, *b};
    }
    b->reserved_wait += wait;
    return *b;
}

}  // namespace quorvel::kernel
