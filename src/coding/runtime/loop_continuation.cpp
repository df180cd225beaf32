// The loop's decisions between rounds.
#include "coding/runtime/loop_continuation.hpp"

#include <limits>
#include <utility>

#include "kernel/stop_reason.hpp"

namespace quorvel::coding::runtime::loop_continuation {

// Decides how a loop goes on without touching the runtime state. The end of a round becomes either
// the next round or a closing status; when the timer fires, the round count is checked and the
// input for the engine is built.
std::string scheduled_status(const WakeupRequest& request) {
    return "scheduled in " + std::to_string(request.delay_seconds) + "s: " + request.reason;
}

std::variant<NextRound, LoopEnds> decide_round_end(RoundEnd round) {
    if (round.end_reason != static_cast<std::uint8_t>(kernel::StopReason::Stopped))
        return LoopEnds{"ended: " +
                        std::string(kernel::stop_reason_name(static_cast<kernel::StopReason>(round.end_reason)))};
    if (round.cadence_secs)
        return NextRound{std::string(round.loop_prompt), std::string(kCadenceReason), *round.cadence_secs};
    if (!round.scheduled) return LoopEnds{std::string(kCompleted)};
    return NextRound{std::move(round.scheduled->prompt), std::move(round.scheduled->reason),
                     round.scheduled->delay_seconds};
}

// With a limit of 3 the bound is 2, so counts 0, 1 and 2 pass and 3 is refused.
bool round_allowed(std::uint32_t rounds_done, std::uint32_t round_limit) {
    // 0 - 1 wraps to the largest count: no limit.
    return rounds_done <= static_cast<std::uint32_t>(round_limit - 1U);
}

EngineCommand next_round_input(std::string prompt, std::vector<std::string>& notes) {
    if (notes.empty()) return harness::frontend::Prompt{std::move(prompt), {}};
    std::string joined;
    for (std::string& note : notes) {
        // Tests the text so far, not the position: the notes "" and "a" give just "a", with no
        // blank line in front.
        if (!joined.empty()) joined += "\n\n";
        joined += note;
    }
    notes.clear();
    return harness::frontend::PromptWithOrigin{std::move(prompt), {}, std::move(joined)};
}

}  // namespace quorvel::coding::runtime::loop_continuation
