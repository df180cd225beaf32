// The shared allowance of automatic recoveries and waiting time that makes recovery always end.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

namespace quorvel::kernel {

struct RecoveryBudgetSnapshot {
    std::chrono::nanoseconds reserved_wait{0};
    std::chrono::nanoseconds max_wait{0};
    std::uint32_t attempts = 0;
    std::uint32_t max_attempts = 0;

    bool operator==(const RecoveryBudgetSnapshot&) const = default;
};

enum class RecoveryDimension : std::uint8_t { Attempts, Waiting };

struct RecoveryExhausted {
    RecoveryDimension dimension = RecoveryDimension::Attempts;
    RecoveryBudgetSnapshot snapshot;

    // "request recovery budget exhausted (Attempts; attempts 1/1, reserved wait 0ms/300000ms)"
    std::string to_string() const;
    bool operator==(const RecoveryExhausted&) const = default;
};

// The snapshot after a successful draw, or what ran out.
using RecoveryDraw = std::variant<RecoveryBudgetSnapshot, RecoveryExhausted>;

// A shared handle: copies draw from the same allowance.
class RecoveryBudget {
public:
    RecoveryBudget(std::chrono::nanoseconds max_wait, std::uint32_t max_attempts);

    RecoveryBudgetSnapshot snapshot() const;
    // Takes one recovery attempt.
    RecoveryDraw take() const;
    // Reserves waiting time; needs an attempt left as well as the time.
    RecoveryDraw reserve_wait(std::chrono::nanoseconds wait) const;

    bool operator==(const RecoveryBudget& other) const { return state_ == other.state_; }

private:
    struct State;
    std::shared_ptr<State> state_;
};

inline RecoveryDraw reasoning_budget_take(const RecoveryBudget& budget) { return budget.take(); }

}  // namespace quorvel::kernel
