// The [goal] section: recovery of a /goal run after a transient model outage.
#pragma once

#include <cstdint>
#include <optional>

namespace quorvel::config {

struct GoalLongWaitConfig {
    std::uint32_t max_attempts = 32;
    std::uint64_t max_elapsed_secs = 28800;
    std::uint64_t interval_secs = 900;

    bool operator==(const GoalLongWaitConfig&) const = default;
};

struct GoalRecoveryConfig {
    std::optional<GoalLongWaitConfig> long_wait;  // unset: no long stage
    std::uint32_t max_attempts = 12;              // 0 turns both stages off
    std::uint64_t max_elapsed_secs = 1800;
    std::uint64_t base_delay_secs = 30;
    std::uint64_t max_delay_secs = 300;
    std::uint32_t evaluator_max_attempts = 3;
    std::uint64_t evaluator_timeout_secs = 600;

    bool operator==(const GoalRecoveryConfig&) const = default;
};

struct GoalConfig {
    GoalRecoveryConfig recovery;

    bool operator==(const GoalConfig&) const = default;
};

}  // namespace quorvel::config
