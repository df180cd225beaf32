// The next-prompt suggestion a runtime starts when a turn ends normally; its answer comes back on
// the runtime's suggestion feed, where it is published only while it is still current.
#pragma once

#include <cstdint>
#include <vector>

#include "coding/next_prompt_suggestion/suggest_next_prompt.hpp"
#include "coding/runtime/select_outputs.hpp"
#include "kernel/message.hpp"

namespace quorvel::coding::runtime {

struct RuntimeState;

// With end code 0, runtime parts whose suggestion switch is on, a bound session and work from
// the parts' source: ends the previous suggestion task and starts one for `conversation`, ticketed
// with the runtime generation, the conversation revision and `turn`. Nothing otherwise.
void start_prompt_suggestion(RuntimeState& state, std::uint8_t end_code, std::uint64_t turn,
                             const std::vector<kernel::Message>& conversation);

// Ends the running suggestion task, if any; it sends nothing afterwards.
void abort_prompt_suggestion(RuntimeState& state);

// The suggestion as the runtime's wait takes it: the ticket is (generation, revision, turn).
SuggestionResult suggestion_result(next_prompt_suggestion::PromptSuggestion suggestion);

}  // namespace quorvel::coding::runtime
