// The end code a turn is recorded and published with, from the engine's reason for ending it.
#pragma once

#include <cstdint>

#include "kernel/stop_reason.hpp"

namespace quorvel::coding::runtime {

// The turn-end code byte of a runtime with no turn end recorded.
inline constexpr std::uint8_t kNoTurnEndCode = 0xFF;

// A policy stop and the runaway fuse read as running out of rounds, a broken invariant as a
// provider error; every other reason is kept.
kernel::StopReason recorded_end_reason(kernel::StopReason engine_reason);

// The end code byte of a reason, as turn ends publish it.
constexpr std::uint8_t end_code_of(kernel::StopReason reason) { return static_cast<std::uint8_t>(reason); }

inline std::uint8_t recorded_end_code(kernel::StopReason engine_reason) {
    return static_cast<std::uint8_t>(recorded_end_reason(engine_reason));
}

}  // namespace quorvel::coding::runtime
