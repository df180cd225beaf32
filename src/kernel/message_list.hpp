// Pure operations on whole conversations: protected head, tool pairing, image folding, compaction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/message.hpp"

namespace quorvel::kernel::message {

inline constexpr std::string_view kInterruptedBeforeExecution = "(interrupted before execution)";
inline constexpr std::string_view kCancelledAnswer = "(cancelled)";
inline constexpr std::string_view kImageFoldNote = "[较早的图片已折叠以适应请求大小上限]";

// Leading messages that must survive any compaction: through the first real user message.
std::size_t protected_head_len(const std::vector<Message>& messages);

// Appends an answer with `text` for every tool call that no message answers.
void close_dangling_tool_calls(std::vector<Message>& messages,
                               std::string_view text = kInterruptedBeforeExecution);

// Keeps each tool result only right after the assistant message that called it, once per id,
// and answers unanswered calls there with "(cancelled)".
void repair_tool_pairing(std::vector<Message>& messages);
// The same, keeping `tags` (one per message) beside the messages they belong to; an answer made
// up for a call without one takes the tag of the message that made the call.
void repair_tool_pairing(std::vector<Message>& messages, std::vector<std::uint64_t>& tags);

struct FoldedImage {
    bool removed = false;
    std::size_t data_len = 0;
};
// Removes the first image of the earliest message that has one and notes it in its text.
FoldedImage fold_oldest_image(std::vector<Message>& messages);

SessionSnapshot history_from_messages(std::vector<Message> messages);

// Byte size of texts, reasoning and tool-call fields: a cheap proxy for tokens.
std::uint64_t conversation_size(const std::vector<Message>& messages);

// Messages that compaction never removes or rewrites.
bool is_retained_user_context(const Message& message);

// What a compactor decided: texts that replace whole message texts, a summary standing for the
// messages keep_until .. remove_until (end exclusive; 0 .. 0 when none), and a notice for the
// person when a cheaper fallback ran instead of what was asked.
struct CompactionPlan {
    std::optional<std::string> summary;
    std::vector<std::pair<std::uint64_t, std::string>> replacements;
    std::uint64_t keep_until = 0;
    std::uint64_t remove_until = 0;
    std::optional<std::string> tail_note;
    std::optional<std::string> notice;

    // No replacement, no summary, no notice and the range 0 .. 0.
    bool empty() const {
        return !summary && replacements.empty() && keep_until == 0 && remove_until == 0 && !tail_note && !notice;
    }
    bool operator==(const CompactionPlan&) const = default;
};

struct CompactionOutcome {
    std::optional<std::vector<Message>> messages;  // only when the conversation shrank
    std::uint64_t cache_epoch = 0;
    std::uint64_t previous_epoch = 0;
    std::uint64_t removed = 0;
    std::uint64_t size_before = 0;
    std::uint64_t size_after = 0;
    bool compacted = false;
};

// The conversation as compaction sees and changes it.
struct Conversation {
    std::vector<Message> messages;
    std::uint64_t cache_epoch = 0;
    // Statistics of the last compaction committed into it.
    std::uint64_t previous_epoch = 0;
    std::uint64_t removed = 0;
    std::uint64_t size_before = 0;
    std::uint64_t size_after = 0;
    bool compacted = false;
};

// `floor`: the first index the caller allows to change.
CompactionOutcome apply_compaction(const std::vector<Message>& messages, std::uint64_t cache_epoch,
                                   const CompactionPlan& plan, std::uint64_t floor);

void commit_compaction(Conversation& conversation, CompactionOutcome outcome);

}  // namespace quorvel::kernel::message
