// Rebuilding the model-visible and the display conversation from a session log.
#include "harness/message_assembly.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include <openssl/evp.h>

#include "base/utf8.hpp"
#include "kernel/message_list.hpp"

namespace quorvel::harness {

namespace ev = kernel::session::ev;
using kernel::Message;
using kernel::Role;
using Kind = kernel::session::InjectionOrigin::Kind;

namespace {

// Turns a session log into conversation messages in two passes. The first gathers what later
// records say about earlier ones: rewinds, compactions, rewrites, undone turns and pins. The
// second walks the log in order, skips what those facts rule out and builds a message from what
// remains. The helpers in `message` reuse the first pass to filter undone turns and check pinned
// texts, so both views rest on the same facts. The log itself is never changed.
struct Range {
    std::uint64_t first = 0;
    std::uint64_t last = 0;  // rewound: excluded; compacted: included
};

// `source` is the sequence number of the pinned user message; the size and hash are what
// `verify_task_specs` compares with its logged text.
struct Pin {
    std::uint64_t source = 0;
    std::uint64_t bytes = 0;
    std::string sha256;
};

// The working sets of the first pass.
struct Facts {
    // The two kinds of range are open at opposite ends. A rewind to 12 logged at 20 withdraws 12
    // to 19 and leaves record 20 itself; a compaction from 10 through 40 covers 11 to 40 and
    // leaves 10.
    std::vector<Range> rewound;    // [first, last)
    std::vector<Range> compacted;  // (first, last]
    std::optional<std::string> summary;
    std::uint64_t latest_compacted = 0;
    std::map<std::uint64_t, std::string> rewritten;
    // Tool results up to and including this sequence number are shown as digests; zero stubs none
    // as long as sequence numbers start above zero.
    std::uint64_t stub_horizon = 0;
    std::set<std::uint64_t> undone;
    std::vector<Pin> pins;  // pin order
    std::map<std::string, std::string> call_names;
    std::uint64_t latest_memory = 0;

    bool is_rewound(std::uint64_t seq) const {
        return std::any_of(rewound.begin(), rewound.end(),
                           [seq](const Range& r) { return seq >= r.first && seq < r.last; });
    }
    bool is_compacted(std::uint64_t seq) const {
        return std::any_of(compacted.begin(), compacted.end(),
                           [seq](const Range& r) { return seq > r.first && seq <= r.last; });
    }
    bool is_pinned(std::uint64_t seq) const {
        return std::any_of(pins.begin(), pins.end(), [seq](const Pin& p) { return p.source == seq; });
    }
};

// Injections of these kinds stay when their turn is undone; the others, such as reminders and peer
// messages, go with the turn. The assembler and `events_without_undone_turns` both ask here, so
// they agree.
bool survives_undo(const kernel::session::InjectionOrigin& origin) {
    return origin.kind == Kind::Memory || origin.kind == Kind::CompactionSummary ||
           origin.kind == Kind::PersonToMember || origin.kind == Kind::TeamNote;
}

Facts first_pass(const std::vector<LogRecord>& events) {
    Facts facts;
    // Rewinds need a loop of their own, because a rewind is logged after the records it withdraws
    // and the next loop must already know every range. A rewind of code only leaves the
    // conversation alone.
    for (const LogRecord& r : events)
        if (const auto* rw = std::get_if<ev::Rewound>(&r.event); rw && rw->scope != kernel::session::RewindScope::Code)
            facts.rewound.push_back(Range{rw->to, r.seq});
    // Pins are kept per source: a later record for the same message replaces the earlier one.
    std::vector<std::pair<std::uint64_t, ev::ContextRetention>> retention;
    for (const LogRecord& r : events) {
        // A withdrawn record has no effect on the facts gathered in this loop: a rewound
        // compaction, for example, gives neither its range nor its summary, so the messages it had
        // covered come back.
        if (facts.is_rewound(r.seq)) continue;
        std::visit(
            [&](const auto& e) {
                using T = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<T, ev::Compacted>) {
                    facts.compacted.push_back(Range{e.from, e.through});
                    if (r.seq >= facts.latest_compacted) {
                        facts.latest_compacted = r.seq;
                        facts.summary = e.summary;
                    }
                } else if constexpr (std::is_same_v<T, ev::MessagesRewritten>) {
                    // Keyed by the sequence number of the message rewritten, so the last rewrite
                    // in the log wins.
                    for (const auto& t : e.texts) facts.rewritten[t.seq] = t.text;
                } else if constexpr (std::is_same_v<T, ev::ToolResultsStubbed>) {
                    facts.stub_horizon = std::max(facts.stub_horizon, e.through);
                } else if constexpr (std::is_same_v<T, ev::Interrupted>) {
                    if (e.undone) facts.undone.insert(e.turn);
                } else if constexpr (std::is_same_v<T, ev::ContextRetention>) {
                    // Held back until the loop ends, since the interruption that undoes this
                    // record's turn may come later in the log.
                    retention.emplace_back(r.seq, e);
                } else if constexpr (std::is_same_v<T, ev::AssistantMessage>) {
                    for (const auto& call : e.tool_calls) facts.call_names[call.id] = call.name;
                }
            },
            r.event);
    }
    // Replays the pin changes in log order, leaving out those made in undone turns. Pinning A, B
    // and then A again updates A in place and keeps the order A, B; unpinning A before pinning it
    // again gives B, A. The order matters because `verify_task_specs` numbers the specifications
    // by it.
    for (const auto& [seq, e] : retention) {
        if (facts.undone.count(e.turn)) continue;
        auto it = std::find_if(facts.pins.begin(), facts.pins.end(), [&](const Pin& p) { return p.source == e.source; });
        if (!e.active) {
            if (it != facts.pins.end()) facts.pins.erase(it);
        } else if (it == facts.pins.end()) {
            facts.pins.push_back(Pin{e.source, e.bytes, e.sha256});
        } else {
            it->bytes = e.bytes;
            it->sha256 = e.sha256;
        }
    }
    // The latest memory injection is the one kept; those inside rewound ranges still count.
    for (const LogRecord& r : events)
        if (const auto* inj = std::get_if<ev::Injected>(&r.event); inj && inj->origin.kind == Kind::Memory)
            facts.latest_memory = r.seq;
    return facts;
}

// Writes two lower-case digits per byte, high half first, so byte 0x3f becomes `3f`. The result is
// compared as text with the stored hash, so the case of the digits matters.
std::string sha256_hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 0xF]);
    }
    return out;
}

// Gives injected text the user role but marks it synthetic, a mark the branch for real user
// messages does not set.
Message user_message(std::string text) {
    Message m;
    m.role = Role::User;
    m.text = std::move(text);
    m.synthetic = true;
    return m;
}

}  // namespace

// `display` does not change which records are chosen. It swaps the origin labels, leaves out the
// notes put before retained user texts and adds the assistant's metadata.
std::vector<Message> assemble_provider_messages(const std::vector<LogRecord>& events, bool display) {
    const Facts facts = first_pass(events);
    std::vector<Message> out;
    // The summary of the latest compaction still in force goes first, ahead of the messages it did
    // not cover.
    if (facts.summary) {
        Message m;
        m.role = Role::System;
        m.text = *facts.summary;
        m.synthetic = true;
        out.push_back(std::move(m));
    }
    // Both serve the interruption branch: the calls emitted so far for each turn, and the ids of
    // calls that already have a result.
    std::map<std::uint64_t, std::vector<std::string>> turn_calls;
    std::set<std::string> answered;
    auto text_of = [&](std::uint64_t seq, const std::string& text) -> std::string {
        auto it = facts.rewritten.find(seq);
        return it == facts.rewritten.end() ? text : it->second;
    };

    for (const LogRecord& r : events) {
        const std::uint64_t seq = r.seq;
        const std::uint64_t turn = kernel::session::event_turn(r.event);
        const auto* inj = std::get_if<ev::Injected>(&r.event);
        const auto* user = std::get_if<ev::UserMessage>(&r.event);
        // Memory and compaction summary injections get past a rewind, and past the compaction and
        // undo tests below as well. The switch further down then drops those that are out of date.
        if (facts.is_rewound(seq)) {
            if (!inj || (inj->origin.kind != Kind::Memory && inj->origin.kind != Kind::CompactionSummary)) continue;
        } else {
            // A pin or being the latest memory saves a record from compaction only; a pinned
            // message in an undone turn is still dropped by the next test. Interruption records
            // pass that test so that the marker for the undone turn still appears.
            const bool pinned = user && facts.is_pinned(seq);
            const bool latest_memory = inj && inj->origin.kind == Kind::Memory && seq == facts.latest_memory;
            if (facts.is_compacted(seq) && !pinned && !latest_memory) continue;
            if (facts.undone.count(turn) && !std::holds_alternative<ev::Interrupted>(r.event) &&
                !(inj && survives_undo(inj->origin)))
                continue;
        }

        if (user) {
            Message m;
            m.role = Role::User;
            m.text = text_of(seq, user->text);
            m.images = user->images;
            // The pin is tested first, so a message both pinned and kept by a compaction gets only
            // the pin's label and note. The second case takes user messages at or before the start
            // of a compaction: with one from 10 through 40, the message at 10 is labelled as
            // retained. A start of zero means nothing was kept ahead of it.
            if (facts.is_pinned(seq)) {
                if (display) {
                    m.internal_origin = std::string(kernel::message::kRetainedContextOriginalOrigin);
                } else {
                    m.internal_origin = std::string(kernel::message::kRetainedContextOrigin);
                    m.text = std::string(kernel::message::kTaskSpecNote) + m.text;
                }
            } else if (std::any_of(facts.compacted.begin(), facts.compacted.end(),
                                   [seq](const Range& c) { return c.first != 0 && seq <= c.first; })) {
                if (display) {
                    m.internal_origin = "compaction_retained_user";
                } else {
                    m.internal_origin = std::string(kernel::message::kCompactionRetainedOrigin);
                    m.text = std::string(kernel::message::kCompactionRetainedNote) + m.text;
                }
            }
            out.push_back(std::move(m));
        } else if (const auto* a = std::get_if<ev::AssistantMessage>(&r.event)) {
            Message m;
            m.role = Role::Assistant;
            m.text = text_of(seq, a->text);
            m.tool_calls = a->tool_calls;
            if (!a->reasoning.empty()) m.reasoning = a->reasoning;
            m.reasoning_blocks = a->reasoning_blocks;
            if (display) m.meta = a->meta;
            for (const auto& call : a->tool_calls) turn_calls[a->turn].push_back(call.id);
            out.push_back(std::move(m));
        } else if (const auto* p = std::get_if<ev::PartialReply>(&r.event)) {
            // A partial reply that holds only reasoning yields no message.
            if (p->text.empty()) continue;
            Message m;
            m.role = Role::Assistant;
            m.text = p->text;
            out.push_back(std::move(m));
        } else if (const auto* t = std::get_if<ev::ToolResultLogged>(&r.event)) {
            Message m;
            m.role = Role::Tool;
            m.tool_call_id = t->call_id;
            m.is_error = t->is_error;
            // A rewrite wins over stubbing, whatever the position. Otherwise, with the horizon at
            // 30, the result at 30 becomes a digest and the one at 31 keeps its full text. Images
            // are copied in each case.
            if (auto it = facts.rewritten.find(seq); it != facts.rewritten.end()) {
                m.text = it->second;
            } else if (seq > facts.stub_horizon) {
                m.text = t->content;
            } else {
                auto name = facts.call_names.find(t->call_id);
                m.text = message::tool_result_digest(name == facts.call_names.end() ? "tool" : name->second,
                                                     t->content, !t->is_error);
            }
            m.images = t->images;
            answered.insert(t->call_id);
            out.push_back(std::move(m));
        } else if (const auto* i = std::get_if<ev::Interrupted>(&r.event)) {
            // Gives each call of the turn that has no result yet a cancelled answer marked as an
            // error, so no call is left open. Inserting the id both tests and records it, so a
            // second interruption of the same turn adds no duplicate. An undone turn needs none of
            // this, as its assistant messages were skipped.
            if (!i->undone) {
                for (const std::string& id : turn_calls[i->turn]) {
                    if (!answered.insert(id).second) continue;
                    Message m;
                    m.role = Role::Tool;
                    m.tool_call_id = id;
                    m.text = std::string(kernel::message::kCancelledAnswer);
                    m.is_error = true;
                    out.push_back(std::move(m));
                }
            }
            out.push_back(kernel::message::user_interruption_marker());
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
                    // Only the newest memory is shown, and a summary injected before the latest
                    // compaction is left out because that compaction's own summary replaces it.
                    if (o.kind == Kind::Memory && seq != facts.latest_memory) break;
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
    // Records are skipped one by one, so a call and its result can be parted: a compaction through
    // 40 drops a call at 40 but keeps its result at 41. The repair therefore runs last, on the
    // finished list.
    kernel::message::repair_tool_pairing(out);
    return out;
}

namespace message {

// Joins the turns undone by an interruption with those whose start was rewound. A turn that began
// before the rewound range is not counted, even if its later records were withdrawn. The set makes
// the result ascending and free of duplicates.
std::vector<std::uint64_t> undone_turns(const std::vector<LogRecord>& events) {
    const Facts facts = first_pass(events);
    std::set<std::uint64_t> turns = facts.undone;
    for (const LogRecord& r : events)
        if (const auto* s = std::get_if<ev::TurnStart>(&r.event); s && facts.is_rewound(r.seq)) turns.insert(s->turn);
    return {turns.begin(), turns.end()};
}

std::vector<LogRecord> events_without_undone_turns(const std::vector<LogRecord>& events) {
    const Facts facts = first_pass(events);
    const std::vector<std::uint64_t> list = undone_turns(events);
    const std::set<std::uint64_t> undone(list.begin(), list.end());
    std::vector<LogRecord> kept;
    for (const LogRecord& r : events) {
        // Stricter than the assembler: even memory and summary injections are dropped inside a
        // rewound range.
        if (facts.is_rewound(r.seq)) continue;
        if (undone.count(kernel::session::event_turn(r.event))) {
            const auto* inj = std::get_if<ev::Injected>(&r.event);
            // Interruption and pin records of undone turns stay so that a first pass over the
            // filtered log still learns which turns were undone and ignores the pins made in them.
            const bool keep = std::holds_alternative<ev::ContextRetention>(r.event) ||
                              std::holds_alternative<ev::Interrupted>(r.event) || (inj && survives_undo(inj->origin));
            if (!keep) continue;
        }
        kept.push_back(r);
    }
    return kept;
}

std::vector<Message> assemble_live_turns(const std::vector<LogRecord>& events) {
    return assemble_from_log(events_without_undone_turns(events));
}

// Answers the sequence numbers of the start records, not turn numbers; a turn without a start
// record adds nothing.
std::vector<std::uint64_t> turn_start_ids(const std::vector<LogRecord>& events, const std::set<std::uint64_t>& turns) {
    std::vector<std::uint64_t> ids;
    for (const LogRecord& r : events)
        if (const auto* s = std::get_if<ev::TurnStart>(&r.event); s && turns.count(s->turn)) ids.push_back(r.seq);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Stops at the first pin that fails, so a successful result holds every pinned text in pin order.
// Numbers start at 1. The search covers live records only, so a pin whose message was undone or
// rewound counts as missing.
Result<std::vector<PinnedSpec>> verify_task_specs(const std::vector<LogRecord>& events) {
    const Facts facts = first_pass(events);
    const std::vector<LogRecord> live = events_without_undone_turns(events);
    std::vector<PinnedSpec> specs;
    std::uint64_t number = 0;
    for (const Pin& pin : facts.pins) {
        ++number;
        auto it = std::find_if(live.begin(), live.end(), [&](const LogRecord& r) {
            return r.seq == pin.source && std::holds_alternative<ev::UserMessage>(r.event);
        });
        if (it == live.end())
            return Error(ErrorKind::invalid_data, "Task specification #" + std::to_string(number) +
                                                      " is missing or withdrawn. Unpin it before continuing.");
        const std::string& text = std::get<ev::UserMessage>(it->event).text;
        // Checks the logged text, not a rewritten one. The size is compared first, which spares
        // hashing when it already differs.
        if (text.size() != pin.bytes || sha256_hex(text) != pin.sha256)
            return Error(ErrorKind::invalid_data,
                         "Task specification #" + std::to_string(number) +
                             " failed integrity validation. Unpin or restore it before continuing.");
        specs.push_back(PinnedSpec{number, text});
    }
    return specs;
}

// Sums up a result in one line: tool `grep` with the text `a\r\nb\n` gives `[grep ok: 2 lines,
// first: a]`. The final newline adds no extra line, but blank lines in between are counted.
std::string tool_result_digest(std::string_view tool, std::string_view result, bool success) {
    std::vector<std::string_view> lines;
    std::string_view rest = result;
    while (!rest.empty()) {
        std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    std::string first = "(empty)";
    if (!lines.empty()) {
        std::string_view chosen = lines[0];
        // A leading elapsed-time line says little about the content, so the second line is quoted
        // instead, though the count still includes the first.
        if (chosen.starts_with("[elapsed:") && lines.size() > 1) chosen = lines[1];
        first = std::string(utf8::truncate_scalars(chosen, 80));
    }
    return "[" + std::string(tool) + " " + (success ? "ok" : "FAILED") + ": " + std::to_string(lines.size()) +
           " lines, first: " + first + "]";
}

// Counts a token per four bytes plus 4 for each message, with at least one for the content, so an
// empty text costs 5. With images, only the text and 1600 per image count: 400 bytes and one image
// give 100 + 1600 + 4 = 1704. Tool calls and reasoning are left out in that case.
std::uint32_t estimate_tokens(const kernel::Message& message) {
    const std::uint32_t text = static_cast<std::uint32_t>(message.text.size());
    if (!message.images.empty())
        return text / 4 + 1600 * static_cast<std::uint32_t>(message.images.size()) + 4 + (text < 4 ? 1 : 0);
    std::uint32_t bytes = text;
    if (message.role == kernel::Role::Tool) {
        bytes += 10;
    } else {
        for (const kernel::ToolCall& call : message.tool_calls)
            bytes += static_cast<std::uint32_t>(call.name.size() + call.arguments.size() + 20);
        if (message.reasoning) bytes += static_cast<std::uint32_t>(message.reasoning->size());
    }
    return bytes / 4 + 4 + (bytes < 4 ? 1 : 0);
}

std::uint64_t estimate_tokens(const std::vector<kernel::Message>& messages) {
    std::uint64_t total = 0;
    for (const kernel::Message& message : messages) total += estimate_tokens(message);
    return total;
}

}  // namespace message

}  // namespace quorvel::harness
