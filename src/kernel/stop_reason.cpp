// Names of the turn stop reasons.
#include "kernel/stop_reason.hpp"

#include <array>

namespace quorvel::kernel {

namespace {

// Maps turn stop reasons to names and back through one table indexed by enum value, so its order
// must match StopReason.
constexpr std::array<std::string_view, 15> kNames{
    "Stopped",       "MaxRounds",      "MaxContinuations", "RepeatLoop",      "ToolLoopDetected",
    "ProviderError", "InternalError",  "Timeout",          "Cancelled",       "PromptRejected",
    "PolicyDenied",  "RateLimited",    "StoppedByPolicy",  "RunawayFuse",     "InvariantViolated",
};

}  // namespace

std::string_view stop_reason_name(StopReason reason) {
    auto i = static_cast<std::size_t>(reason);
    // A value past the table, such as 15, is named InternalError, which reads back as 6, not 15.
    return i < kNames.size() ? kNames[i] : "InternalError";
}

std::optional<StopReason> stop_reason_from_name(std::string_view name) {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        if (kNames[i] == name) return static_cast<StopReason>(i);
    }
    return std::nullopt;
}

}  // namespace quorvel::kernel
