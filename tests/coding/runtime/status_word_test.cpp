// The status word's layout and phase codes.
#include "coding/runtime/status_word.hpp"

#include <gtest/gtest.h>

namespace quorvel::coding::runtime {
namespace {

// The tests pack a generation and a phase into one 64-bit word and read them back, with the
// phase's code in the low three bits and the generation above them. The codes do not follow the
// order of the enum: value 4 is stored as 7, and values 5 to 7 as 4 to 6. A second test sorts the
// phases into busy, final and neither.
TEST(StatusWord, EveryPhaseRoundTripsUnderItsStoredCode) {
    const std::uint8_t stored[8] = {0, 1, 2, 3, 7, 4, 5, 6};
    for (std::uint8_t p = 0; p < 8; ++p) {
        const auto phase = static_cast<RuntimePhase>(p);
        // 2^61 - 1 is the largest generation that fits beside the three phase bits.
        for (std::uint64_t generation :
             {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{5}, (std::uint64_t{1} << 61) - 1}) {
            const std::uint64_t word = encode_status(generation, phase);
            EXPECT_EQ(word & 7U, stored[p]) << int(p);
            EXPECT_EQ(word >> 3, generation);
            EXPECT_EQ(decode_status(word), (RuntimeStatus{generation, phase}));
        }
    }
    // 5 * 8 + 7 = 47: the generation moved up by three bits, plus the stored code 7.
    EXPECT_EQ(encode_status(5, RuntimePhase::ProviderUnavailable), 47U);
}

TEST(StatusWord, FinalStopCodeReadsAsStoppedNotBusy) {
    // A runtime that stopped for good publishes code 6 for its last epoch.
    const RuntimeStatus status = decode_status(9 * 8 + 6);
    EXPECT_EQ(status.generation, 9U);
    EXPECT_EQ(status.phase, RuntimePhase::Stopped);
    EXPECT_TRUE(phase_is_final(status.phase));
    EXPECT_FALSE(phase_is_busy(status.phase));

    // Stopping still counts as busy, whereas Stopped is final.
    for (RuntimePhase busy : {RuntimePhase::Switching, RuntimePhase::Releasing, RuntimePhase::Stopping})
        EXPECT_TRUE(phase_is_busy(busy));
    for (RuntimePhase free : {RuntimePhase::Idle, RuntimePhase::Running, RuntimePhase::AwaitingAnswer,
                              RuntimePhase::ProviderUnavailable})
        EXPECT_FALSE(phase_is_busy(free) || phase_is_final(free));
}

}  // namespace
}  // namespace quorvel::coding::runtime
