// Phase codes of the status word.
#include "coding/runtime/status_word.hpp"

#include <array>

namespace quorvel::coding::runtime {

namespace status_word_detail {
// Phase -> stored code, and stored code -> phase.
constexpr std::array<std::uint8_t, 8> kPhaseToCode = {0, 1, 2, 3, 7, 4, 5, 6};
// The exact inverse of kPhaseToCode, so both tables must change together: ProviderUnavailable (4)
// is stored as 7, and entry 7 here gives 4 back.
constexpr std::array<std::uint8_t, 8> kCodeToPhase = {0, 1, 2, 3, 5, 6, 7, 4};
}  // namespace status_word_detail

std::uint8_t phase_code(RuntimePhase phase) {
    // The mask keeps the index inside the eight entries.
    return status_word_detail::kPhaseToCode[static_cast<std::uint8_t>(phase) & 7U];
}

RuntimePhase phase_from_code(std::uint8_t code) {
    return static_cast<RuntimePhase>(status_word_detail::kCodeToPhase[code & 7U]);
}

std::uint64_t encode_status(std::uint64_t generation, RuntimePhase phase) {
    // Generation 5 with Stopped (code 6) gives 5 × 8 + 6 = 46.
    return (generation << 3) | phase_code(phase);
}

RuntimeStatus decode_status(std::uint64_t word) {
    // 46 splits back into 46 >> 3 = 5 and code 6, which is Stopped.
    return {word >> 3, phase_from_code(static_cast<std::uint8_t>(word & 7U))};
}

bool phase_is_busy(RuntimePhase phase) {
    switch (phase) {
        case RuntimePhase::Switching:
        case RuntimePhase::Releasing:
        case RuntimePhase::Stopping: return true;
        default: return false;
    }
}

bool phase_is_final(RuntimePhase phase) { return phase == RuntimePhase::Stopped; }

}  // namespace quorvel::coding::runtime
