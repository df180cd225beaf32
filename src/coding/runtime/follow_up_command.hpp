// The follow-up command, the follow-up's bond to the turns the person starts, and its launch when
// its turn ends.
#pragma once

#include <cstdint>

#include "base/async/task.hpp"
#include "coding/runtime/runtime_command.hpp"
#include "coding/runtime/turn_totals.hpp"

namespace quorvel::coding::runtime {

struct RuntimeState;

async::Task<void> answer_follow_up(RuntimeState& state, command::FollowUp& request);

// Before every pass of the main loop: a follow-up of another generation or session, or one left in
// a runtime whose agent is not ready or that stopped, is dropped without a notice.
void drop_stale_follow_up(RuntimeState& state);

// The person's input was delivered: a new turn takes an unattached follow-up; input into the turn a
// follow-up belongs to withdraws it.
void follow_up_on_person_input(RuntimeState& state, bool new_turn);

// At the end of turn `turn` (before it is published): runs, hands over or skips the follow-up that
// belongs to it. True when the turn goes on with the follow-up's prompt (its totals are kept for
// it); `end_code` becomes 6 when that prompt could not be delivered. `requests_were_open`: a question
// or approval was still open when the turn ended (the turn end has closed it since).
async::Task<bool> launch_follow_up(RuntimeState& state, std::uint64_t turn, std::uint8_t& end_code,
                                   const TurnTotals& totals, bool requests_were_open);

}  // namespace quorvel::coding::runtime
