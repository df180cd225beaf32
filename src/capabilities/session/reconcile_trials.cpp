// Bounds on the user messages each reconcile trial can show, read off the log in one pass.
#include "capabilities/session/reconcile_trials.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <map>
#include <set>

namespace quorvel::capabilities::session {

namespace reconcile_trials_detail {

namespace ev = kernel::session::ev;
using Kind = kernel::session::InjectionOrigin::Kind;

// Stands for "no such record"; being the largest value, it loses every std::min against a real
// seq.
constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

// How many of the sorted `values` are below `bound`.
std::size_t count_below(const std::vector<std::uint64_t>& values, std::uint64_t bound) {
    return static_cast<std::size_t>(std::lower_bound(values.begin(), values.end(), bound) - values.begin());
}

// How many of the sorted `values` lie in [low, high).
std::size_t count_between(const std::vector<std::uint64_t>& values, std::uint64_t low, std::uint64_t high) {
    // The guard keeps the unsigned subtraction from wrapping when the range is empty or reversed,
    // as with low 1 and start 0.
    return high > low ? count_below(values, high) - count_below(values, low) : 0;
}

struct Compaction {
    std::uint64_t seq = 0;
    std::uint64_t from = 0;  // exclusive
    std::uint64_t through = 0;
    bool covers(std::uint64_t s) const { return s > from && s <= through; }
};

}  // namespace reconcile_trials_detail

// Rewinds are gathered first because each one takes back records that precede it, so no record can
// be judged until all are known.
TrialStarts::TrialStarts(const std::vector<kernel::session::EventRecord>& log) {
    using namespace reconcile_trials_detail;
    // A rewind at seq 12 to 5 takes back [5, 12), leaving its own record outside. Code-only
    // rewinds leave the conversation alone.
    for (const auto& r : log)
        if (const auto* rw = std::get_if<ev::Rewound>(&r.event);
            rw && rw->scope != kernel::session::RewindScope::Code && rw->to < r.seq)
            rewound_.emplace_back(rw->to, r.seq);
    std::sort(rewound_.begin(), rewound_.end());
    std::vector<std::pair<std::uint64_t, std::uint64_t>> merged;
    // Overlapping or touching ranges must be joined because rewound() tests a single range: with
    // [3, 20) and [5, 8) kept apart, seq 10 would be checked against [5, 8) and missed.
    for (const auto& range : rewound_) {
        if (!merged.empty() && range.first <= merged.back().second)
            merged.back().second = std::max(merged.back().second, range.second);
        else
            merged.push_back(range);
    }
    rewound_ = std::move(merged);

    std::vector<Compaction> compactions;
    std::map<std::uint64_t, std::uint64_t> first_undo;  // turn -> seq of its first undo
    std::set<std::uint64_t> pinnable;                    // sources named by any retention record
    // Records shown as user messages: prompts, notes injected as user messages and interruption
    // markers. Markers and notes about team members outlive an undo; only prompts can be pinned.
    struct UserRecord {
        std::uint64_t seq;
        std::uint64_t turn;
        bool prompt;
        bool survives_undo;
    };
    std::vector<UserRecord> users;
    for (const auto& r : log) {
        // Read before the rewound check, so even a retention record that was taken back counts; an
        // extra pinnable source can only widen the bounds.
        if (const auto* keep = std::get_if<ev::ContextRetention>(&r.event)) pinnable.insert(keep->source);
        // Undos and compactions that were themselves taken back are skipped here too, so they hide
        // nothing.
        if (rewound(r.seq)) continue;
        kept_.push_back(r.seq);
        if (const auto* user = std::get_if<ev::UserMessage>(&r.event)) {
            users.push_back(UserRecord{r.seq, user->turn, true, false});
        } else if (const auto* inj = std::get_if<ev::Injected>(&r.event)) {
            if (inj->origin.kind == Kind::Memory || inj->origin.kind == Kind::CompactionSummary) continue;
            const bool kept_by_undo = inj->origin.kind == Kind::PersonToMember || inj->origin.kind == Kind::TeamNote;
            users.push_back(UserRecord{r.seq, inj->turn, false, kept_by_undo});
        } else if (const auto* i = std::get_if<ev::Interrupted>(&r.event)) {
            users.push_back(UserRecord{r.seq, i->turn, false, true});
            // The marker counts as a user message either way; only an undone interruption also
            // hides its turn.
            if (!i->undone) continue;
            auto [it, added] = first_undo.emplace(i->turn, r.seq);
            if (!added) it->second = std::min(it->second, r.seq);
        } else if (const auto* c = std::get_if<ev::Compacted>(&r.event)) {
            compactions.push_back(Compaction{r.seq, c->from, c->through});
        }
    }

    // Runs after the whole log is read, since what hides a message usually comes later than the
    // message.
    for (const UserRecord& u : users) {
        const auto undo = first_undo.find(u.turn);
        const std::uint64_t undone_at = u.survives_undo || undo == first_undo.end() ? kNever : undo->second;
        std::uint64_t compacted_at = kNever;
        for (const Compaction& c : compactions)
            if (c.covers(u.seq)) compacted_at = std::min(compacted_at, c.seq);
        const bool can_pin = u.prompt && pinnable.count(u.seq) != 0;
        user_messages_.add(u.seq, undone_at, compacted_at, can_pin);
        if (u.prompt) prompts_.add(u.seq, undone_at, compacted_at, can_pin);
    }
    std::sort(kept_.begin(), kept_.end());
    prompts_.sort();
    user_messages_.sort();
}

void TrialStarts::Shown::add(std::uint64_t seq, std::uint64_t undone_at, std::uint64_t compacted_at, bool can_pin) {
    using reconcile_trials_detail::kNever;
    seqs_.push_back(seq);
    const std::uint64_t gone = std::min(undone_at, compacted_at);
    // A record cannot vanish before it exists: with an undo at 7 and a record of that turn at 9,
    // the value is 9. This keeps the gone counts from exceeding the count of seqs_ below any
    // start, which would wrap the subtraction in rewind_may_show.
    if (gone != kNever) (can_pin ? pinnable_gone_from_ : gone_from_).push_back(std::max(gone, seq));
    // A compaction trial keeps every undo of the log, so undone records stay out of the counts it
    // uses.
    if (undone_at != kNever) return;
    if (compacted_at != kNever) {
        if (can_pin) ++pinnable_compacted_;
    } else {
        (can_pin ? pinnable_free_ : free_).push_back(seq);
    }
}

void TrialStarts::Shown::sort() {
    for (auto* v : {&seqs_, &gone_from_, &pinnable_gone_from_, &free_, &pinnable_free_}) std::sort(v->begin(), v->end());
}

// With seqs 2, 5, 9 and one of them gone from 7, start 8 gives 2 - 1 = 1, while start 6 gives 2
// because the undo or compaction at 7 is taken back as well. Pinnable records already gone may or
// may not show, so they only raise the upper bound.
bool TrialStarts::Shown::rewind_may_show(std::uint64_t start, std::size_t count) const {
    using reconcile_trials_detail::count_below;
    const std::size_t pinnable_gone = count_below(pinnable_gone_from_, start);
    const std::size_t sure = count_below(seqs_, start) - count_below(gone_from_, start) - pinnable_gone;
    return sure <= count && count <= sure + pinnable_gone;
}

bool TrialStarts::Shown::compaction_may_show(std::uint64_t start, std::size_t count) const {
    using reconcile_trials_detail::count_between;
    // The trial compacts (0, start - 1]: the records from 1 up to start. Pinned prompts show
    // whether compacted or not.
    const std::size_t sure = free_.size() - count_between(free_, 1, start);
    // Does not depend on start: pinnable prompts at or above it count as merely possible too,
    // which loosens the lower bound but keeps it valid.
    const std::size_t pinnable = pinnable_compacted_ + pinnable_free_.size();
    return sure <= count && count <= sure + pinnable;
}

bool TrialStarts::rewound(std::uint64_t seq) const {
    // Finds the first range starting after seq, so the one before it is the only candidate; this
    // relies on rewound_ being sorted and merged.
    auto it = std::upper_bound(rewound_.begin(), rewound_.end(), seq,
                               [](std::uint64_t s, const auto& range) { return s < range.first; });
    return it != rewound_.begin() && seq < std::prev(it)->second;
}

std::size_t TrialStarts::kept_below(std::uint64_t start) const {
    return reconcile_trials_detail::count_below(kept_, start);
}

// Both counts must fit; false rules the start out, while true only means it is worth trying.
bool TrialStarts::rewind_may_show(std::uint64_t start, UserCounts counts) const {
    return prompts_.rewind_may_show(start, counts.prompts) && user_messages_.rewind_may_show(start, counts.user_messages);
}

bool TrialStarts::compaction_may_show(std::uint64_t start, UserCounts counts) const {
    return prompts_.compaction_may_show(start, counts.prompts) &&
           user_messages_.compaction_may_show(start, counts.user_messages);
}

UserCounts count_user_messages(const std::vector<kernel::Message>& messages) {
    UserCounts counts;
    for (const kernel::Message& m : messages) {
        if (m.role != kernel::Role::User) continue;
        ++counts.user_messages;
        // Synthetic messages count only in the total, matching how prompts_ is a subset of
        // user_messages_.
        if (!m.synthetic) ++counts.prompts;
    }
    return counts;
}

}  // namespace quorvel::capabilities::session
