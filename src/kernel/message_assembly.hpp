// Rebuilding the model-visible and the display conversation from a session log.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "kernel/message.hpp"
#include "kernel/session/event.hpp"

namespace quorvel::kernel::message {

using session::EventRecord;

// `display` leaves out the notes addressed to the model and keeps reply metadata.
std::vector<Message> assemble_provider_messages(const std::vector<EventRecord>& events, bool display);

inline std::vector<Message> assemble_from_log(const std::vector<EventRecord>& events) {
    return assemble_provider_messages(events, /*display=*/false);
}
inline std::vector<Message> assemble_for_display(const std::vector<EventRecord>& events) {
    return assemble_provider_messages(events, /*display=*/true);
}

// The model form of the log with, for each message, the seq of the record it came from: 0 for the
// compaction summary put first; a made-up answer to a call has the seq of the reply that called.
struct SourcedConversation {
    std::vector<Message> messages;
    std::vector<std::uint64_t> sources;
};
SourcedConversation assemble_with_sources(const std::vector<EventRecord>& events);

std::vector<std::uint64_t> undone_turns(const std::vector<EventRecord>& events);
// The newest turn at or below `current` that no `interrupted` event undid, 0 when none survives:
// what a record made between turns is filed under, since every replay leaves out an undone
// turn's records.
std::uint64_t newest_live_turn(const std::vector<EventRecord>& events, std::uint64_t current);
// The positions in `events` of the records that survive rewinds of the conversation and undone
// turns, in order: what events_without_undone_turns copies, for readers that need no copy.
std::vector<std::size_t> live_record_positions(const std::vector<EventRecord>& events);
std::vector<EventRecord> events_without_undone_turns(const std::vector<EventRecord>& events);
std::vector<Message> assemble_live_turns(const std::vector<EventRecord>& events);
// The turns that still hold content in the conversation: not rewound, not compacted away (unless
// retained), not undone. Memory notes and compaction summaries give no turn a place.
std::set<std::uint64_t> live_turn_ids(const std::vector<EventRecord>& events);
std::vector<std::uint64_t> turn_start_ids(const std::vector<EventRecord>& events, const std::set<std::uint64_t>& turns);

struct PinnedSpec {
    std::uint64_t number = 0;  // from 1, in pin order
    std::string text;
    bool operator==(const PinnedSpec&) const = default;
};
// A pinned message as its pins recorded it: its seq, its size in bytes and its SHA-256.
struct PinnedSource {
    std::uint64_t seq = 0;
    std::uint64_t bytes = 0;
    std::string sha256;
    bool operator==(const PinnedSource&) const = default;
};
// The pinned messages in ascending seq: a pin adds or replaces, an unpin removes; pins of undone
// turns and of rewound records count for nothing.
std::vector<PinnedSource> pinned_sources(const std::vector<EventRecord>& events);

// The pinned task specifications in pin order, or the first pin's failure as the error's message.
Result<std::vector<PinnedSpec>> verify_task_specs(const std::vector<EventRecord>& events);

std::string tool_result_digest(std::string_view tool, std::string_view result, bool success);

// A message's size in tokens, estimated from its bytes: a quarter of them, plus 1,600 per image
// and 4 for the message's framing.
std::uint32_t estimate_tokens(const Message& message);
std::uint64_t estimate_tokens(const std::vector<Message>& messages);

// Whether `event` changes what the records before it assemble to: a compaction, a rewind of the
// conversation, rewritten texts, stubbed tool results, an undone turn, a pin or a memory note.
bool reshapes_history(const session::SessionEvent& event);

// The model-visible conversation of a growing log, kept so that records appended after the last
// fold cost only their own work: `assemble_from_log` over every record folded, without the
// walks over the whole log that it makes.
class ConversationKeeper {
public:
    ConversationKeeper();
    ~ConversationKeeper();
    ConversationKeeper(const ConversationKeeper&) = delete;
    ConversationKeeper& operator=(const ConversationKeeper&) = delete;

    // Starts over from the whole log.
    void rebuild(const std::vector<EventRecord>& all);
    // Folds records that follow every record folded so far. False, folding nothing, when one of
    // them reshapes history: the caller rebuilds from the whole log instead.
    bool append(const std::vector<EventRecord>& records);

    // The conversation as folded so far; shared until the next fold changes it.
    std::shared_ptr<const std::vector<Message>> messages();
    // The seq of the last record folded; 0 before any.
    std::uint64_t through() const;
    // Whether the folded log pins task specifications.
    bool has_pins() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace quorvel::kernel::message
