// The substitutions applied to the engine's turn-end reason before it is recorded.
#include "coding/runtime/turn_end_code.hpp"

namespace quorvel::coding::runtime {

kernel::StopReason recorded_end_reason(kernel::StopReason engine_reason) {
    switch (engine_reason) {
        case kernel::StopReason::StoppedByPolicy:
        case kernel::StopReason::RunawayFuse:
            return kernel::StopReason::MaxRounds;
        case kernel::StopReason::InvariantViolated:
            return kernel::StopReason::ProviderError;
        default:
            return engine_reason;
    }
}

}  // namespace quorvel::coding::runtime
