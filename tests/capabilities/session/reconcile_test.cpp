// Converting messages to events, conversation equivalence, and reconciling a log with a message
// list: no change, one rewind, one compaction, a full replacement, and a replacement that would
// change nothing.
#include "capabilities/session/reconcile.hpp"

#include <gtest/gtest.h>

#include "capabilities/session/store_fixture.hpp"
#include "kernel/message_assembly.hpp"
#include "kernel/message_list.hpp"
#include "kernel/session/header.hpp"

namespace quorvel::capabilities::session::reconcile_test {

using namespace testing;
using kernel::ImageContent;
using kernel::MessageMeta;
using kernel::Role;
using kernel::ToolCall;
using kernel::session::InjectionOrigin;
using kernel::session::RewindScope;
namespace ev = kernel::session::ev;
using Events = std::vector<SessionEvent>;
using Origin = InjectionOrigin::Kind;

Message msg(Role role, std::string text, bool synthetic = false) {
    Message m;
    m.role = role;
    m.text = std::move(text);
    m.synthetic = synthetic;
    return m;
}
// Metadata is attached only when an id or a round is given, so a plain answer has none at all,
// which is not the same as metadata holding zeros.
Message answer(std::string text, std::uint64_t turn_id = 0, std::uint32_t round = 0) {
    Message m = msg(Role::Assistant, std::move(text));
    if (turn_id != 0 || round != 0) {
        MessageMeta meta;
        meta.turn_id = turn_id;
        meta.round = round;
        m.meta = meta;
    }
    return m;
}
Message tool(std::optional<std::string> id, std::string text) {
    Message m = msg(Role::Tool, std::move(text));
    m.tool_call_id = std::move(id);
    return m;
}
// Uses the same image as `png` in the conversion table, so the expected events can be compared
// with it directly.
Message with_images(Message m) {
    m.images = {ImageContent{"image/png", "iVBO"}};
    return m;
}
ev::AssistantMessage reply_event(std::uint64_t turn, std::uint32_t round, std::string text,
                                 std::optional<MessageMeta> meta = std::nullopt) {
    ev::AssistantMessage e;
    e.turn = turn;
    e.round = round;
    e.text = std::move(text);
    e.meta = std::move(meta);
    return e;
}

// Braced arguments are evaluated from left to right, so `seq` is raised before the time is formed:
// the first record has seq 1 and time 1001.
std::vector<EventRecord> numbered_log(Events events) {
    std::vector<EventRecord> log;
    std::uint64_t seq = 0;
    for (auto& e : events) log.push_back(EventRecord{std::move(e), ++seq, 1000 + seq});
    return log;
}
// Drops seqs and times, so that a table can list bare events.
Events events_of(const std::vector<EventRecord>& records) {
    Events out;
    for (const auto& r : records) out.push_back(r.event);
    return out;
}

// Three turns: prompts "p1".."p3" at seq 1, 4, 7, each answered.
std::vector<EventRecord> three_turns() {
    // Three records a turn and no TurnEnd, so the log ends at seq 9.
    Events events;
    for (std::uint64_t t = 1; t <= 3; ++t) {
        events.push_back(ev::TurnStart{t});
        events.push_back(ev::UserMessage{t, "p" + std::to_string(t), {}});
        events.push_back(reply_event(t, 1, "a" + std::to_string(t)));
    }
    return numbered_log(std::move(events));
}

TEST(EventsFromMessages, ConversionTable) {
    // Replies keep the metadata they came with even when their event gets another turn: "y" says
    // turn 3 but is logged in turn 6 with its metadata unchanged.
    MessageMeta meta5;
    meta5.turn_id = 5;
    meta5.round = 0;
    MessageMeta meta3;
    meta3.turn_id = 3;
    struct Case {
        const char* name;
        std::vector<Message> messages;
        std::uint64_t turn_counter;  // 0: as history_from_messages computes it
        Events expected;
    };
    const ImageContent png{"image/png", "iVBO"};
    // Turn ids come from metadata only while they rise: 5 is taken, then 3 is not above it and the
    // next turn is 6. Rounds work alike: 4 is larger than the 1 it would have been, so the next
    // reply is round 5. The turn end appears only in the case that sets the counter to 9, beyond
    // the last turn, 1.
    const std::vector<Case> cases = {
        {"system prompt left out, first reply is round 1",
         {msg(Role::System, "sys"), msg(Role::User, "hi"), answer("hello")},
         0,
         {ev::TurnStart{1}, ev::UserMessage{1, "hi", {}}, reply_event(1, 1, "hello")}},
        {"turn ids from metadata must grow",
         {msg(Role::User, "a"), answer("x", 5), msg(Role::User, "b"), answer("y", 3)},
         0,
         {ev::TurnStart{5}, ev::UserMessage{5, "a", {}}, reply_event(5, 1, "x", meta5), ev::TurnStart{6},
          ev::UserMessage{6, "b", {}}, reply_event(6, 1, "y", meta3)}},
        {"round from metadata when it is larger, tool result without id, closing turn end",
         {msg(Role::User, "a"), answer("r", 0, 4), tool(std::nullopt, "out"), answer("s")},
         9,
         {ev::TurnStart{1}, ev::UserMessage{1, "a", {}}, reply_event(1, 4, "r", [] {
              // Matches what answer("r", 0, 4) attaches: a round but no turn id, so the turn is
              // still numbered by counting.
              MessageMeta m;
              m.round = 4;
              return m;
          }()),
          ev::ToolResultLogged{1, 4, "", "out", false, {}}, reply_event(1, 5, "s"),
          ev::TurnEnd{9, kernel::StopReason::Stopped, std::nullopt}}},
        {"image-only synthetic user message joins the tool result before it",
         {msg(Role::User, "a"), tool("c1", "shot"), with_images(msg(Role::User, "", true))},
         0,
         {ev::TurnStart{1}, ev::UserMessage{1, "a", {}}, ev::ToolResultLogged{1, 0, "c1", "shot", false, {png}}}},
        {"after a reply it is a continuation",
         {msg(Role::User, "a"), answer("r"), with_images(msg(Role::User, "", true))},
         0,
         {ev::TurnStart{1}, ev::UserMessage{1, "a", {}}, reply_event(1, 1, "r"),
          ev::Injected{1, "", InjectionOrigin::simple(Origin::Continuation)}}},
        {"synthetic system messages: memory or summary, in the current turn",
         {msg(Role::System, "=== MEMORY ===\nm", true), msg(Role::User, "a"), msg(Role::System, "sum", true)},
         0,
         {ev::Injected{0, "=== MEMORY ===\nm", InjectionOrigin::simple(Origin::Memory)}, ev::TurnStart{1},
          ev::UserMessage{1, "a", {}}, ev::Injected{1, "sum", InjectionOrigin::simple(Origin::CompactionSummary)}}},
        {"prompt images kept",
         {with_images(msg(Role::User, "look"))},
         0,
         {ev::TurnStart{1}, ev::UserMessage{1, "look", {png}}}},
    };
    for (const Case& c : cases) {
        kernel::SessionSnapshot history = kernel::message::history_from_messages(c.messages);
        // Replaces the computed counter only where a case asks for it; 0 leaves it as it is.
        if (c.turn_counter != 0) history.turn_counter = c.turn_counter;
        const std::vector<EventRecord> records = events_from_messages(history);
        EXPECT_EQ(events_of(records), c.expected) << c.name;
        // Seqs run from 1 without gaps and times are 0, so placing the records after a log and
        // stamping them is left to the caller.
        for (std::size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(records[i].seq, i + 1) << c.name;
            EXPECT_EQ(records[i].at, 0u) << c.name;
        }
    }
}

TEST(MessagesEquivalent, MetadataAndSystemPromptsDoNotCountOtherFieldsDo) {
    const std::vector<Message> base = {msg(Role::User, "a"), answer("b", 1, 1)};
    Message origin = msg(Role::User, "a");
    // The text stays "a", so this field alone makes the difference.
    origin.internal_origin = "compaction_retained_user";
    struct Case {
        const char* name;
        std::vector<Message> other;
        bool equivalent;
    };
    // A plain system message is skipped in the comparison, but a synthetic one counts, as it is
    // part of the conversation: it holds a summary or a memory.
    const std::vector<Case> cases = {
        {"same", base, true},
        {"other metadata", {msg(Role::User, "a"), answer("b", 7, 3)}, true},
        {"no metadata", {msg(Role::User, "a"), answer("b")}, true},
        {"system prompt added", {msg(Role::System, "sys"), msg(Role::User, "a"), answer("b")}, true},
        {"synthetic system message added", {msg(Role::System, "sum", true), msg(Role::User, "a"), answer("b")}, false},
        {"internal origin", {origin, answer("b")}, false},
        {"text", {msg(Role::User, "a"), answer("c")}, false},
        {"shorter", {msg(Role::User, "a")}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(messages_equivalent(base, c.other), c.equivalent) << c.name;
}

TEST(SystemPromptText, LeadingNonSyntheticSystemMessages) {
    struct Case {
        std::vector<Message> messages;
        std::optional<std::string> text;
    };
    // The prompt is the unbroken run of plain system messages at the front, joined by a blank
    // line. A user message or a synthetic one ends the run, so "c" and the later "b" are left out.
    // An empty text gives no prompt rather than an empty one.
    const std::vector<Case> cases = {
        {{}, std::nullopt},
        {{msg(Role::System, "a"), msg(Role::System, "b"), msg(Role::User, "u"), msg(Role::System, "c")}, "a\n\nb"},
        {{msg(Role::System, "a"), msg(Role::System, "s", true), msg(Role::System, "b")}, "a"},
        {{msg(Role::System, "s", true), msg(Role::System, "a")}, std::nullopt},
        {{msg(Role::System, "")}, std::nullopt},
        {{msg(Role::User, "u")}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(system_prompt_text(c.messages), c.text);
}

TEST(ReconcileEvents, ResultsTable) {
    const std::vector<EventRecord> log = three_turns();
    const std::vector<Message> conversation = kernel::message::assemble_for_display(log);
    // The conversation is p1, a1, p2, a2, p3, a3, so dropping two messages takes away exactly turn
    // 3.
    std::vector<Message> without_last(conversation.begin(), conversation.end() - 2);
    // The shape a compaction through seq 6 leaves: its summary, then turn 3 untouched.
    std::vector<Message> summarised = {msg(Role::System, "the summary", true), msg(Role::User, "p3"), answer("a3")};
    // The same shape with a memory's text in front. Logged as a compaction it would turn the
    // memory into a summary, so the log must be replaced instead.
    std::vector<Message> memory_first = {msg(Role::System, "=== MEMORY ===\nx", true), msg(Role::User, "p3"),
                                         answer("a3")};
    std::vector<Message> with_prompt = conversation;
    with_prompt.insert(with_prompt.begin(), msg(Role::System, "you are a helper"));
    struct Case {
        const char* name;
        std::vector<Message> target;
        Events expected;
    };
    // The events carry turn 3, the highest in the log. A replacement first rewinds to the first
    // turn's start, then numbers its turns from 4, so ids already used do not come back; "fresh"
    // still keeps the metadata of turn 1.
    const std::vector<Case> cases = {
        {"already equal", conversation, {}},
        {"equal but for the system prompt", with_prompt, {}},
        {"last turn taken back", without_last, {ev::Rewound{3, 7, RewindScope::Conversation}}},
        {"all turns taken back", {}, {ev::Rewound{3, 1, RewindScope::Conversation}}},
        {"compacted up to the last turn", summarised, {ev::Compacted{3, 6, "the summary", 0}}},
        {"memory first is not a compaction",
         memory_first,
         {ev::Rewound{3, 1, RewindScope::Conversation},
          ev::Injected{3, "=== MEMORY ===\nx", InjectionOrigin::simple(Origin::Memory)}, ev::TurnStart{4},
          ev::UserMessage{4, "p3", {}}, reply_event(4, 1, "a3")}},
        {"unrelated: replaced, turns after the log's",
         {msg(Role::User, "new"), answer("fresh", 1, 1), msg(Role::User, "again")},
         {ev::Rewound{3, 1, RewindScope::Conversation}, ev::TurnStart{4}, ev::UserMessage{4, "new", {}},
          reply_event(4, 1, "fresh", answer("", 1, 1).meta), ev::TurnStart{5}, ev::UserMessage{5, "again", {}}}},
    };
    // Two checks per case: the exact events, then that applying them really gives the target, so a
    // wrong entry in the table cannot pass unnoticed.
    for (const Case& c : cases) {
        const Events got = reconcile_events(log, c.target);
        EXPECT_EQ(got, c.expected) << c.name;
        // Whatever is returned brings the log to the target.
        std::vector<EventRecord> after = log;
        std::uint64_t seq = log.back().seq;
        for (const auto& e : got) after.push_back(EventRecord{e, ++seq, 0});
        EXPECT_TRUE(messages_equivalent(kernel::message::assemble_for_display(after), c.target)) << c.name;
    }
}

TEST(ReconcileEvents, EmptyLogIsReplacedFromSeqOne) {
    // With nothing on either side there is nothing to append, not even a rewind.
    EXPECT_EQ(reconcile_events({}, {}), Events{});
    // The log has no turn to go back to, so the rewind names seq 1, the first free one, and turn
    // 0.
    EXPECT_EQ(reconcile_events({}, {msg(Role::User, "a")}),
              (Events{ev::Rewound{0, 1, RewindScope::Conversation}, ev::TurnStart{1}, ev::UserMessage{1, "a", {}}}));
}

// A target that conversion cannot reproduce exactly: once its replacement is in the log, the
// log's conversation no longer changes by appending it again, so nothing more is appended.
TEST(ReconcileEvents, AReplacementThatChangesNothingIsNotRepeated) {
    // Each target below has something that conversion to events loses. Comparing with the target
    // alone would then never find the two equal, and each reconcile would append the same
    // replacement again.
    Message retained = msg(Role::User, "keep this spec");
    retained.internal_origin = "explicitly_retained_user_context_original";
    Message compaction_kept = msg(Role::User, "old ask");
    compaction_kept.internal_origin = "compaction_retained_user";
    Message thought = answer("done");
    thought.reasoning = "";  // stored as no reasoning
    // Summaries and memories outlive the rewind that opens every replacement.
    Message summary = msg(Role::System, "Earlier work, summarised.");
    summary.synthetic = true;
    Message memory = msg(Role::System, "=== MEMORY ===\nprefers tabs");
    memory.synthetic = true;
    // The last two put a summary or a memory in front of a reply that cannot be reproduced, so the
    // log after the replacement has one that survives a further rewind as well.
    const std::vector<std::vector<Message>> targets = {
        {retained, answer("ok")},
        {compaction_kept, answer("ok"), msg(Role::User, "next")},
        {msg(Role::User, "go"), answer("stop"), kernel::message::user_interruption_marker()},
        {msg(Role::User, "go"), thought},
        {summary, msg(Role::User, "go"), thought},
        {memory, msg(Role::User, "go"), thought},
    };
    for (const auto& target : targets) {
        std::vector<EventRecord> log = three_turns();
        const Events first = reconcile_events(log, target);
        // The log must be replaced once before the second reconcile can mean anything.
        ASSERT_FALSE(first.empty());
        std::uint64_t seq = log.back().seq;
        for (const auto& e : first) log.push_back(EventRecord{e, ++seq, 0});
        // Makes sure that the target is still not matched; otherwise the empty result below would
        // come from plain equality and prove nothing about repeated replacements.
        ASSERT_FALSE(messages_equivalent(kernel::message::assemble_for_display(log), target));
        EXPECT_TRUE(reconcile_events(log, target).empty()) << target.front().text;
    }
}

// Every rewind and compaction the log allows, tried one by one from the last turn: the trials a
// reconcile skips as unable to reach the target must never include the one that does.
std::optional<Events> first_matching_trial(const std::vector<EventRecord>& log, const std::vector<Message>& target) {
    // Rewinds and compactions carry the log's highest turn, so the events built here can equal
    // those of reconcile_events field by field.
    std::uint64_t top = 0;
    std::vector<std::uint64_t> starts;
    for (const auto& r : log) {
        top = std::max(top, kernel::session::event_turn(r.event));
        if (std::holds_alternative<ev::TurnStart>(r.event)) starts.push_back(r.seq);
    }
    // Appends the event to a copy of the log and compares the conversations. The log must not be
    // empty, as the new seq follows its last record.
    auto reaches = [&](const SessionEvent& e) {
        std::vector<EventRecord> tried = log;
        tried.push_back(EventRecord{e, log.back().seq + 1, 0});
        return messages_equivalent(kernel::message::assemble_for_display(tried), target);
    };
    // From the last start backwards, so among several rewinds that match, the one taking away
    // least wins. Compactions are tried only after every rewind has failed.
    for (auto s = starts.rbegin(); s != starts.rend(); ++s) {
        const SessionEvent rewind = ev::Rewound{top, *s, RewindScope::Conversation};
        if (reaches(rewind)) return Events{rewind};
    }
    // A compaction puts its summary in front as a synthetic system message, so a target without
    // one cannot come from it. The text of that message serves as the summary to try.
    if (!target.empty() && target.front().role == Role::System && target.front().synthetic) {
        for (auto s = starts.rbegin(); s != starts.rend(); ++s) {
            const SessionEvent compact = ev::Compacted{top, *s - 1, target.front().text, 0};
            if (reaches(compact)) return Events{compact};
        }
    }
    // No single event leads to the target; the log may already match it or need a full
    // replacement.
    return std::nullopt;
}

TEST(ReconcileEvents, FindsTheSameTrialAsTryingEveryOne) {
    // Turns hidden in every way a log can hide a prompt: a pin through a compaction, an undone
    // interruption, an earlier rewind, a memory and a summary outliving it.
    const std::string spec = "p1";
    // In this log the pin at seq 7 names p1's prompt at 2, the compaction at 8 covers through 6,
    // and the rewind at 19 goes back to turn 5's start at 15. The summary at 18 lies inside that
    // range; the memory at 23 comes after it.
    Events events = {ev::TurnStart{1}, ev::UserMessage{1, "p1", {}}, reply_event(1, 1, "a1"),
                     ev::TurnStart{2}, ev::UserMessage{2, "p2", {}}, reply_event(2, 1, "a2"),
                     ev::ContextRetention{2, 2, true, 2, "0"},
                     ev::Compacted{2, 6, "summary one", 0},
                     ev::TurnStart{3}, ev::UserMessage{3, "p3", {}}, reply_event(3, 1, "a3"),
                     ev::TurnStart{4}, ev::UserMessage{4, "p4", {}}, ev::Interrupted{4, true},
                     ev::TurnStart{5}, ev::UserMessage{5, "p5", {}}, reply_event(5, 1, "a5"),
                     ev::Injected{5, "summary two", InjectionOrigin::simple(Origin::CompactionSummary)},
                     ev::Rewound{5, 15, RewindScope::Conversation},
                     ev::TurnStart{6}, ev::UserMessage{6, "p6", {}}, reply_event(6, 1, "a6"),
                     ev::Injected{6, "=== MEMORY ===\nm", InjectionOrigin::simple(Origin::Memory)},
                     ev::TurnStart{7}, ev::UserMessage{7, "p7", {}}, reply_event(7, 1, "a7")};
    Events unpinned = events;
    // Index 6 is the pin. Later events move down one seq, but the numbers inside them stay, so the
    // rewind to 15 now names p5's prompt instead of its turn start.
    unpinned.erase(unpinned.begin() + 6);
    Events seven = events_of(three_turns());
    // Nine records of plain turns come first and move the rest up by three. The rewind to 15 then
    // names the start of turn 4 and takes back turns 4 and 5, and turn 3 occurs twice.
    seven.insert(seven.end(), events.begin() + 6, events.end());  // seq 1 still a prompt, pinned
    for (const Events& variant : {events, unpinned, seven}) {
        const std::vector<EventRecord> log = numbered_log(variant);
        std::uint64_t top = 0;
        for (const auto& r : log) top = std::max(top, kernel::session::event_turn(r.event));
        std::vector<std::vector<Message>> targets;
        for (const auto& r : log) {
            if (!std::holds_alternative<ev::TurnStart>(r.event)) continue;
            // Each start yields both kinds of trial, so by construction these conversations can be
            // reached by a single event.
            for (const SessionEvent& e : {SessionEvent{ev::Rewound{top, r.seq, RewindScope::Conversation}},
                                          SessionEvent{ev::Compacted{top, r.seq - 1, "summary three", 0}}}) {
                std::vector<EventRecord> tried = log;
                tried.push_back(EventRecord{e, log.back().seq + 1, 0});
                targets.push_back(kernel::message::assemble_for_display(tried));
                // Each conversation is kept twice and the copy loses its last message, which gives
                // a near miss that often no single event can reach.
                targets.push_back(targets.back());
                targets.back().pop_back();
            }
        }
        targets.push_back({msg(Role::User, "unrelated"), answer("sure")});
        for (const auto& target : targets) {
            const std::optional<Events> expected = first_matching_trial(log, target);
            const Events got = reconcile_events(log, target);
            // Where a trial matches, the very same event is required, so the order of preference
            // is tested too. Where none does, the result must be empty or a replacement of several
            // events; a lone event would be a trial that the full search had ruled out.
            if (expected) {
                EXPECT_EQ(got, *expected) << target.size() << " messages, first: " << target.front().text;
            } else {
                EXPECT_TRUE(got.empty() || got.size() > 1) << target.size() << " messages";
            }
        }
    }
}

TEST(ReadNativeEvents, NumbersAfterTheLogAndWritesNothing) {
    TempDir dir;
    std::string bytes = kernel::session::encode_header_line(kernel::session::SessionHeader{15, "s1", 1, {}, {}, 0, {}, {}});
    // Sequence numbers with a gap: new records follow the largest.
    std::vector<EventRecord> log = three_turns();
    // The log now runs 1 to 8 and then 20, so the next record must be 21; counting records would
    // give 10.
    log.back().seq = 20;
    for (const auto& r : log) bytes += kernel::session::format_event_line(r);
    write_plain(dir / "s1.events", bytes);

    std::vector<Message> target = kernel::message::assemble_for_display(log);
    // Leaves p1, a1, p2, a2, so the one event needed is a rewind to turn 3's start at seq 7.
    target.resize(4);
    // 777 is the time given to new records, in place of the 0 that conversion leaves.
    auto read = read_native_events(dir.path(), "s1", target, 777);
    ASSERT_TRUE(read) << read.error().to_string();
    ASSERT_EQ(read->appended.size(), 1u);
    EXPECT_EQ(read->appended[0], (EventRecord{ev::Rewound{3, 7, RewindScope::Conversation}, 21, 777}));
    EXPECT_EQ(read->all.size(), log.size() + 1);
    EXPECT_EQ(read->all.back(), read->appended[0]);
    // The length covers the header and the log as they are on disk, without the new record, which
    // is only in memory.
    EXPECT_EQ(read->log_len, bytes.size());
    // The records to append are returned and not written; the file stays as it was.
    EXPECT_EQ(read_file(dir / "s1.events"), bytes);

    auto missing = read_native_events(dir.path(), "none", target, 1);
    ASSERT_FALSE(missing);
    EXPECT_NE(store_error_as<store_err::NotFound>(missing.error()), nullptr);
    // The link leads to a valid log, so the refusal can only be due to its being a link.
    std::filesystem::create_symlink(dir / "s1.events", dir / "link.events");
    auto linked = read_native_events(dir.path(), "link", target, 1);
    ASSERT_FALSE(linked);
    EXPECT_NE(store_error_as<store_err::UnsafeFile>(linked.error()), nullptr);
    // An id is part of a file name, so one that would leave the directory is refused.
    EXPECT_FALSE(read_native_events(dir.path(), "../x", target, 1));
}

}  // namespace quorvel::capabilities::session::reconcile_test
