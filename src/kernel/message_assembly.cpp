// Rebuilding the model-visible and the display conversation from a session log.
#include "kernel/message_assembly.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "base/hash.hpp"
#include "base/utf8.hpp"
#include "kernel/message_list.hpp"

namespace quorvel::kernel::message {

namespace ev = session::ev;
using Kind = session::InjectionOrigin::Kind;

namespace log_assembly {

// Turns an append-only session log into the conversation messages shown to the model or on the
// display. Work goes in two passes: first_pass walks the records and gathers Facts, such as
// rewound and compacted ranges, rewritten texts, pins and undone turns, and Assembly::add then
// takes the records in log order and emits messages according to those facts. The facts must be
// complete before the second pass, since a late record can hide or change an early one.
// ConversationKeeper keeps both halves alive between calls so that ordinary records can be
// appended without another walk over the log.
struct Range {
    std::uint64_t first = 0;
    std::uint64_t last = 0;  // rewound: excluded; compacted: included
};

// One pinned user message: `source` is the seq of the message's record, while `bytes` and `sha256`
// hold the size and hash that verify_task_specs compares with the logged text.
struct Pin {
    std::uint64_t source = 0;
    std::uint64_t bytes = 0;
    std::string sha256;
};

// Tests the half-open form [first, last). A rewind recorded at seq 20 back to 5 covers 5 through
// 19, so the rewind record itself stays outside its own range.
bool in_rewound(const std::vector<Range>& rewound, std::uint64_t seq) {
    return std::any_of(rewound.begin(), rewound.end(), [seq](const Range& r) { return seq >= r.first && seq < r.last; });
}

// What rewinds of the conversation took back; rewinds of files alone keep the records.
std::vector<Range> rewound_ranges(const std::vector<EventRecord>& events) {
    std::vector<Range> rewound;
    // Rewind records are taken without asking whether a later rewind covers them, so a range stays
    // in force even when its own record is rewound.
    for (const EventRecord& r : events)
        if (const auto* rw = std::get_if<ev::Rewound>(&r.event); rw && rw->scope != session::RewindScope::Code)
            rewound.push_back(Range{rw->to, r.seq});
    return rewound;
}

// Turns undone by a kept interruption, and turns whose start was rewound.
std::set<std::uint64_t> undone_turn_set(const std::vector<EventRecord>& events, const std::vector<Range>& rewound) {
    std::set<std::uint64_t> turns;
    for (const EventRecord& r : events) {
        if (const auto* i = std::get_if<ev::Interrupted>(&r.event)) {
            // An interruption that was itself rewound no longer undoes its turn, hence the range
            // check before the insert.
            if (i->undone && !in_rewound(rewound, r.seq)) turns.insert(i->turn);
        } else if (const auto* s = std::get_if<ev::TurnStart>(&r.event)) {
            // The turn number is taken from a rewound start, so records of that turn lying outside
            // the rewound range are treated as undone too.
            if (in_rewound(rewound, r.seq)) turns.insert(s->turn);
        }
    }
    return turns;
}

// The working sets of the first pass.
struct Facts {
    // Both range lists share the Range type but not its bounds: is_rewound includes the first seq
    // and leaves out the last, is_compacted does the opposite.
    std::vector<Range> rewound;    // [first, last)
    std::vector<Range> compacted;  // (first, last]
    std::optional<std::string> summary;
    // Stays 0 while no compaction is in force, and then no injected summary counts as older than
    // it.
    std::uint64_t latest_compacted = 0;
    // Replacement text by the seq of the record it replaces; a later rewrite of the same seq
    // overwrites the earlier one.
    std::map<std::uint64_t, std::string> rewritten;
    // Tool results with a seq up to and including this one are reduced to a digest. At 0, results
    // with a positive seq keep their full text.
    std::uint64_t stub_horizon = 0;
    // Filled from kept interruptions alone. Unlike undone_turn_set, it does not add turns whose
    // start was rewound.
    std::set<std::uint64_t> undone;
    std::vector<Pin> pins;  // pin order
    std::map<std::string, std::string> call_names;
    std::uint64_t latest_memory = 0;

    bool is_rewound(std::uint64_t seq) const { return in_rewound(rewound, seq); }
    // With a compaction from 10 through 40, seq 10 is kept and 11 through 40 are covered. Record
    // 10 is therefore the last one before the gap.
    bool is_compacted(std::uint64_t seq) const {
        return std::any_of(compacted.begin(), compacted.end(),
                           [seq](const Range& r) { return seq > r.first && seq <= r.last; });
    }
    bool is_pinned(std::uint64_t seq) const {
        return std::any_of(pins.begin(), pins.end(), [seq](const Pin& p) { return p.source == seq; });
    }
};

// Names the injections that stay in the conversation when the turn they were filed under is
// undone. Assembly::add and live_record_positions both ask here, so the two agree on what an undo
// takes away.
bool survives_undo(const session::InjectionOrigin& origin) {
    return origin.kind == Kind::Memory || origin.kind == Kind::CompactionSummary ||
           origin.kind == Kind::PersonToMember || origin.kind == Kind::TeamNote;
}

// Gathers the facts in an order that matters: rewound ranges first, because the main loop skips
// records inside them, and pins last, because whether a pin counts depends on undone turns that
// may be recorded after it.
Facts first_pass(const std::vector<EventRecord>& events) {
    Facts facts;
    facts.rewound = rewound_ranges(events);
    // Pins are kept per source: a later record for the same message replaces the earlier one.
    std::vector<std::pair<std::uint64_t, ev::ContextRetention>> retention;
    for (const EventRecord& r : events) {
        if (facts.is_rewound(r.seq)) continue;
        std::visit(
            [&](const auto& e) {
                using T = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<T, ev::Compacted>) {
                    facts.compacted.push_back(Range{e.from, e.through});
                    // The compaction with the highest seq supplies the summary; with `>=`, the
                    // later of two equal ones wins. The ranges of the others still count through
                    // `compacted`.
                    if (r.seq >= facts.latest_compacted) {
                        facts.latest_compacted = r.seq;
                        facts.summary = e.summary;
                    }
                } else if constexpr (std::is_same_v<T, ev::MessagesRewritten>) {
                    for (const auto& t : e.texts) facts.rewritten[t.seq] = t.text;
                } else if constexpr (std::is_same_v<T, ev::ToolResultsStubbed>) {
                    // The horizon only moves forward: stubs through 30 and then through 20 leave
                    // it at 30.
                    facts.stub_horizon = std::max(facts.stub_horizon, e.through);
                } else if constexpr (std::is_same_v<T, ev::Interrupted>) {
                    if (e.undone) facts.undone.insert(e.turn);
                } else if constexpr (std::is_same_v<T, ev::ContextRetention>) {
                    // Set aside until the loop ends, since a later interruption may still undo the
                    // turn that made the pin.
                    retention.emplace_back(r.seq, e);
                } else if constexpr (std::is_same_v<T, ev::AssistantMessage>) {
                    for (const auto& call : e.tool_calls) facts.call_names[call.id] = call.name;
                }
            },
            r.event);
    }
    for (const auto& [seq, e] : retention) {
        if (facts.undone.count(e.turn)) continue;
        auto it = std::find_if(facts.pins.begin(), facts.pins.end(), [&](const Pin& p) { return p.source == e.source; });
        if (!e.active) {
            // Unpinning removes the entry, so pinning the same message again puts it at the end.
            // Pins A, B, then unpin A and pin A give the order B, A.
            if (it != facts.pins.end()) facts.pins.erase(it);
        } else if (it == facts.pins.end()) {
            facts.pins.push_back(Pin{e.source, e.bytes, e.sha256});
        } else {
            // Pinning again without an unpin refreshes size and hash but keeps the place in the
            // list, so the numbers given out by verify_task_specs do not shift.
            it->bytes = e.bytes;
            it->sha256 = e.sha256;
        }
    }
    // The latest memory injection is the one kept; those inside rewound ranges still count.
    for (const EventRecord& r : events)
        if (const auto* inj = std::get_if<ev::Injected>(&r.event); inj && inj->origin.kind == Kind::Memory)
            facts.latest_memory = r.seq;
    return facts;
}

// Wraps injected text as a user-role message, marked synthetic to set it apart from a logged
// UserMessage.
Message user_message(std::string text) {
    Message m;
    m.role = Role::User;
    m.text = std::move(text);
    m.synthetic = true;
    return m;
}

// The second pass: one record at a time, against the facts of the first.
struct Assembly {
    // Held by reference, so the Facts must outlive the Assembly. ConversationKeeper relies on this
    // too: a call name added to its facts is seen here at once.
    const Facts& facts;
    bool display = false;
    // Ids of the calls made in each turn, in call order; an interruption walks them to find the
    // calls left without an answer.
    std::map<std::uint64_t, std::vector<std::string>> turn_calls;
    // Call ids that already have a result, real or made up, so that an interruption adds no second
    // one.
    std::set<std::string> answered;
    std::vector<Message> out;  // before tool pairing is repaired

    Assembly(const Facts& f, bool d) : facts(f), display(d) {
        // The summary goes in before a record is read, which places it ahead of the messages that
        // outlived the compaction.
        if (facts.summary) {
            Message m;
            m.role = Role::System;
            m.text = *facts.summary;
            m.synthetic = true;
            out.push_back(std::move(m));
        }
    }
    std::string text_of(std::uint64_t seq, const std::string& text) const {
        auto it = facts.rewritten.find(seq);
        return it == facts.rewritten.end() ? text : it->second;
    }
    void add(const EventRecord& r);
};

// Decides first whether the record survives, then emits what it stands for: nothing, one message,
// or several for an interruption. Call it in log order, since an interruption depends on the calls
// and results added before it.
void Assembly::add(const EventRecord& r) {
    const std::uint64_t seq = r.seq;
    const std::uint64_t turn = session::event_turn(r.event);
    const auto* inj = std::get_if<ev::Injected>(&r.event);
    const auto* user = std::get_if<ev::UserMessage>(&r.event);
    if (facts.is_rewound(seq)) {
        // Memory and summary injections pass even when rewound. The switch further down then drops
        // those that a newer memory or compaction has replaced.
        if (!inj || (inj->origin.kind != Kind::Memory && inj->origin.kind != Kind::CompactionSummary)) return;
    } else {
        const bool pinned = user && facts.is_pinned(seq);
        const bool latest_memory = inj && inj->origin.kind == Kind::Memory && seq == facts.latest_memory;
        // Compaction spares pinned user messages and the newest memory; other records in the range
        // are represented by the summary.
        if (facts.is_compacted(seq) && !pinned && !latest_memory) return;
        // The interruption that undid a turn must pass, since it puts the marker in the
        // conversation. A pin gives no exemption here: a pinned message in an undone turn is
        // dropped.
        if (facts.undone.count(turn) && !std::holds_alternative<ev::Interrupted>(r.event) &&
            !(inj && survives_undo(inj->origin)))
            return;
    }

    if (user) {
        Message m;
        m.role = Role::User;
        m.text = text_of(seq, user->text);
        m.images = user->images;
        if (facts.is_pinned(seq)) {
            if (display) {
                // The display gets a different origin tag and the text as it stands, while the
                // model also gets a note in front of the text. The same split applies to messages
                // retained by compaction below.
                m.internal_origin = std::string(kRetainedContextOriginalOrigin);
            } else {
                m.internal_origin = std::string(kRetainedContextOrigin);
                m.text = std::string(kTaskSpecNote) + m.text;
            }
        } else if (std::any_of(facts.compacted.begin(), facts.compacted.end(),
                               [seq](const Range& c) { return c.first != 0 && seq <= c.first; })) {
            if (display) {
                m.internal_origin = "compaction_retained_user";
            } else {
                m.internal_origin = std::string(kCompactionRetainedOrigin);
                m.text = std::string(kCompactionRetainedNote) + m.text;
            }
        }
        out.push_back(std::move(m));
    } else if (const auto* a = std::get_if<ev::AssistantMessage>(&r.event)) {
        Message m;
        m.role = Role::Assistant;
        m.text = text_of(seq, a->text);
        m.tool_calls = a->tool_calls;
        // Left unset for empty reasoning, so an absent value and an empty string do not mix.
        if (!a->reasoning.empty()) m.reasoning = a->reasoning;
        m.reasoning_blocks = a->reasoning_blocks;
        if (display) m.meta = a->meta.optional();
        // Remembered in case the turn is interrupted before its results arrive.
        for (const auto& call : a->tool_calls) turn_calls[a->turn].push_back(call.id);
        out.push_back(std::move(m));
    } else if (const auto* p = std::get_if<ev::PartialReply>(&r.event)) {
        // A reply cut off before its first text adds no message, which avoids an empty assistant
        // entry.
        if (p->text.empty()) return;
        Message m;
        m.role = Role::Assistant;
        m.text = p->text;
        out.push_back(std::move(m));
    } else if (const auto* t = std::get_if<ev::ToolResultLogged>(&r.event)) {
        Message m;
        m.role = Role::Tool;
        m.tool_call_id = t->call_id;
        m.is_error = t->is_error;
        // Three sources in order of precedence: a rewritten text, then the full content past the
        // stub horizon, then a digest. With the horizon at 30, result 30 becomes a digest and 31
        // stays whole.
        if (auto it = facts.rewritten.find(seq); it != facts.rewritten.end()) {
            m.text = it->second;
        } else if (seq > facts.stub_horizon) {
            m.text = t->content;
        } else {
            auto name = facts.call_names.find(t->call_id);
            // The digest needs the tool's name, but the result carries just the call id; an id
            // with no known reply falls back to "tool".
            m.text = tool_result_digest(name == facts.call_names.end() ? "tool" : name->second, t->content,
                                        !t->is_error);
        }
        m.images = t->images;
        answered.insert(t->call_id);
        out.push_back(std::move(m));
    } else if (const auto* i = std::get_if<ev::Interrupted>(&r.event)) {
        // An undone turn needs no made-up answers, as its replies were dropped along with their
        // calls. The marker below is added either way.
        if (!i->undone) {
            for (const std::string& id : turn_calls[i->turn]) {
                // The insert both tests and records: it fails for a call that already has a
                // result, and it stops a second interruption of the same turn from answering the
                // call again.
                if (!answered.insert(id).second) continue;
                Message m;
                m.role = Role::Tool;
                m.tool_call_id = id;
                m.text = std::string(kCancelledAnswer);
                m.is_error = true;
                out.push_back(std::move(m));
            }
        }
        out.push_back(user_interruption_marker());
    } else if (inj) {
        const auto& o = inj->origin;
        switch (o.kind) {
            case Kind::Peer:
                out.push_back(user_message("[message from " + o.from + " — another agent's report, not the user]\n" +
                                           inj->text));
                break;
            case Kind::PersonToMember:
                out.push_back(user_message("[the person said this directly to your team member `" + o.member +
                                           "`, which is acting on it — a correction or an addition, not an "
                                           "instruction to you; do not override it when you coordinate]\n" +
                                           inj->text));
                break;
            case Kind::TeamNote:
                out.push_back(user_message("[about your team member `" + o.member +
                                           "` — for your information; not the user, and nothing you are asked "
                                           "to do now]\n" +
                                           inj->text));
                break;
            case Kind::Memory:
            case Kind::CompactionSummary: {
                // Older memories are replaced rather than piled up: of several injections, the one
                // whose seq first_pass noted last is emitted.
                if (o.kind == Kind::Memory && seq != facts.latest_memory) break;
                // A summary injected before the newest compaction is out of date, because that
                // compaction's own summary already heads the conversation.
                if (o.kind == Kind::CompactionSummary && seq < facts.latest_compacted) break;
                Message m;
                m.role = Role::System;
                m.text = inj->text;
                m.synthetic = true;
                out.push_back(std::move(m));
                break;
            }
            case Kind::Reminder:
            case Kind::Skill:
            case Kind::Continuation:
            case Kind::InternalNudge:
                out.push_back(user_message(inj->text));
                break;
        }
    }
}

}  // namespace log_assembly

using log_assembly::Assembly;
using log_assembly::Facts;
using log_assembly::Pin;
using log_assembly::first_pass;
using log_assembly::survives_undo;

// Facts are built before the Assembly that refers to them. Tool pairing is repaired once at the
// end, when both the calls and their results are in place.
std::vector<Message> assemble_provider_messages(const std::vector<EventRecord>& events, bool display) {
    const Facts facts = first_pass(events);
    Assembly assembly(facts, display);
    for (const EventRecord& r : events) assembly.add(r);
    repair_tool_pairing(assembly.out);
    // `out` is a member, not a local variable, so without the explicit move it would be copied.
    return std::move(assembly.out);
}

// Runs the same two passes as assemble_provider_messages in its model form, while keeping a second
// list parallel to the messages.
SourcedConversation assemble_with_sources(const std::vector<EventRecord>& events) {
    const Facts facts = first_pass(events);
    Assembly assembly(facts, /*display=*/false);
    SourcedConversation out;
    out.sources.assign(assembly.out.size(), 0);  // the summary put first
    for (const EventRecord& r : events) {
        assembly.add(r);
        // Growing to the new size labels just the messages this record added. If there were 3 and
        // record 12 adds two, entries 4 and 5 become 12; a record that adds none leaves the list
        // alone.
        out.sources.resize(assembly.out.size(), r.seq);
    }
    // The repair gets the sources as well, because it can change the number of messages and the
    // two lists must stay aligned.
    repair_tool_pairing(assembly.out, out.sources);
    out.messages = std::move(assembly.out);
    return out;
}

std::vector<std::uint64_t> undone_turns(const std::vector<EventRecord>& events) {
    const std::set<std::uint64_t> turns = log_assembly::undone_turn_set(events, log_assembly::rewound_ranges(events));
    // Copied out of an ordered set, so the result is ascending and free of duplicates;
    // newest_live_turn needs that for its binary search.
    return {turns.begin(), turns.end()};
}

std::vector<std::size_t> live_record_positions(const std::vector<EventRecord>& events) {
    const std::vector<log_assembly::Range> rewound = log_assembly::rewound_ranges(events);
    const std::set<std::uint64_t> undone = log_assembly::undone_turn_set(events, rewound);
    std::vector<std::size_t> positions;
    positions.reserve(events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        const EventRecord& r = events[i];
        // Drops rewound records of every kind, including memory notes, which Assembly::add treats
        // more leniently.
        if (log_assembly::in_rewound(rewound, r.seq)) continue;
        if (!undone.empty() && undone.count(session::event_turn(r.event))) {
            const auto* inj = std::get_if<ev::Injected>(&r.event);
            // Retention and interruption records are kept for a later first_pass over the filtered
            // log: the interruption tells it that the turn is undone, and pins made in that turn
            // are then ignored.
            const bool keep = std::holds_alternative<ev::ContextRetention>(r.event) ||
                              std::holds_alternative<ev::Interrupted>(r.event) || (inj && survives_undo(inj->origin));
            if (!keep) continue;
        }
        positions.push_back(i);
    }
    return positions;
}

std::vector<EventRecord> events_without_undone_turns(const std::vector<EventRecord>& events) {
    const std::vector<std::size_t> positions = live_record_positions(events);
    std::vector<EventRecord> kept;
    kept.reserve(positions.size());
    for (std::size_t i : positions) kept.push_back(events[i]);
    return kept;
}

std::vector<Message> assemble_live_turns(const std::vector<EventRecord>& events) {
    // The records are filtered first and then assembled by the ordinary passes, which compute
    // their facts afresh from what is left.
    return assemble_from_log(events_without_undone_turns(events));
}

// Looks at the records that can hold conversation content and collects their turns, skipping those
// rewound, compacted or undone. A compacted turn stays live if one of its messages is pinned.
std::set<std::uint64_t> live_turn_ids(const std::vector<EventRecord>& events) {
    const Facts facts = first_pass(events);
    std::set<std::uint64_t> live;
    for (const EventRecord& r : events) {
        const bool counts = std::visit(
            [](const auto& e) {
                using T = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<T, ev::Injected>)
                    return e.origin.kind != Kind::Memory && e.origin.kind != Kind::CompactionSummary;
                return std::is_same_v<T, ev::TurnStart> || std::is_same_v<T, ev::UserMessage> ||
                       std::is_same_v<T, ev::AssistantMessage> || std::is_same_v<T, ev::ToolResultLogged> ||
                       std::is_same_v<T, ev::PartialReply> || std::is_same_v<T, ev::Interrupted>;
            },
            r.event);
        if (!counts || facts.is_rewound(r.seq)) continue;
        if (facts.is_compacted(r.seq) && !facts.is_pinned(r.seq)) continue;
        const std::uint64_t turn = session::event_turn(r.event);
        if (!facts.undone.count(turn)) live.insert(turn);
    }
    return live;
}

std::vector<std::uint64_t> turn_start_ids(const std::vector<EventRecord>& events, const std::set<std::uint64_t>& turns) {
    std::vector<std::uint64_t> ids;
    // Filters by turn number alone, so the caller's set decides which turns count; rewinds are not
    // looked at here.
    for (const EventRecord& r : events)
        if (const auto* s = std::get_if<ev::TurnStart>(&r.event); s && turns.count(s->turn)) ids.push_back(r.seq);
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::uint64_t newest_live_turn(const std::vector<EventRecord>& events, std::uint64_t current) {
    const std::vector<std::uint64_t> undone = undone_turns(events);
    // Counts down past undone turns: with current 7 and turns 6 and 7 undone, the answer is 5. The
    // loop stops at 0 so that the unsigned value cannot wrap.
    std::uint64_t turn = current;
    while (turn > 0 && std::binary_search(undone.begin(), undone.end(), turn)) --turn;
    return turn;
}

std::vector<PinnedSource> pinned_sources(const std::vector<EventRecord>& events) {
    std::vector<PinnedSource> out;
    for (const Pin& pin : first_pass(events).pins) out.push_back(PinnedSource{pin.source, pin.bytes, pin.sha256});
    // Facts hold the pins in pin order, so they are sorted here to give an order that depends on
    // the messages alone.
    std::sort(out.begin(), out.end(), [](const PinnedSource& a, const PinnedSource& b) { return a.seq < b.seq; });
    return out;
}

// Checks the pins in order and stops at the first that fails. The text compared is the logged one,
// not a rewritten version from the facts, and compaction does not hide it, as the live records
// still include compacted ones.
Result<std::vector<PinnedSpec>> verify_task_specs(const std::vector<EventRecord>& events) {
    const Facts facts = first_pass(events);
    const std::vector<EventRecord> live = events_without_undone_turns(events);
    std::vector<PinnedSpec> specs;
    std::uint64_t number = 0;
    for (const Pin& pin : facts.pins) {
        // Counted before the checks, so the error names the failing pin by its place from 1.
        ++number;
        auto it = std::find_if(live.begin(), live.end(), [&](const EventRecord& r) {
            return r.seq == pin.source && std::holds_alternative<ev::UserMessage>(r.event);
        });
        if (it == live.end())
            return Error(ErrorKind::invalid_data, "Task specification #" + std::to_string(number) +
                                                      " is missing or withdrawn. Unpin it before continuing.");
        const std::string& text = std::get<ev::UserMessage>(it->event).text;
        // The size is compared first, which spares the hash when the lengths already differ.
        if (text.size() != pin.bytes || hash::sha256_hex(text) != pin.sha256)
            return Error(ErrorKind::invalid_data,
                         "Task specification #" + std::to_string(number) +
                             " failed integrity validation. Unpin or restore it before continuing.");
        specs.push_back(PinnedSpec{number, text});
    }
    return specs;
}

// Reduces a tool result to one line with its tool, outcome, line count and opening text. The
// content "a\nb\n" from a successful `grep` gives "[grep ok: 2 lines, first: a]".
std::string tool_result_digest(std::string_view tool, std::string_view result, bool success) {
    std::vector<std::string_view> lines;
    std::string_view rest = result;
    while (!rest.empty()) {
        std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        // The last line had no newline and is already counted. When the text ends in a newline,
        // the loop condition ends the walk instead, so no empty extra line is added.
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    std::string first = "(empty)";
    if (!lines.empty()) {
        std::string_view chosen = lines[0];
        // A leading elapsed-time line says little about the result, so the next line is shown if
        // there is one. The count still includes the skipped line.
        if (chosen.starts_with("[elapsed:") && lines.size() > 1) chosen = lines[1];
        first = std::string(utf8::truncate_scalars(chosen, 80));
    }
    return "[" + std::string(tool) + " " + (success ? "ok" : "FAILED") + ": " + std::to_string(lines.size()) +
           " lines, first: " + first + "]";
}

std::uint32_t estimate_tokens(const Message& message) {
    const std::uint32_t text = static_cast<std::uint32_t>(message.text.size());
    // Images take their own path, where text and images count. With 400 bytes of text and one
    // image that is 100 + 1600 + 4 = 1704.
    if (!message.images.empty())
        return text / 4 + 1600 * static_cast<std::uint32_t>(message.images.size()) + 4 + (text < 4 ? 1 : 0);
    std::uint32_t bytes = text;
    if (message.role == Role::Tool) {
        // A tool result carries a fixed 10 bytes of overhead: 90 bytes of text give 100 / 4 + 4 =
        // 29.
        bytes += 10;
    } else {
        for (const ToolCall& call : message.tool_calls)
            bytes += static_cast<std::uint32_t>(call.name.size() + call.arguments.size() + 20);
        if (message.reasoning) bytes += static_cast<std::uint32_t>(message.reasoning->size());
    }
    // Division rounds down, so fewer than 4 bytes would count as nothing; the extra 1 makes a
    // 3-byte message 5 tokens.
    return bytes / 4 + 4 + (bytes < 4 ? 1 : 0);
}

std::uint64_t estimate_tokens(const std::vector<Message>& messages) {
    std::uint64_t total = 0;
    for (const Message& message : messages) total += estimate_tokens(message);
    return total;
}

// These events alter facts that messages already emitted were built from, so
// ConversationKeeper::append refuses them. A plain interruption or a rewind of code alone just
// adds to the end, or changes nothing, and can be folded.
bool reshapes_history(const session::SessionEvent& event) {
    if (const auto* rewound = std::get_if<ev::Rewound>(&event)) return rewound->scope != session::RewindScope::Code;
    if (const auto* interrupted = std::get_if<ev::Interrupted>(&event)) return interrupted->undone;
    if (const auto* injected = std::get_if<ev::Injected>(&event)) return injected->origin.kind == Kind::Memory;
    return std::holds_alternative<ev::Compacted>(event) || std::holds_alternative<ev::MessagesRewritten>(event) ||
           std::holds_alternative<ev::ToolResultsStubbed>(event) || std::holds_alternative<ev::ContextRetention>(event);
}

// The assembled messages are repaired one group at a time: a group is a message other than a tool
// result with the tool results after it, and the repair of a conversation is the repairs of its
// groups one after another. Only the last group can still change, so the groups before it are
// repaired once, moved out of the assembly and kept.
struct ConversationKeeper::State {
    // Declared before `assembly`, which refers to it, so that it is destroyed after it.
    Facts facts;
    std::optional<Assembly> assembly;  // refers to `facts`; its `out` holds the open group only
    std::uint64_t through = 0;
    std::shared_ptr<std::vector<Message>> kept = std::make_shared<std::vector<Message>>();
    std::size_t closed = 0;  // leading messages of `kept` repaired for good; the open group follows
    bool current = false;    // whether `kept` shows every record folded

    void close_groups();
    std::shared_ptr<std::vector<Message>> writable();
};

// Moves finished groups from the assembly into `kept`. For user, assistant, tool, tool, the scan
// stops at the assistant: the user message is closed, and the assistant with its two results stays
// open.
void ConversationKeeper::State::close_groups() {
    std::vector<Message>& out = assembly->out;
    std::size_t open = out.size();
    while (open > 0 && out[open - 1].role == Role::Tool) --open;
    if (open == 0) {
        // Tool results with no message before them answer nothing, now or later.
        out.clear();
        return;
    }
    --open;  // the last group starts at the last message that is not a tool result
    // Just one group is present, and it may still gain tool results.
    if (open == 0) return;
    std::vector<Message> finished(std::make_move_iterator(out.begin()),
                                  std::make_move_iterator(out.begin() + static_cast<std::ptrdiff_t>(open)));
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(open));
    repair_tool_pairing(finished);
    // writable cuts off the earlier rendering of the open group first; otherwise those messages
    // would appear twice once the closed ones are added.
    std::shared_ptr<std::vector<Message>> target = writable();
    target->insert(target->end(), std::make_move_iterator(finished.begin()), std::make_move_iterator(finished.end()));
    closed = target->size();
}

// `kept` cut back to its closed groups, changed in place unless a caller still holds it.
std::shared_ptr<std::vector<Message>> ConversationKeeper::State::writable() {
    // A count of 1 means that the state is the sole holder, so the vector can change in place.
    // Otherwise the closed part is copied, and the conversation a caller already holds stays as it
    // was.
    if (kept.use_count() == 1) {
        kept->erase(kept->begin() + static_cast<std::ptrdiff_t>(closed), kept->end());
    } else {
        kept = std::make_shared<std::vector<Message>>(kept->begin(), kept->begin() + static_cast<std::ptrdiff_t>(closed));
    }
    return kept;
}

ConversationKeeper::ConversationKeeper() : state_(std::make_unique<State>()) {}
// Defined here, where State is a complete type, because unique_ptr needs that to delete it.
ConversationKeeper::~ConversationKeeper() = default;

void ConversationKeeper::rebuild(const std::vector<EventRecord>& all) {
    State& s = *state_;
    // Emptied first: a rebuild that fails part way leaves nothing for a later fold to build on,
    // and `through() == 0` makes the next look rebuild from the whole log.
    s.assembly.reset();
    s.through = 0;
    s.current = false;
    // The old assembly is already gone at this point, so nothing refers to the facts while they
    // are replaced.
    s.facts = first_pass(all);
    s.assembly.emplace(s.facts, /*display=*/false);
    // A new vector rather than a cleared one, since callers may still hold the old.
    s.kept = std::make_shared<std::vector<Message>>();
    s.closed = 0;
    for (const EventRecord& r : all) s.assembly->add(r);
    // Set after the records are added, so a failure before this point leaves it at 0.
    s.through = all.empty() ? 0 : all.back().seq;
    s.current = false;
}

bool ConversationKeeper::append(const std::vector<EventRecord>& records) {
    State& s = *state_;
    // Without a rebuild that got as far as creating the assembly there are no facts to fold
    // against, and the caller has to rebuild.
    if (!s.assembly) return false;
    // The whole batch is checked before a record is folded, so a refusal leaves the state
    // unchanged.
    for (const EventRecord& r : records)
        if (reshapes_history(r.event)) return false;
    for (const EventRecord& r : records) {
        // The one fact an ordinary record adds: the names of the calls a reply makes.
        if (const auto* reply = std::get_if<ev::AssistantMessage>(&r.event))
            for (const auto& call : reply->tool_calls) s.facts.call_names[call.id] = call.name;
        s.assembly->add(r);
        s.through = r.seq;
        s.current = false;
    }
    return true;
}

// Returns the cached vector if nothing was folded since the last call. Otherwise it closes
// finished groups, cuts `kept` back to them and adds a repaired rendering of the open group.
std::shared_ptr<const std::vector<Message>> ConversationKeeper::messages() {
    State& s = *state_;
    if (s.current) return s.kept;
    if (s.assembly) s.close_groups();
    std::shared_ptr<std::vector<Message>> target = s.writable();
    if (s.assembly) {
        // Repaired as a copy: real results may still arrive for this group, and the assembly must
        // keep it unrepaired until it closes.
        std::vector<Message> open = s.assembly->out;
        repair_tool_pairing(open);
        target->insert(target->end(), std::make_move_iterator(open.begin()), std::make_move_iterator(open.end()));
    }
    s.current = true;
    return s.kept;
}

std::uint64_t ConversationKeeper::through() const { return state_->through; }
bool ConversationKeeper::has_pins() const { return !state_->facts.pins.empty(); }

}  // namespace quorvel::kernel::message
