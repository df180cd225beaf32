// Converting messages to session events, conversation equivalence and log reconciliation.
#include "capabilities/session/reconcile.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "capabilities/session/event_log.hpp"
#include "capabilities/session/files.hpp"
#include "capabilities/session/paths.hpp"
#include "capabilities/session/reconcile_trials.hpp"
#include "kernel/message_assembly.hpp"
#include "kernel/message_list.hpp"

namespace quorvel::capabilities::session {

namespace ev = kernel::session::ev;
using kernel::Role;
using kernel::session::InjectionOrigin;

namespace reconcile_detail {

// The text prefix is the only mark that separates a memory from a compaction summary, as both are
// synthetic system messages. It decides the origin of injected events and whether a compaction is
// tried.
constexpr std::string_view kMemoryPrefix = "=== MEMORY ===";

// Synthetic user messages, such as continuations, belong to the running turn and do not open one.
bool is_prompt(const Message& m) { return m.role == Role::User && !m.synthetic; }

// The turn of every prompt: the first non-zero turn id recorded before the next prompt when it
// grows, else one more than the previous prompt's.
std::vector<std::uint64_t> prompt_turns(const std::vector<Message>& messages) {
    std::vector<std::uint64_t> turns;
    std::uint64_t previous = 0;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (!is_prompt(messages[i])) continue;
        std::uint64_t recorded = 0;
        for (std::size_t j = i + 1; j < messages.size() && !is_prompt(messages[j]); ++j) {
            if (messages[j].meta && messages[j].meta->turn_id != 0) {
                recorded = messages[j].meta->turn_id;
                break;
            }
        }
        // Keeps the turns strictly growing. Prompts with recorded ids 3, none and 2 get 3, 4 and
        // 5: the missing id and the one that falls back are both replaced by the previous turn
        // plus one.
        previous = recorded > previous ? recorded : previous + 1;
        turns.push_back(previous);
    }
    return turns;
}

// Left out of every comparison: non-synthetic system messages and the metadata.
void normalize(std::vector<Message>& messages) {
    std::erase_if(messages, [](const Message& m) { return m.role == Role::System && !m.synthetic; });
    for (Message& m : messages) m.meta.reset();
}

// Takes its list by value, so the caller's messages keep their metadata and system prompts.
std::vector<Message> normalized(std::vector<Message> messages) {
    normalize(messages);
    return messages;
}

bool same_messages(const std::vector<Message>& a, const std::vector<Message>& b) {
    // The size test has to come first, because this form of std::equal reads as many elements from
    // `b` as `a` has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), kernel::messages_equal);
}

// True for memories as well as compaction summaries.
bool is_summary(const Message& m) { return m.role == Role::System && m.synthetic; }

// Appending a replacement changes nothing that matters when the conversation after it differs from
// the current one only by summaries or memories already shown: those outlive the rewind each
// replacement opens with, so they pile up once per replacement however often it is appended.
bool only_repeats_shown_summaries(const std::vector<Message>& after, const std::vector<Message>& current) {
    // Walks both lists in step, skipping summaries on each side. They match only if both run out
    // together, so a leftover ordinary message on either side makes them differ.
    auto rest_equal = [&] {
        auto a = after.begin();
        auto c = current.begin();
        for (;; ++a, ++c) {
            a = std::find_if_not(a, after.end(), is_summary);
            c = std::find_if_not(c, current.end(), is_summary);
            if (a == after.end() || c == current.end()) return a == after.end() && c == current.end();
            if (!kernel::messages_equal(*a, *c)) return false;
        }
    };
    // Looks at any position in `current`, so order and number of summaries do not count. With
    // current [S1, u], an after of [S1, S1, u] only repeats, while [S2, u] brings something new.
    auto shown = [&](const Message& m) {
        return std::any_of(current.begin(), current.end(), [&](const Message& c) {
            return is_summary(c) && kernel::messages_equal(c, m);
        });
    };
    return rest_equal() && std::all_of(after.begin(), after.end(), [&](const Message& m) {
               return !is_summary(m) || shown(m);
           });
}

// The log with a trial's events on its end, taken back after each look.
class TrialLog {
public:
    explicit TrialLog(const std::vector<EventRecord>& log) : records_(log) {
        // Takes the highest seq and not the last, so the log need not be sorted; an empty log
        // starts at 1.
        for (const EventRecord& r : log) next_ = std::max(next_, r.seq + 1);
    }
    // The normalized display conversation with `events` appended, numbered after the log.
    std::vector<Message> with(const std::vector<SessionEvent>& events) {
        std::uint64_t seq = next_;
        // The time is 0 because these records are dropped again below. Their numbers are the ones
        // plan_native_events will give the real events.
        for (const SessionEvent& e : events) records_.push_back(EventRecord{e, seq++, 0});
        std::vector<Message> out = normalized(kernel::message::assemble_for_display(records_));
        // Cutting off exactly the added events restores the log, so one copy made in the
        // constructor serves every trial.
        records_.resize(records_.size() - events.size());
        return out;
    }

private:
    std::vector<EventRecord> records_;
    std::uint64_t next_ = 1;
};

std::vector<SessionEvent> replacement(const std::vector<EventRecord>& log, const std::vector<Message>& target,
                                      std::uint64_t top, const std::vector<std::uint64_t>& starts) {
    // Rewinds to the first turn start, or to the first record when the log has no start, or to 1
    // when it is empty.
    const std::uint64_t to = !starts.empty() ? starts.front() : !log.empty() ? log.front().seq : 1;
    std::vector<SessionEvent> out{ev::Rewound{top, to, kernel::session::RewindScope::Conversation}};
    std::vector<EventRecord> converted = events_from_messages(kernel::message::history_from_messages(target));
    // Finds the lowest non-zero turn so that the new turns can be moved above those in the log.
    // With top 5 and low 1 the shift is 5 and turn 1 becomes 6; with low 8 the turns already lie
    // above and the shift is 0.
    std::uint64_t low = 0;
    for (const EventRecord& r : converted) {
        const std::uint64_t turn = kernel::session::event_turn(r.event);
        if (turn != 0 && (low == 0 || turn < low)) low = turn;
    }
    // Conversion yields only turn_start, user_message, assistant_message, tool_result_logged,
    // injected and turn_end, the kinds whose turns move.
    const std::uint64_t shift = low != 0 && top + 1 > low ? top + 1 - low : 0;
    for (EventRecord& r : converted) {
        // The generic visitor is compiled for every event type in the variant, so each must have a
        // `turn` member, even those conversion does not yield.
        std::visit([shift](auto& e) { e.turn += shift; }, r.event);
        out.push_back(std::move(r.event));
    }
    return out;
}

}  // namespace reconcile_detail

std::vector<EventRecord> events_from_messages(const kernel::SessionSnapshot& history) {
    using namespace reconcile_detail;
    const std::vector<Message>& messages = history.messages;
    const std::vector<std::uint64_t> turns = prompt_turns(messages);
    std::vector<SessionEvent> events;
    // Index into `turns`. It stays in step only while the user branch below picks out prompts by
    // the same test as is_prompt.
    std::size_t next_prompt = 0;
    std::uint64_t turn = 0;
    std::uint64_t last_prompt_turn = 0;
    std::uint32_t round = 0;
    for (const Message& m : messages) {
        switch (m.role) {
            case Role::System:
                // Ordinary system prompts give no event, in line with normalize, which leaves them
                // out of comparisons.
                if (!m.synthetic) break;
                events.push_back(ev::Injected{
                    turn, m.text,
                    InjectionOrigin::simple(m.text.starts_with(kMemoryPrefix) ? InjectionOrigin::Kind::Memory
                                                                              : InjectionOrigin::Kind::CompactionSummary)});
                break;
            case Role::User:
                if (!m.synthetic) {
                    turn = last_prompt_turn = turns[next_prompt++];
                    // Rounds count within a turn, so the first reply to a prompt without a
                    // recorded round gets round 1.
                    round = 0;
                    events.push_back(ev::TurnStart{turn});
                    events.push_back(ev::UserMessage{turn, m.text, m.images});
                    break;
                }
                // A synthetic user message with images and no text, directly after a tool result,
                // carries that result's images, so they are put back into the result. If the
                // result already has images, or something else came before, the message becomes a
                // continuation instead.
                if (m.text.empty() && !m.images.empty() && !events.empty()) {
                    auto* result = std::get_if<ev::ToolResultLogged>(&events.back());
                    if (result && result->images.empty()) {
                        result->images = m.images;
                        break;
                    }
                }
                events.push_back(ev::Injected{turn, m.text, InjectionOrigin::simple(InjectionOrigin::Kind::Continuation)});
                break;
            case Role::Assistant: {
                // Rounds grow strictly within a turn: after round 2, a recorded 4 is kept, while a
                // recorded 2 or none gives 3.
                round = m.meta && m.meta->round > round ? m.meta->round : round + 1;
                ev::AssistantMessage reply;
                reply.turn = turn;
                reply.round = round;
                reply.text = m.text;
                reply.reasoning = m.reasoning.value_or(std::string());
                reply.tool_calls = m.tool_calls;
                reply.reasoning_blocks = m.reasoning_blocks;
                reply.meta = m.meta;
                events.push_back(std::move(reply));
                break;
            }
            case Role::Tool:
                // A result takes the turn and round of the latest reply, so it must follow that
                // reply in the list.
                events.push_back(ev::ToolResultLogged{turn, round, m.tool_call_id.value_or(std::string()), m.text,
                                                      m.is_error, m.images});
                break;
        }
    }
    // Carries over a turn counter that is ahead of the prompts: with a last prompt turn of 3 and a
    // counter of 5, a closing event for turn 5 keeps the higher number in the log.
    if (last_prompt_turn < history.turn_counter)
        events.push_back(ev::TurnEnd{history.turn_counter, kernel::StopReason::Stopped, std::nullopt});

    std::vector<EventRecord> records;
    records.reserve(events.size());
    std::uint64_t seq = 0;
    // Numbers run from 1 and times are 0, as if the log were new. replacement keeps only the
    // events, which get their final numbers later.
    for (SessionEvent& e : events) records.push_back(EventRecord{std::move(e), ++seq, 0});
    return records;
}

bool messages_equivalent(const std::vector<Message>& a, const std::vector<Message>& b) {
    using namespace reconcile_detail;
    return same_messages(normalized(a), normalized(b));
}

namespace reconcile_detail {

// Trials are tried from the last start to the first; unless `every_start`, those that cannot
// match, or would only repeat a trial already made, are skipped.
std::vector<SessionEvent> reconcile(const std::vector<EventRecord>& log, const std::vector<Message>& target,
                                    bool every_start) {
    const std::vector<Message> wanted = normalized(target);
    const std::vector<Message> current = normalized(kernel::message::assemble_for_display(log));
    // An empty result means there is nothing to append.
    if (same_messages(current, wanted)) return {};

    std::uint64_t top = 0;
    std::vector<std::uint64_t> starts;
    for (const EventRecord& r : log) {
        top = std::max(top, kernel::session::event_turn(r.event));
        // Collected in log order; the trials below walk it backwards, so the latest start that
        // gives the wanted conversation wins.
        if (std::holds_alternative<ev::TurnStart>(r.event)) starts.push_back(r.seq);
    }
    TrialLog trial(log);
    // Supplies the tests that rule out a start without assembling the conversation, which each
    // trial has to do for the whole log.
    const TrialStarts bounds(log);
    const UserCounts counts = count_user_messages(wanted);
    std::set<std::size_t> rewinds_tried;
    // Kept apart from the rewinds, since a start that failed as a rewind can still match as a
    // compaction.
    std::set<std::size_t> compactions_tried;

    for (auto s = starts.rbegin(); s != starts.rend(); ++s) {
        // The order of the two tests matters: a start refused by rewind_may_show does not enter
        // the set, so it cannot block a later start with the same kept_below value.
        if (!every_start && (!bounds.rewind_may_show(*s, counts) || !rewinds_tried.insert(bounds.kept_below(*s)).second))
            continue;
        std::vector<SessionEvent> rewind{ev::Rewound{top, *s, kernel::session::RewindScope::Conversation}};
        if (same_messages(trial.with(rewind), wanted)) return rewind;
    }

    // A compaction needs a summary text, and the only source is a leading synthetic system message
    // that is not a memory. Without one, this whole pass is skipped.
    if (!target.empty() && target.front().role == Role::System && target.front().synthetic &&
        !target.front().text.starts_with(kMemoryPrefix)) {
        for (auto s = starts.rbegin(); s != starts.rend(); ++s) {
            if (!every_start && (!bounds.compaction_may_show(*s, counts) ||
                                 !compactions_tried.insert(bounds.kept_below(*s)).second))
                continue;
            // The compacted range ends just before the start: a start at seq 12 gives 11. The test
            // for 0 keeps the unsigned subtraction from wrapping round.
            std::vector<SessionEvent> compact{ev::Compacted{top, *s == 0 ? 0 : *s - 1, target.front().text, 0}};
            if (same_messages(trial.with(compact), wanted)) return compact;
        }
    }

    // The last resort when no single rewind or compaction gives the target: rewind and append the
    // whole conversation again.
    std::vector<SessionEvent> replace = replacement(log, target, top, starts);
    // Conversion cannot carry every field: a replacement that leaves the conversation as it is
    // would otherwise be appended again on every call.
    if (only_repeats_shown_summaries(trial.with(replace), current)) return {};
    return replace;
}

}  // namespace reconcile_detail

std::vector<SessionEvent> reconcile_events(const std::vector<EventRecord>& log, const std::vector<Message>& target) {
    return reconcile_detail::reconcile(log, target, /*every_start=*/false);
}

// Makes the same trials in the same order without skipping any, at the cost of one full assembly
// for each start and kind.
std::vector<SessionEvent> reconcile_events_trying_every_start(const std::vector<EventRecord>& log,
                                                              const std::vector<Message>& target) {
    return reconcile_detail::reconcile(log, target, /*every_start=*/true);
}

Result<NativeEventsRead> read_native_events(const std::filesystem::path& dir, std::string_view id,
                                            const std::vector<Message>& target, std::uint64_t at_ms) {
    const std::filesystem::path path = QV_TRY(native_events_path(dir, id));
    // Measured before the events are loaded, so the length does not include bytes appended after
    // the load.
    const std::uint64_t log_len = QV_TRY(regular_file_len(path));
    return plan_native_events(QV_TRY(load_event_state(dir, id)), log_len, target, at_ms);
}

// Only plans: nothing is written here. `appended` holds the new records alone, and `all` the log
// as it would stand once they are added.
NativeEventsRead plan_native_events(std::vector<EventRecord> log, std::uint64_t log_len,
                                    const std::vector<Message>& target, std::uint64_t at_ms) {
    NativeEventsRead read;
    read.log_len = log_len;
    read.all = std::move(log);
    std::uint64_t seq = 0;
    for (const EventRecord& r : read.all) seq = std::max(seq, r.seq);
    // Numbering goes on from the highest seq: after 41 the new events get 42, 43 and so on, all
    // with the same time.
    for (SessionEvent& e : reconcile_events(read.all, target)) read.appended.push_back(EventRecord{std::move(e), ++seq, at_ms});
    read.all.insert(read.all.end(), read.appended.begin(), read.appended.end());
    return read;
}

// Joins only the unbroken run of ordinary system messages at the front; one that comes after any
// other message is left out.
std::optional<std::string> system_prompt_text(const std::vector<Message>& messages) {
    std::string joined;
    for (const Message& m : messages) {
        if (m.role != Role::System || m.synthetic) break;
        // Comparing addresses finds the first element, so the blank line goes between messages and
        // not before the first.
        if (&m != &messages.front()) joined += "\n\n";
        joined += m.text;
    }
    // A single prompt with empty text gives nothing, just like a list without a system prompt.
    if (joined.empty()) return std::nullopt;
    return joined;
}

}  // namespace quorvel::capabilities::session
