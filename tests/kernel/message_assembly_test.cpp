// Rebuilding conversations from a session log: undone turns, compactions, digests, pins, injections.
#include "kernel/message_assembly.hpp"

#include <random>

#include <gtest/gtest.h>

#include "base/hash.hpp"
#include "kernel/message_list.hpp"

namespace quorvel::kernel::message {
namespace {

using session::InjectionOrigin;
using session::SessionEvent;
using Log = std::vector<EventRecord>;
namespace ev = session::ev;

// Numbers the records from 1, so the record at index i has seq i + 1. The seqs in the trailing
// comments of these tests, and those named by compactions, rewinds and pins, depend on this.
Log numbered(std::vector<SessionEvent> events) {
    Log log;
    std::uint64_t seq = 0;
    for (auto& e : events) log.push_back(EventRecord{std::move(e), ++seq, 0});
    return log;
}

// Builds an assistant reply. A call id given here is what a later tool result must repeat to be
// matched with it.
ev::AssistantMessage reply(std::uint64_t turn, std::uint32_t round, std::string text,
                           std::vector<ToolCall> calls = {}) {
    ev::AssistantMessage m;
    m.turn = turn;
    m.round = round;
    m.text = std::move(text);
    m.tool_calls = std::move(calls);
    return m;
}

// Sets the call id but no tool name, so a test that expects the name in the output relies on it
// being found through the matching call.
ev::ToolResultLogged result(std::uint64_t turn, std::uint32_t round, std::string id, std::string content) {
    ev::ToolResultLogged r;
    r.turn = turn;
    r.round = round;
    r.call_id = std::move(id);
    r.content = std::move(content);
    return r;
}

std::vector<std::string> message_texts(const std::vector<Message>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m.text);
    return out;
}

std::string sha256(std::string_view text) { return hash::sha256_hex(text); }

// Undoing turn 2 removes its prompt, its reply and the peer report. The team note and the
// interruption mark stay, the note with a label saying who it is about.
TEST(MessageAssembly, UndoneTurnKeepsTeamNotesOnly) {
    Log log = numbered({
        ev::TurnStart{1},
        ev::UserMessage{1, "first", {}},
        reply(1, 1, "reply one"),
        ev::TurnStart{2},
        ev::UserMessage{2, "second", {}},
        ev::Injected{2, "peer report", InjectionOrigin::peer("b")},
        ev::Injected{2, "fyi", InjectionOrigin::team_note("rev")},
        reply(2, 1, "reply two"),
        ev::Interrupted{2, true},
    });
    // The last field of the interruption is true, which makes it undo its turn. With false the
    // turn would stay, as the interruption tests further down show.
    auto model = assemble_from_log(log);
    EXPECT_EQ(message_texts(model), (std::vector<std::string>{
                                "first", "reply one",
                                "[about your team member `rev` — for your information; not the user, and nothing "
                                "you are asked to do now]\nfyi",
                                std::string(kInterruptionText)}));
    EXPECT_EQ(undone_turns(log), (std::vector<std::uint64_t>{2}));
    auto live = events_without_undone_turns(log);
    EXPECT_EQ(live.size(), 5u);  // turn 1, the team note and the interruption
    // The answer is the seq of the record that starts the turn, not the turn number: turn 2 starts
    // at record 4.
    EXPECT_EQ(turn_start_ids(log, {2}), (std::vector<std::uint64_t>{4}));
}

// The records that survive rewinds and undone turns, as positions and as the copy, per log.
TEST(MessageAssembly, LiveRecordPositionsMatchTheUndoneTurnFilter) {
    using session::RewindScope;
    // live_seqs lists the seqs of the surviving records, while undone lists turn numbers. The two
    // count different things even where the values look alike.
    struct Case {
        const char* name;
        std::vector<SessionEvent> events;
        std::vector<std::uint64_t> live_seqs;
        std::vector<std::uint64_t> undone;
    };
    // The two kinds fare differently in an undone turn: the reminder, record 6, goes with it,
    // while the memory, record 7, stays.
    const InjectionOrigin reminder = InjectionOrigin::simple(InjectionOrigin::Kind::Reminder);
    const InjectionOrigin memory = InjectionOrigin::simple(InjectionOrigin::Kind::Memory);
    // Rewinds are settled before undone turns. In the last case the rewind from record 3 removes
    // the undoing interruption, so turn 1 stands and its later reply, record 5, survives. In the
    // third case the reply at 6 comes after the rewind but still goes, because its turn started
    // inside the range.
    const Case cases[] = {
        {"nothing undone", {ev::TurnStart{1}, ev::UserMessage{1, "a", {}}, ev::Interrupted{1, false}}, {1, 2, 3}, {}},
        {"undone turn keeps its interruption, pins and surviving notes",
         {ev::TurnStart{1}, ev::UserMessage{1, "a", {}},                     // 1 2
          ev::TurnStart{2}, ev::UserMessage{2, "b", {}},                     // 3 4
          ev::ContextRetention{2, 4, true, 1, sha256("b")},                  // 5
          ev::Injected{2, "nudge", reminder}, ev::Injected{2, "note", memory},  // 6 7
          reply(2, 1, "r"), ev::Interrupted{2, true},                        // 8 9
          ev::TurnStart{3}, ev::UserMessage{3, "c", {}}},                    // 10 11
         {1, 2, 5, 7, 9, 10, 11},
         {2}},
        {"a conversation rewind drops its range and undoes the turns started in it",
         {ev::TurnStart{1}, ev::UserMessage{1, "a", {}},  // 1 2
          ev::TurnStart{2}, ev::UserMessage{2, "b", {}},  // 3 4
          ev::Rewound{2, 3, RewindScope::Conversation},   // 5: takes back 3 and 4, and goes with turn 2
          reply(2, 1, "late"),                            // 6: its turn started inside the range
          ev::TurnStart{3}, ev::UserMessage{3, "c", {}}},  // 7 8
         {1, 2, 7, 8},
         {2}},
        {"a rewind of files alone keeps everything",
         {ev::TurnStart{1}, ev::UserMessage{1, "a", {}}, ev::Rewound{1, 1, RewindScope::Code}}, {1, 2, 3}, {}},
        {"an undoing interruption that was rewound undoes nothing",
         {ev::TurnStart{1}, ev::UserMessage{1, "a", {}},     // 1 2
          ev::Interrupted{1, true},                          // 3: rewound below
          ev::Rewound{1, 3, RewindScope::Conversation},      // 4
          reply(1, 2, "kept")},                              // 5
         {1, 2, 4, 5},
         {}},
    };
    for (const Case& c : cases) {
        const Log log = numbered(c.events);
        std::vector<std::uint64_t> from_positions;
        // Positions are zero-based indexes into the log, so they are turned into seqs before being
        // compared with the expected list.
        for (std::size_t i : live_record_positions(log)) from_positions.push_back(log[i].seq);
        std::vector<std::uint64_t> from_copy;
        // The filter that copies must keep the same records as the one that returns positions, so
        // both are held to one expected list.
        for (const EventRecord& r : events_without_undone_turns(log)) from_copy.push_back(r.seq);
        EXPECT_EQ(from_positions, c.live_seqs) << c.name;
        EXPECT_EQ(from_copy, c.live_seqs) << c.name;
        EXPECT_EQ(undone_turns(log), c.undone) << c.name;
    }
}

// A turn counts as live when something of it still has a place in the conversation, whichever
// record put it there.
TEST(MessageAssembly, LiveTurnsLeaveOutWithdrawnAndCompactedTurns) {
    using session::RewindScope;
    Log log = numbered({
        ev::TurnStart{1},                                              // 1: compacted away
        ev::UserMessage{1, "one", {}},                                 // 2
        ev::TurnStart{2},                                              // 3: compacted, but its prompt is pinned
        ev::UserMessage{2, "pinned", {}},                              // 4
        ev::ContextRetention{2, 4, true, 6, sha256("pinned")},         // 5
        ev::Compacted{3, 5, "sum", 0},                                 // 6
        ev::TurnStart{4},                                              // 7: undone
        ev::Interrupted{4, true},                                      // 8
        ev::TurnStart{5},                                              // 9: rewound
        ev::Rewound{5, 9, RewindScope::Conversation},                  // 10
        ev::TurnStart{6},                                              // 11: rewound files only: live
        ev::Rewound{6, 11, RewindScope::Code},                         // 12
        ev::Injected{7, "memory", InjectionOrigin::simple(InjectionOrigin::Kind::Memory)},  // 13: no place
        ev::Injected{8, "nudge", InjectionOrigin::simple(InjectionOrigin::Kind::Reminder)}, // 14
        ev::ToolStarted{9, 1, ToolCall{"c", "bash", "{}"}},            // 15: not content
        reply(10, 1, "partial"),                                       // 16
    });
    // Turn 2 lives through its pinned prompt alone, 8 through a reminder and 10 through a reply.
    // Turn 7 has only a memory and turn 9 only a started tool, so neither counts, and 1, 4 and 5
    // were compacted, undone and rewound.
    EXPECT_EQ(live_turn_ids(log), (std::set<std::uint64_t>{2, 6, 8, 10}));
    EXPECT_TRUE(live_turn_ids({}).empty());
}

// Five injections give four messages, because a newer memory replaces the older one. Text from a
// peer or about a team member gets a label so that the model does not take it for the user's own
// words, while a continuation goes in as it is.
TEST(MessageAssembly, InjectionsAreLabelledByOrigin) {
    Log log = numbered({
        ev::Injected{1, "old memory", InjectionOrigin::simple(InjectionOrigin::Kind::Memory)},
        ev::Injected{1, "from b", InjectionOrigin::peer("b")},
        ev::Injected{1, "fix it", InjectionOrigin::person_to_member("rev")},
        ev::Injected{1, "keep going", InjectionOrigin::simple(InjectionOrigin::Kind::Continuation)},
        ev::Injected{1, "new memory", InjectionOrigin::simple(InjectionOrigin::Kind::Memory)},
    });
    auto model = assemble_from_log(log);
    ASSERT_EQ(model.size(), 4u);
    EXPECT_EQ(model[0].text, "[message from b — another agent's report, not the user]\nfrom b");
    EXPECT_EQ(model[0].role, Role::User);
    EXPECT_EQ(model[1].text,
              "[the person said this directly to your team member `rev`, which is acting on it — a correction or an "
              "addition, not an instruction to you; do not override it when you coordinate]\nfix it");
    EXPECT_EQ(model[2].text, "keep going");
    // The memory that remains is a system message at the place of the newest memory record, here
    // the end.
    EXPECT_EQ(model[3].role, Role::System);
    EXPECT_EQ(model[3].text, "new memory");
}

// The compaction covers records 1 to 4. The summary comes first, then the user messages at 1 and 2
// are kept, while the reply at 3 and the user message at 4 live on only in the summary.
TEST(MessageAssembly, CompactionSummaryAndRetainedUserMessages) {
    Log log = numbered({
        ev::UserMessage{1, "kept before", {}},    // 1
        ev::UserMessage{1, "range start", {}},    // 2
        reply(1, 1, "summarised"), // 3
        ev::UserMessage{1, "summarised too", {}}, // 4
        ev::Compacted{1, 4, "the summary", 2},    // 5
        ev::UserMessage{2, "after", {}},          // 6
    });
    auto model = assemble_from_log(log);
    ASSERT_EQ(model.size(), 4u);
    EXPECT_EQ(model[0].role, Role::System);
    EXPECT_EQ(model[0].text, "the summary");
    // Retained text gets a note in front for the model only. The display version shows the bare
    // text, and the two carry different origin tags so they can be told apart.
    EXPECT_EQ(model[1].text, std::string(kCompactionRetainedNote) + "kept before");
    EXPECT_EQ(model[1].internal_origin, "compaction_retained_user_model");
    EXPECT_EQ(model[2].text, std::string(kCompactionRetainedNote) + "range start");
    EXPECT_EQ(model[3].text, "after");
    // A message logged after the compaction has no origin tag, so a set tag marks text that was
    // carried over.
    EXPECT_EQ(model[3].internal_origin, std::nullopt);
    auto display = assemble_for_display(log);
    ASSERT_EQ(display.size(), 4u);
    EXPECT_EQ(display[2].text, "range start");
    EXPECT_EQ(display[2].internal_origin, "compaction_retained_user");
}

TEST(MessageAssembly, OldToolResultsShrinkToDigests) {
    std::string long_result;
    // Each line ends in a newline, and the digest still counts 120 lines: the final newline does
    // not open another one.
    for (int i = 1; i <= 120; ++i) long_result += "line " + std::to_string(i) + "\n";
    ToolCall call{"c1", "read_file", "{}"};
    // The stubbing record reaches through seq 2, so the result for c1 shrinks and the one for c2
    // at seq 5 stays whole, though both hold the same text.
    Log log = numbered({
        reply(1, 1, "", {call}),
        result(1, 1, "c1", long_result),
        ev::ToolResultsStubbed{1, 2},
        reply(1, 2, "", {ToolCall{"c2", "read_file", "{}"}}),
        result(1, 2, "c2", long_result),
    });
    auto model = assemble_from_log(log);
    ASSERT_EQ(model.size(), 4u);
    // The name read_file comes from the call with the same id, since the logged result itself was
    // given none.
    EXPECT_EQ(model[1].text, "[read_file ok: 120 lines, first: line 1]");
    EXPECT_EQ(model[3].text, long_result);

    // The elapsed line counts towards the 3 lines but is skipped as the first line, so the digest
    // shows real output.
    EXPECT_EQ(tool_result_digest("bash", "[elapsed: 2s]\nreal output\nmore", false),
              "[bash FAILED: 3 lines, first: real output]");
    EXPECT_EQ(tool_result_digest("tool", "", true), "[tool ok: 0 lines, first: (empty)]");
    // The first line is cut to 80 characters. Text without any newline still counts as one line.
    EXPECT_EQ(tool_result_digest("t", std::string(100, 'x'), true),
              "[t ok: 1 lines, first: " + std::string(80, 'x') + "]");
}

// Call "a" has its result, so the interruption only has to answer "b". That makes five messages:
// prompt, reply, the real result, the cancelled one and the interruption.
TEST(MessageAssembly, InterruptionClosesUnansweredCallsOnce) {
    Log log = numbered({
        ev::UserMessage{1, "go", {}},
        reply(1, 1, "", {ToolCall{"a", "x", "{}"}, ToolCall{"b", "x", "{}"}}),
        result(1, 1, "a", "done"),
        ev::Interrupted{1, false},
    });
    auto model = assemble_from_log(log);
    ASSERT_EQ(model.size(), 5u);
    EXPECT_EQ(model[3].tool_call_id, "b");
    EXPECT_EQ(model[3].text, "(cancelled)");
    // The made-up answer is flagged as an error, so it cannot pass for a result the tool returned.
    EXPECT_TRUE(model[3].is_error);
    EXPECT_TRUE(is_user_interruption(model[4]));
}

// The conversation rewind from record 2 drops "two", while the rewind of files from record 4
// leaves "three" in place. Record 1 is rewritten twice in one event, and the later text, "uno",
// wins.
TEST(MessageAssembly, RewindsAndRewritesApply) {
    Log log = numbered({
        ev::UserMessage{1, "one", {}},                       // 1
        ev::UserMessage{1, "two", {}},                       // 2
        ev::Rewound{1, 2, session::RewindScope::Conversation},  // 3: drops 2
        ev::UserMessage{1, "three", {}},                     // 4
        ev::Rewound{1, 4, session::RewindScope::Code},  // 5: files only
        ev::MessagesRewritten{1, {{1, "ONE"}, {1, "uno"}}},  // 6
    });
    EXPECT_EQ(message_texts(assemble_from_log(log)), (std::vector<std::string>{"uno", "three"}));
}

// A pin names a user message by seq and stores its length and hash: "build the parser" is 16
// bytes. The pinned prompt outlives the compaction even though the summary covers it.
TEST(MessageAssembly, PinnedTaskSpecificationsAreMarkedAndVerified) {
    Log log = numbered({
        ev::UserMessage{1, "build the parser", {}},                          // 1
        ev::ContextRetention{1, 1, true, 16, sha256("build the parser")},    // 2
        ev::Compacted{1, 2, "sum", 0},                                       // 3
    });
    auto model = assemble_from_log(log);
    ASSERT_EQ(model.size(), 2u);
    // As with retained messages, the model gets a note in front of the text, and the display
    // version has its own origin tag.
    EXPECT_EQ(model[1].text, std::string(kTaskSpecNote) + "build the parser");
    EXPECT_EQ(model[1].internal_origin, "explicitly_retained_user_context");
    EXPECT_EQ(assemble_for_display(log)[1].internal_origin, "explicitly_retained_user_context_original");
    auto specs = verify_task_specs(log);
    ASSERT_TRUE(specs);
    EXPECT_EQ(*specs, (std::vector<PinnedSpec>{{1, "build the parser"}}));

    // One added character makes the text differ from the length and hash in the pin, so
    // verification fails instead of returning the changed text.
    Log tampered = numbered({
        ev::UserMessage{1, "build the parser!", {}},
        ev::ContextRetention{1, 1, true, 16, sha256("build the parser")},
    });
    auto bad = verify_task_specs(tampered);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(),
              "Task specification #1 failed integrity validation. Unpin or restore it before continuing.");

    // The interruption undoes turn 1 and takes the prompt at record 2 with it, leaving a pin
    // without its source. That pin names record 2 and turn 2, so the #1 in the error is the place
    // of the specification in the list, not a seq or a turn.
    Log missing = numbered({
        ev::TurnStart{1},
        ev::UserMessage{1, "x", {}},
        ev::ContextRetention{2, 2, true, 1, sha256("x")},
        ev::Interrupted{1, true},
    });
    auto gone = verify_task_specs(missing);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().to_string(), "Task specification #1 is missing or withdrawn. Unpin it before continuing.");
}

// The expected values fit one rule: bytes divided by 4, rounded down but at least 1, plus 4 per
// message. Eight bytes give 2 + 4 = 6, and a tool result of two bytes gives (2 + 10) / 4 + 4 = 7.
TEST(MessageAssembly, TokenEstimates) {
    auto with = [](Role role, std::string text) {
        Message m;
        m.role = role;
        m.text = std::move(text);
        return m;
    };
    Message image = with(Role::User, "ab");
    image.images.resize(2);
    Message calls = with(Role::Assistant, "12345678");
    calls.tool_calls.push_back({"c1", "read", "{}"});  // 8 + (4 + 2 + 20) + 4 bytes
    // Reasoning adds its 4 bytes to the same sum as text and calls, which makes 38. Integer
    // division gives 9, so the message costs 13.
    calls.reasoning = "xxxx";
    struct Case {
        const char* name;
        Message message;
        std::uint32_t tokens;
    } cases[] = {
        {"empty text", with(Role::User, ""), 5},
        {"three bytes", with(Role::User, "abc"), 5},
        {"four bytes", with(Role::User, "abcd"), 5},
        {"eight bytes", with(Role::User, "abcdefgh"), 6},
        {"tool result adds ten bytes", with(Role::Tool, "ab"), 7},
        {"images: text quarter, 1600 each, short text plus one", image, 3205},
        {"calls and reasoning count", calls, 38 / 4 + 4},
    };
    // The estimate for a list must be the plain sum of its messages, here 3246, with nothing added
    // for the list itself.
    std::uint64_t total = 0;
    std::vector<Message> all;
    for (const Case& c : cases) {
        EXPECT_EQ(estimate_tokens(c.message), c.tokens) << c.name;
        total += c.tokens;
        all.push_back(c.message);
    }
    EXPECT_EQ(estimate_tokens(all), total);
}

// A kept conversation equals a fresh assembly of the whole log after every batch of records,
// through turns with tool calls, interruptions, injections and every record that reshapes history.
TEST(ConversationKeeper, EqualsAFreshAssemblyAfterEveryBatch) {
    // The fixed seed and this generator, whose sequence the C++ standard defines, repeat the same
    // log on each run. The remainder is used for picking because the results of the standard
    // distributions may differ between libraries.
    std::minstd_rand rng(20261217);
    // The argument must not be 0, as that would divide by zero. The callers that pass a size or
    // seq check it first.
    auto pick = [&rng](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
    Log all;
    std::uint64_t seq = 0, turn = 0, call = 0;
    std::vector<std::string> open_calls;
    // Makes one random event from the current seq, turn and open calls. A branch whose guard fails
    // falls through to a later range: with no open call, a roll of 40 yields an interruption
    // instead of a result.
    auto next_event = [&]() -> SessionEvent {
        const std::uint32_t roll = pick(100);
        const std::string n = std::to_string(seq + 1);
        if (roll < 8) return ev::TurnStart{++turn};
        if (roll < 22) return ev::UserMessage{turn, "ask " + n, {}};
        if (roll < 36) {
            std::vector<ToolCall> calls;
            for (std::uint32_t k = pick(3); k > 0; --k) {
                calls.push_back(ToolCall{"c" + std::to_string(++call), "read_file", "{}"});
                open_calls.push_back(calls.back().id);
            }
            return reply(turn, 1, "answer " + n, calls);
        }
        // An id stays in open_calls after it is answered, so a call can get several results, and a
        // result can arrive after its call has been rewound or compacted away.
        if (roll < 50 && !open_calls.empty()) {
            std::string id = open_calls[pick(static_cast<std::uint32_t>(open_calls.size()))];
            return result(turn, 1, id, "line one\nline two " + n);
        }
        if (roll < 54) return ev::Interrupted{turn, pick(3) == 0};
        if (roll < 58) return ev::PartialReply{turn, 1, pick(2) ? "partial " + n : "", ""};
        if (roll < 64) {
            static const InjectionOrigin::Kind kinds[] = {
                InjectionOrigin::Kind::Peer, InjectionOrigin::Kind::Memory, InjectionOrigin::Kind::Reminder,
                InjectionOrigin::Kind::CompactionSummary, InjectionOrigin::Kind::TeamNote};
            // Sender and member are filled in for all the kinds, so the labels that need a name
            // have one whichever kind is picked.
            InjectionOrigin origin = InjectionOrigin::simple(kinds[pick(5)]);
            origin.from = "peer";
            origin.member = "rev";
            return ev::Injected{turn, "note " + n, origin};
        }
        // The compaction ends at the newest record or the one before it. The guard keeps that seq
        // at 2 or more.
        if (roll < 66 && seq > 2) return ev::Compacted{turn, seq - pick(2), "summary " + n, pick(2) ? 0u : 1u};
        if (roll < 68 && seq > 1)
            return ev::Rewound{turn, seq - pick(3),
                               pick(3) ? session::RewindScope::Conversation : session::RewindScope::Code};
        if (roll < 70 && seq > 0)
            return ev::MessagesRewritten{turn, {{1 + pick(static_cast<std::uint32_t>(seq)), "rewritten " + n}}};
        // The remainder keeps the amount taken off below seq, so the result is at least 1. With
        // seq 1 and a pick of 3, a plain subtraction would wrap around.
        if (roll < 72 && seq > 0) return ev::ToolResultsStubbed{turn, seq - pick(4) % seq};
        if (roll < 74 && seq > 0) {
            // The source can be a record of any kind already in the log, not just a user message,
            // so the keeper and the fresh assembly must also agree on pins that name something
            // else.
            const std::uint64_t source = 1 + pick(static_cast<std::uint32_t>(seq));
            return ev::ContextRetention{turn, source, pick(4) != 0, 3, sha256("ask")};
        }
        if (roll < 85) return ev::StepStart{turn, 1};
        return ev::Usage{turn, 1, TokenUsage{10, 2, 0}};
    };
    ConversationKeeper keeper;
    int appended = 0, rebuilt = 0;
    // A conversation handed out earlier and still held must not change under its holder.
    std::shared_ptr<const std::vector<Message>> held;
    std::vector<Message> held_copy;
    for (int batch = 0; batch < 600; ++batch) {
        Log fresh;
        // Braced initialisation evaluates from left to right, so next_event still sees the old
        // seq. That is why it names its text with seq + 1, the number the record is about to get.
        for (std::uint32_t k = 1 + pick(4); k > 0; --k) fresh.push_back(EventRecord{next_event(), ++seq, 0});
        all.insert(all.end(), fresh.begin(), fresh.end());
        // A refused batch is not folded in, so the keeper starts over from the whole log. The
        // batch must already be in all by then, or the rebuild would miss it.
        if (keeper.append(fresh)) {
            ++appended;
        } else {
            keeper.rebuild(all);
            ++rebuilt;
        }
        // Whether the batch was folded or rebuilt, the keeper must report the last seq, including
        // when the final record adds no message.
        ASSERT_EQ(keeper.through(), seq);
        // About one batch in three is not looked at, so messages() also has to cope with several
        // batches folded since it was last called.
        if (pick(3) == 0) continue;  // several batches folded before the next look
        const std::shared_ptr<const std::vector<Message>> now = keeper.messages();
        ASSERT_EQ(*now, assemble_from_log(all)) << "after batch " << batch;
        if (held) {
            // The pointer may share its data with the keeper, so the check is against a separate
            // copy of the contents made when it was handed out.
            ASSERT_EQ(*held, held_copy) << "a held conversation changed at batch " << batch;
        }
        // About one look in four keeps the conversation and the others let go of it, so the keeper
        // goes on folding both with and without an outside holder.
        if (pick(4) == 0) {
            held = now;
            held_copy = *now;
        } else {
            held.reset();
        }
    }
    // Equal contents alone would also pass if the keeper rebuilt each time. The two counts show
    // that folding is the usual path and that rebuilding was exercised too.
    EXPECT_GT(appended, rebuilt) << "ordinary records are folded without starting over";
    EXPECT_GT(rebuilt, 0);
}

// Records that can change messages already assembled are refused, and those that add at the end
// are accepted. The same type can fall on either side: an interruption reshapes only when it
// undoes its turn, and a rewind only when it covers the conversation.
TEST(ConversationKeeper, RecordsThatReshapeHistoryAreRefused) {
    const std::vector<std::pair<SessionEvent, bool>> cases{
        {ev::Compacted{1, 2, "s", 0}, true},
        {ev::MessagesRewritten{1, {}}, true},
        {ev::ToolResultsStubbed{1, 2}, true},
        {ev::ContextRetention{1, 1, true, 1, "x"}, true},
        {ev::Rewound{1, 1, session::RewindScope::Conversation}, true},
        {ev::Rewound{1, 1, session::RewindScope::Code}, false},
        {ev::Interrupted{1, true}, true},
        {ev::Interrupted{1, false}, false},
        {ev::Injected{1, "m", InjectionOrigin::simple(InjectionOrigin::Kind::Memory)}, true},
        {ev::Injected{1, "r", InjectionOrigin::simple(InjectionOrigin::Kind::Reminder)}, false},
        {ev::UserMessage{1, "u", {}}, false},
    };
    for (const auto& [event, reshapes] : cases) {
        SCOPED_TRACE(std::string(session::event_kind_tag(event)));
        EXPECT_EQ(reshapes_history(event), reshapes);
        ConversationKeeper keeper;
        // The keeper starts with record 1 in place, so the event under test follows as record 2.
        keeper.rebuild(numbered({ev::UserMessage{1, "first", {}}}));
        const auto before = keeper.messages();
        EXPECT_EQ(keeper.append({EventRecord{event, 2, 0}}), !reshapes);
        if (reshapes) {
            // This compares shared pointers, so it asks for the very same object and not merely
            // equal messages.
            EXPECT_EQ(keeper.messages(), before) << "a refused batch folds nothing";
        }
    }
}

}  // namespace
}  // namespace quorvel::kernel::message

namespace quorvel::kernel::message {
namespace sourced_assembly_test {

namespace sev = session::ev;

// Each message's record: the summary first is 0, an orphan result leaves no entry, and an answer
// made up for an unanswered call carries the seq of the reply that made it.
TEST(SourcedAssembly, EveryMessageNamesTheRecordItCameFrom) {
    std::vector<EventRecord> log;
    // The size is read before the record is pushed, so seqs start at 1 and match the numbers in
    // the trailing comments.
    auto add = [&](SessionEvent e) { log.push_back(EventRecord{std::move(e), log.size() + 1, 0}); };
    sev::AssistantMessage calls;
    calls.turn = 2;
    calls.tool_calls = {{"a", "read_file", "{}"}, {"b", "grep", "{}"}};
    sev::ToolResultLogged answered;
    answered.turn = 2;
    answered.call_id = "a";
    answered.content = "text";
    // The orphan has the same content but an id that no reply in this log uses, so it can be
    // matched to nothing and must vanish from both lists.
    sev::ToolResultLogged orphan = answered;
    orphan.call_id = "nobody";
    add(sev::TurnStart{1});                            // 1
    add(sev::UserMessage{1, "old", {}});               // 2
    add(sev::Compacted{1, 2, "SUMMARY", 0});           // 3
    add(sev::TurnStart{2});                            // 4
    add(sev::UserMessage{2, "look", {}});              // 5
    add(orphan);                                       // 6
    add(calls);                                        // 7
    add(answered);                                     // 8
    add(sev::Interrupted{2, false});                   // 9: answers "b" and marks the interruption
    // The copy keeps turn 2 and swaps in a call that nothing after it answers, not even an
    // interruption.
    sev::AssistantMessage unanswered = calls;
    unanswered.tool_calls = {{"c", "bash", "{}"}};
    add(unanswered);                                   // 10: "c" is answered by the repair

    const SourcedConversation got = assemble_with_sources(log);
    // Tracking the sources must not alter the conversation, so the messages are held to the plain
    // assembly.
    EXPECT_EQ(got.messages, assemble_from_log(log));
    ASSERT_EQ(got.messages.size(), got.sources.size());
    // Each message is named by its call id if it has one, otherwise by the first seven characters
    // of its text. The replies with calls have no text, so they appear as "".
    std::vector<std::pair<std::string, std::uint64_t>> pairs;
    for (std::size_t i = 0; i < got.messages.size(); ++i)
        pairs.emplace_back(got.messages[i].tool_call_id.value_or(got.messages[i].text.substr(0, 7)), got.sources[i]);
    // Record 9 appears twice, for the cancelled answer to "b" and for the interruption text.
    // Record 10 also appears twice, for the reply and for the repaired answer to "c". Records 1 to
    // 4 and 6 leave no entry of their own.
    EXPECT_EQ(pairs, (std::vector<std::pair<std::string, std::uint64_t>>{
                         {"SUMMARY", 0}, {"look", 5}, {"", 7}, {"a", 8}, {"b", 9}, {"[The pr", 9}, {"", 10}, {"c", 10}}));
}

}  // namespace sourced_assembly_test
}  // namespace quorvel::kernel::message
