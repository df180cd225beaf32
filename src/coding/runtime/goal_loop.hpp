// The goal and the loop as the runtime's handlers reach them, and the turn end they hold back.
// Neither subsystem runs in this runtime yet: both are absent unless something puts them in place
// (tests do, with fakes).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "coding/runtime/live_event.hpp"
#include "coding/runtime/turn_totals.hpp"
#include "kernel/message.hpp"

namespace quorvel::coding::runtime {

struct GoalProgress;

// The one live goal.
class RuntimeGoal {
public:
    virtual ~RuntimeGoal() = default;
    virtual bool active() const = 0;
    // Another round starts without an evaluation: the round counter goes up by one (saturating),
    // pending evaluation and recovery are reset, the evaluation-ready and re-evaluate-only flags
    // cleared.
    virtual void begin_round() = 0;
    virtual std::shared_ptr<const GoalProgress> progress_snapshot() const = 0;
    // Cancels the goal's work and ends it as failed with `reason`; answers its final snapshot.
    virtual std::shared_ptr<const GoalProgress> end_failed(const std::string& reason) = 0;
};

// The end of the last turn, kept while a goal or a loop decides what comes next.
struct HeldTurn {
    std::shared_ptr<const std::vector<kernel::Message>> messages;
    std::uint8_t end_reason = 0;
    TurnTotals totals;
};

}  // namespace quorvel::coding::runtime
