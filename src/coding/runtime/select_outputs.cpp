// Keyed progress records and suggestions: admitted or dropped silently.
#include "coding/runtime/select_outputs.hpp"

#include "coding/runtime/runtime_state.hpp"

namespace quorvel::coding::runtime {

// Filters two kinds of late output before they are emitted. Progress records pass through a
// per-name sequence filter kept in the runtime state, while suggestions are compared with the
// state's current generation, conversation revision and turn. Both take functions return without a
// trace when a record is stale.
bool ProgressSequences::admit(const KeyedProgressRecord& record, std::uint64_t current_epoch) {
    if (record.epoch != current_epoch) return false;
    // The first record of a name passes with whatever sequence it has, even 0. An existing entry
    // is left untouched, so `at` still holds the old highest: after 5, another 5 or a 4 is dropped
    // and 7 is stored.
    auto [at, inserted] = highest_.try_emplace({record.epoch, record.name}, record.sequence);
    if (inserted) return true;
    if (record.sequence <= at->second) return false;
    at->second = record.sequence;
    return true;
}

SelectFeeds SelectFeeds::make() {
    auto [progress_sender, progress] = async::make_unbounded_channel<KeyedProgressRecord>();
    auto [suggestion_sender, suggestions] = async::make_unbounded_channel<SuggestionResult>();
    return SelectFeeds{std::move(progress_sender), std::move(progress), std::move(suggestion_sender),
                       std::move(suggestions)};
}

// The runtime parts have no event session of their own yet: their records follow the generation.
std::uint64_t event_session_epoch(const RuntimeState& state) { return state.generation; }

void take_progress_record(RuntimeState& state, KeyedProgressRecord record) {
    if (!state.progress_sequences.admit(record, event_session_epoch(state))) return;
    emit(state, live::ProgressRecord{KeyedProgressEntry{ProgressKey(std::move(record.name)), nullptr}, record.key});
}

void take_suggestion(RuntimeState& state, SuggestionResult result) {
    // An active turn drops the suggestion even when generation and revision still match.
    if (result.generation != state.generation || result.revision != state.conversation_revision ||
        state.active_turn) {
        return;
    }
    emit(state, live::PromptSuggestion{std::move(result.text), std::move(result.items), result.generation,
                                       result.request});
}

}  // namespace quorvel::coding::runtime
