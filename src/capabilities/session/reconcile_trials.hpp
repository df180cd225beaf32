// Which turn starts a reconcile trial can match, read off the log once so that most trials are
// skipped before the whole conversation is assembled for them.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "kernel/message.hpp"
#include "kernel/session/event.hpp"

namespace quorvel::capabilities::session {

// What a conversation holds that a trial must match: its prompts (non-synthetic user messages)
// and all its user messages (prompts, notes injected as user messages, interruption markers).
struct UserCounts {
    std::size_t prompts = 0;
    std::size_t user_messages = 0;
};
UserCounts count_user_messages(const std::vector<kernel::Message>& messages);

// A trial is the log followed by a conversation rewind to a turn start, or by a compaction of
// every record before it. The log bounds how many of each kind of user message the conversation
// assembled from a trial holds; a start outside the bounds cannot match a target with other
// counts. Two starts with the same number of records that no rewind in the log takes back below
// them give the same conversation: only the records between them differ, and those are taken
// back in both.
class TrialStarts {
public:
    explicit TrialStarts(const std::vector<kernel::session::EventRecord>& log);

    bool rewind_may_show(std::uint64_t start, UserCounts counts) const;
    bool compaction_may_show(std::uint64_t start, UserCounts counts) const;
    std::size_t kept_below(std::uint64_t start) const;

    // The records of one kind of message that are not rewound, each with the seq of the first
    // record that compacts it away or undoes its turn (none when nothing does). Pinned prompts
    // show even when compacted away; a rewind to s keeps the facts of the records below s only,
    // a compaction trial every fact of the log and one more range.
    class Shown {
    public:
        void add(std::uint64_t seq, std::uint64_t undone_at, std::uint64_t compacted_at, bool can_pin);
        void sort();
        bool rewind_may_show(std::uint64_t start, std::size_t count) const;
        bool compaction_may_show(std::uint64_t start, std::size_t count) const;

    private:
        std::vector<std::uint64_t> seqs_;
        std::vector<std::uint64_t> gone_from_;
        std::vector<std::uint64_t> pinnable_gone_from_;
        std::vector<std::uint64_t> free_;  // neither undone nor compacted away by the log
        std::vector<std::uint64_t> pinnable_free_;
        std::size_t pinnable_compacted_ = 0;
    };

private:
    bool rewound(std::uint64_t seq) const;

    std::vector<std::pair<std::uint64_t, std::uint64_t>> rewound_;  // [to, rewind seq), merged, sorted
    std::vector<std::uint64_t> kept_;                                // seqs of records not rewound
    Shown prompts_;
    Shown user_messages_;
};

// `reconcile_events` trying every start, skipping none: the reference the skipping is held to.
std::vector<kernel::session::SessionEvent> reconcile_events_trying_every_start(
    const std::vector<kernel::session::EventRecord>& log, const std::vector<kernel::Message>& target);

}  // namespace quorvel::capabilities::session
