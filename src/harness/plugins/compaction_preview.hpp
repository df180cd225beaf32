// The size of a message list and the session log as it would read once a compaction is applied.
#pragma once

#include <cstdint>
#include <vector>

#include "harness/session.hpp"
#include "kernel/message_list.hpp"

namespace quorvel::harness {

// UTF-8 bytes of texts, tool call ids, reasoning texts and each tool call's id, name and
// arguments; images, reasoning blocks and metadata do not count.
inline std::uint64_t estimate_message_bytes(const std::vector<kernel::Message>& messages) {
    return kernel::message::conversation_size(messages);
}

// `entries` followed by the records committing `facts` would append (a `messages_rewritten`
// when it rewrites texts, a `compacted` when `through` is not 0), numbered on from the last
// entry with `at` 0. Nothing is written anywhere: the result only feeds assembly.
std::vector<LogRecord> log_with_compaction(std::vector<LogRecord> entries, const CompactionFacts& facts);

}  // namespace quorvel::harness
