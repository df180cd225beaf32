// The runtime's time-outs, goal caps and tool-loop thresholds, added to its settings at start.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/env.hpp"
#include "coding/runtime/runtime_settings.hpp"

namespace quorvel::coding::telemetry {
class TelemetrySink;  // coding/telemetry/telemetry_sink.hpp
}
namespace quorvel::coding::subagent_tiers {
struct TierConfig;        // coding/subagent_tiers/subagent_tiers.hpp
class TierHolder;         // coding/subagent_tiers/tier_holder.hpp
class DelegateProvider;   // coding/subagent_tiers/delegate_provider.hpp
}

namespace quorvel::coding::runtime {

struct DelegationRecord;  // coding/runtime/delegation_services.hpp

inline constexpr std::uint64_t kDefaultStreamTimeoutSecs = 300;
inline constexpr std::uint64_t kMinFirstTokenTimeoutSecs = 600;
inline constexpr std::uint32_t kDefaultGoalMaxRounds = 300;
inline constexpr std::uint32_t kDefaultToolLoopStop = 5;
inline constexpr std::chrono::seconds kInteractionTimeout{300};
inline constexpr std::uint32_t kRuntimeFixedCount = 50;
inline constexpr float kRuntimeFixedRatio = 0.7F;

// Always warning < stop.
struct ToolLoopThresholds {
    std::uint32_t warning = 0;
    std::uint32_t stop = 0;

    bool operator==(const ToolLoopThresholds&) const = default;
};

struct RuntimeConfig {
    RuntimeSettings settings;
    std::chrono::seconds stream_idle_timeout{kDefaultStreamTimeoutSecs};
    std::chrono::seconds first_token_timeout{kMinFirstTokenTimeoutSecs};
    // None when the start allows bypass: nobody is waited for.
    std::optional<std::chrono::seconds> interaction_timeout = kInteractionTimeout;
    std::uint32_t goal_max_rounds = kDefaultGoalMaxRounds;
    std::uint64_t goal_max_duration_secs = 0;  // 0: no cap
    // QUORVEL_GOAL_MAX_ROUNDS holds a number: a new goal's round cap is not estimated.
    bool goal_rounds_pinned = false;
    // None: the tool-loop guard is off.
    std::optional<ToolLoopThresholds> tool_loop_thresholds;
    std::uint32_t fixed_count = kRuntimeFixedCount;
    float fixed_ratio = kRuntimeFixedRatio;

    // Services shared with delegated work (subagents, the review, the tiers); each optional.
    std::shared_ptr<telemetry::TelemetrySink> telemetry;  // none: nothing is recorded
    std::shared_ptr<const subagent_tiers::TierConfig> tier_config;
    std::shared_ptr<subagent_tiers::TierHolder> fast_tier;
    std::shared_ptr<subagent_tiers::TierHolder> capable_tier;
    // Builds any model a delegating tool names; none without a tier configuration.
    std::shared_ptr<const subagent_tiers::DelegateProvider> model_resolver;
    std::shared_ptr<DelegationRecord> delegation;
};

// QUORVEL_TOOL_LOOP_STOP_THRESHOLD and QUORVEL_TOOL_LOOP_WARNING_THRESHOLD as a pair.
std::optional<ToolLoopThresholds> tool_loop_thresholds_from_env(const EnvSnapshot& env);

RuntimeConfig resolve_runtime_limits(RuntimeSettings settings, const EnvSnapshot& env);

// Seconds past what milliseconds can count become the largest count rather than wrapping.
std::chrono::milliseconds saturated_millis(std::chrono::seconds secs);

}  // namespace quorvel::coding::runtime
