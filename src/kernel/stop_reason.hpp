// Why a turn ended: one byte, written by name into the turn_end event.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvel::kernel {

enum class StopReason : std::uint8_t {
    Stopped = 0,
    MaxRounds = 1,
    MaxContinuations = 2,
    RepeatLoop = 3,
    ToolLoopDetected = 4,
    ProviderError = 5,
    InternalError = 6,
    Timeout = 7,
    Cancelled = 8,
    PromptRejected = 9,
    PolicyDenied = 10,
    RateLimited = 11,
    StoppedByPolicy = 12,
    RunawayFuse = 13,
    InvariantViolated = 14,
};

std::string_view stop_reason_name(StopReason reason);
std::optional<StopReason> stop_reason_from_name(std::string_view name);

}  // namespace quorvel::kernel
