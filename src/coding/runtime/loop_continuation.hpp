// What the runtime decides about a loop between its rounds: a scheduled wake-up, the end of a
// round, and whether a loop wake-up may start another round, with the input it sends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "coding/runtime/engine.hpp"
#include "coding/runtime/wakeup.hpp"

namespace quorvel::coding::runtime::loop_continuation {

inline constexpr std::string_view kCadenceReason = "on the cadence you set";
inline constexpr std::string_view kCompleted = "completed";
inline constexpr std::string_view kRoundLimit = "round limit";
inline constexpr std::string_view kDispatchFailed = "continuation dispatch failed";
inline constexpr std::string_view kDispatchFailedNotice = "loop stopped: continuation dispatch failed";

// The status a loop shows while a model-scheduled wake-up waits.
std::string scheduled_status(const WakeupRequest& request);

struct RoundEnd {
    std::uint8_t end_reason = 0;  // the turn's end code
    std::optional<std::uint32_t> cadence_secs;  // set for a fixed-cadence loop
    std::string_view loop_prompt;
    std::optional<WakeupRequest> scheduled;  // what the model asked for during the round
};
struct NextRound {
    std::string prompt;
    std::string reason;
    std::uint32_t delay_secs = 0;
};
struct LoopEnds {
    std::string status;
};
// A turn that did not end normally ends the loop; a fixed cadence always goes on (a scheduled
// wake-up is ignored); a model-paced loop goes on only when the model scheduled a wake-up.
std::variant<NextRound, LoopEnds> decide_round_end(RoundEnd round);

// Rounds done below the limit, or no limit (0).
bool round_allowed(std::uint32_t rounds_done, std::uint32_t round_limit);

// The next round's input: the prompt alone, or with every pending note joined by a blank line;
// `notes` is left empty.
EngineCommand next_round_input(std::string prompt, std::vector<std::string>& notes);

}  // namespace quorvel::coding::runtime::loop_continuation
