// Previewing a compaction over a copy of the session log.
#include "harness/plugins/compaction_preview.hpp"

namespace quorvel::harness {

// Appends a compaction's records to its own copy of the log, with the rewrites ahead of the
// summary record.
std::vector<LogRecord> log_with_compaction(std::vector<LogRecord> entries, const CompactionFacts& facts) {
    // An empty log numbers from 1; after a last entry of 12, the two records get 13 and 14.
    std::uint64_t seq = entries.empty() ? 0 : entries.back().seq;
    if (!facts.rewrites.empty()) {
        kernel::session::ev::MessagesRewritten rewritten;
        rewritten.texts = facts.rewrites;
        entries.push_back(LogRecord{std::move(rewritten), ++seq, 0});
    }
    if (facts.through != 0) {
        kernel::session::ev::Compacted compacted;
        compacted.through = facts.through;
        compacted.summary = facts.summary;
        compacted.from = facts.from;
        entries.push_back(LogRecord{std::move(compacted), ++seq, 0});
    }
    return entries;
}

}  // namespace quorvel::harness
