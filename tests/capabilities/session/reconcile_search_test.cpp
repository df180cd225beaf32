// Reconciling skips trials that cannot match: over hand-made and random logs, and targets made
// from each log's own trials, prefixes and edits, it returns exactly what trying every start does.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "capabilities/session/reconcile.hpp"
#include "capabilities/session/reconcile_trials.hpp"
#include "kernel/message_assembly.hpp"
#include "kernel/session/event.hpp"

namespace quorvel::capabilities::session::reconcile_search_test {

using kernel::Role;
using kernel::session::InjectionOrigin;
using kernel::session::RewindScope;
namespace ev = kernel::session::ev;
using Events = std::vector<SessionEvent>;
using Origin = InjectionOrigin::Kind;

// Appends events numbered after the last, remembering where turns and prompts start.
struct LogBuilder {
    // The three lists only grow. A rewind adds a record and removes nothing, so the starts and
    // prompts of turns taken back stay available as targets for later events.
    std::vector<EventRecord> log;
    std::vector<std::uint64_t> starts;
    std::vector<std::uint64_t> prompts;
    std::uint64_t turn = 0;

    // Seqs begin at 1 and have no gaps, so the record with seq n is log[n - 1]; targets_for relies
    // on this when it numbers its trial event.
    std::uint64_t next() const { return log.size() + 1; }
    LogBuilder& add(SessionEvent e) {
        log.push_back(EventRecord{std::move(e), next(), 0});
        return *this;
    }
    // A turn: its prompt and a reply, with a tool call and a second reply when `tool`.
    LogBuilder& turn_of(const std::string& prompt, bool tool = false, bool end = true) {
        // Turn numbers go on rising after a rewind and are not used twice.
        ++turn;
        // Holds the seq of the TurnStart, which rewinds name and compactions stop just before. The
        // prompt follows at the next seq.
        starts.push_back(next());
        add(ev::TurnStart{turn});
        prompts.push_back(next());
        add(ev::UserMessage{turn, prompt, {}});
        ev::AssistantMessage reply;
        reply.turn = turn;
        reply.round = 1;
        reply.text = "re " + prompt;
        if (tool) {
            // The log has grown since any earlier call, so an id made from the next seq is unique
            // within the log.
            const std::string id = "c" + std::to_string(next());
            reply.tool_calls = {{id, "read_file", "{}"}};
            // Passes a copy, so the same reply can be changed into round 2 and added again. A
            // first turn with a tool takes seqs 1 to 6: start, prompt, call, result, second reply,
            // end.
            add(reply);
            add(ev::ToolResultLogged{turn, 1, id, "out " + prompt, false, {}});
            reply.round = 2;
            reply.tool_calls.clear();
            reply.text = "done " + prompt;
        }
        add(reply);
        // Without the end the turn stays open, for callers that add an Interrupted event
        // themselves.
        if (end) add(ev::TurnEnd{turn, kernel::StopReason::Stopped, std::nullopt});
        return *this;
    }
    // A turn started by a note rather than a prompt, as a team member's turns are.
    LogBuilder& note_turn(InjectionOrigin origin, const std::string& text) {
        // Records a start but no prompt, so after such a turn the same index in `starts` and
        // `prompts` no longer means the same turn.
        ++turn;
        starts.push_back(next());
        add(ev::TurnStart{turn});
        add(ev::Injected{turn, text, std::move(origin)});
        ev::AssistantMessage reply;
        reply.turn = turn;
        reply.round = 1;
        reply.text = "re " + text;
        return add(reply).add(ev::TurnEnd{turn, kernel::StopReason::Stopped, std::nullopt});
    }
    // Takes an index into `starts`, counted from 0 and including turns already taken back; at()
    // throws when it is out of range. After three plain turns the starts are 1, 5 and 9, so
    // rewind(1) goes to seq 5.
    LogBuilder& rewind(std::size_t to_turn_index, RewindScope scope = RewindScope::Conversation) {
        return add(ev::Rewound{turn, starts.at(to_turn_index), scope});
    }
    // `through` is the last seq the summary covers, so callers pass a turn's start minus one to
    // keep that turn whole.
    LogBuilder& compact(std::uint64_t through, std::string summary, std::uint64_t from = 0) {
        return add(ev::Compacted{turn, through, std::move(summary), from});
    }
    LogBuilder& inject(Origin kind, std::string text) {
        return add(ev::Injected{turn, std::move(text), InjectionOrigin::simple(kind)});
    }
    // `source` is the seq of the prompt to retain, not of its turn; with `active` false the pin is
    // released.
    LogBuilder& pin(std::uint64_t source, bool active = true) {
        return add(ev::ContextRetention{turn, source, active, 2, "x"});
    }
};

struct LogCase {
    const char* name;
    std::vector<EventRecord> log;
};

// Each block has a builder of its own, so every log starts again at seq 1 and turn 1.
std::vector<LogCase> hand_made_logs() {
    std::vector<LogCase> cases;
    // Has no turn starts, so there is nothing to rewind to or compact up to.
    cases.push_back({"empty", {}});
    {
        LogBuilder b;
        b.turn_of("p1", true).turn_of("p2").turn_of("p3", true);
        cases.push_back({"plain turns", b.log});
    }
    {
        LogBuilder b;
        // Four starts with the same prompt: the text cannot tell them apart, so the search has to
        // settle on the same one as the full trial does.
        b.turn_of("same").turn_of("same").turn_of("same").turn_of("same");
        cases.push_back({"repeated prompts", b.log});
    }
    {
        LogBuilder b;
        b.turn_of("p1").turn_of("p2").turn_of("p3").rewind(1).turn_of("q2").turn_of("q3").rewind(0, RewindScope::Code);
        cases.push_back({"rewound turns, code rewind", b.log});
    }
    {
        LogBuilder b;
        // The starts are 1, 5 and 9. The rewind at seq 13 goes to 9 and the one at 14 to 5, so the
        // second spans the first. "p2" returns at 15, and the rewind at 19 to seq 1 spans
        // everything before the last turn.
        b.turn_of("p1").turn_of("p2").turn_of("p3").rewind(2).rewind(1).turn_of("p2").rewind(0).turn_of("p1");
        cases.push_back({"rewinds inside rewinds", b.log});
    }
    {
        LogBuilder b;
        b.turn_of("p1", true).turn_of("p2").turn_of("p3");
        // With its tool call "p1" takes seqs 1 to 6 and "p2" 7 to 10, so the compaction covers
        // through 10 and "p3" at 11 stays.
        b.compact(b.starts[2] - 1, "summary one").turn_of("p4").turn_of("p5");
        cases.push_back({"compacted from the beginning", b.log});
    }
    {
        LogBuilder b;
        b.turn_of("p1").turn_of("p2").turn_of("p3").turn_of("p4");
        b.compact(b.starts[3] - 1, "kept first", b.prompts[0]).turn_of("p5");
        cases.push_back({"compaction retaining the first prompt", b.log});
    }
    {
        LogBuilder b;
        // Injected before any turn, so this memory carries turn 0 and has seq 1.
        b.inject(Origin::Memory, "=== MEMORY === old").turn_of("p1");
        b.inject(Origin::CompactionSummary, "injected summary").turn_of("p2");
        // The rewind goes to "p2" at seq 7. Its range takes in the new memory at 11, while the old
        // memory at 1 and the summary at 6 lie before it.
        b.inject(Origin::Memory, "=== MEMORY === new").turn_of("p3").rewind(1).turn_of("q2");
        cases.push_back({"memories and summaries, one rewound", b.log});
    }
    {
        LogBuilder b;
        b.turn_of("spec").turn_of("p2");
        b.pin(b.prompts[0]).turn_of("p3");
        // The pin at seq 9 lies inside the range compacted, which ends at 9, as does the prompt it
        // names at 2. "p2" is pinned and released at once, so the log also ends on a pin that no
        // longer holds.
        b.compact(b.starts[2] - 1, "pinned survives").turn_of("p4").pin(b.prompts[1]).pin(b.prompts[1], false);
        cases.push_back({"pinned prompts and a compaction", b.log});
    }
    {
        LogBuilder b;
        // Both interrupted turns are left without a TurnEnd; the flag marks the first as undone
        // and the second as merely interrupted.
        b.turn_of("p1").turn_of("p2", true, false).add(ev::Interrupted{2, true});
        b.turn_of("p3", true, false).add(ev::Interrupted{3, false}).turn_of("p4");
        cases.push_back({"an undone and an interrupted turn", b.log});
    }
    {
        LogBuilder b;
        b.turn_of("p1").turn_of("p2");
        b.add(ev::MessagesRewritten{2, {{b.prompts[0], "p1 rewritten"}}}).turn_of("p3");
        // The compaction at seq 15 covers turn 1, then the rewind to "p3" at seq 10 takes that
        // compaction back. The rewrite at 9 lies before the rewind's target.
        b.inject(Origin::Continuation, "go on").compact(b.starts[1] - 1, "after rewrite").rewind(2).turn_of("p3");
        cases.push_back({"rewritten prompt, compaction taken back by a rewind", b.log});
    }
    {
        LogBuilder b;
        b.turn_of("p1").note_turn(InjectionOrigin::peer("lead"), "n").note_turn(InjectionOrigin::peer("lead"), "n");
        // The call on the left is evaluated before the arguments of add, as C++17 guarantees, so
        // b.turn is already the number of the new turn.
        b.note_turn(InjectionOrigin::team_note("ana"), "n").add(ev::Interrupted{b.turn, true});
        b.note_turn(InjectionOrigin::person_to_member("ana"), "n").add(ev::Interrupted{b.turn, true});
        b.inject(Origin::Reminder, "r").note_turn(InjectionOrigin::skill("fmt"), "n");
        cases.push_back({"turns started by notes, undone ones among them", b.log});
    }
    return cases;
}

// Random logs over a few texts, so that prompts repeat and trials at several starts coincide.
std::vector<EventRecord> random_log(std::mt19937& rng) {
    // Gives 0 to n - 1. `n` must not be 0, since n - 1 would wrap to the largest value, which is
    // why the lists are tested for emptiness before a pick.
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    static const char* const texts[] = {"a", "b", "a", "c"};
    LogBuilder b;
    const std::size_t steps = 3 + pick(10);
    for (std::size_t i = 0; i < steps; ++i) {
        const std::string prompt = texts[pick(4)];
        // Cases 0 to 5 have one chance in eleven each and plain turns the other five, so most logs
        // have turns to act on. A rewind, compaction or pin drawn too early adds nothing.
        switch (pick(11)) {
            case 0:
                if (!b.starts.empty())
                    b.rewind(pick(b.starts.size()), pick(4) == 0 ? RewindScope::Code : RewindScope::Conversation);
                break;
            case 1:
                if (!b.starts.empty()) {
                    // The first start can be seq 1, which gives 0: a compaction that covers
                    // nothing.
                    const std::uint64_t through = b.starts[pick(b.starts.size())] - 1;
                    const bool retains = pick(3) == 0 && !b.prompts.empty();
                    // A prompt's seq is at least 2, so this is never 0 by accident. A value not
                    // below `through` falls back to 0: a prompt at 6 gives 5, which a compaction
                    // through 4 cannot use.
                    const std::uint64_t from = retains ? b.prompts[pick(b.prompts.size())] - 1 : 0;
                    b.compact(through, "summary " + std::to_string(pick(2)), from < through ? from : 0);
                }
                break;
            case 2:
                // Kind and text are drawn apart, so a memory may read like a summary and a summary
                // may carry the memory marker.
                b.inject(pick(2) == 0 ? Origin::Memory : Origin::CompactionSummary,
                         (pick(2) == 0 ? "=== MEMORY === " : "summary ") + std::to_string(pick(2)));
                break;
            case 3:
                if (!b.prompts.empty()) b.pin(b.prompts[pick(b.prompts.size())], pick(3) != 0);
                break;
            case 4:
                b.turn_of(prompt, pick(2) == 0, false).add(ev::Interrupted{b.turn, pick(2) == 0});
                break;
            case 5: {
                static const InjectionOrigin notes[] = {InjectionOrigin::peer("lead"), InjectionOrigin::team_note("ana"),
                                                        InjectionOrigin::person_to_member("ana"),
                                                        InjectionOrigin::simple(Origin::Continuation)};
                b.note_turn(notes[pick(4)], prompt);
                if (pick(2) == 0) b.add(ev::Interrupted{b.turn, true});
                break;
            }
            default:
                b.turn_of(prompt, pick(2) == 0);
        }
    }
    return b.log;
}

// Targets the log can reach by one trial, and near misses: prefixes and edits of its conversations.
std::vector<std::vector<Message>> targets_for(const std::vector<EventRecord>& log, std::mt19937& rng) {
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    // Returns the conversation after one more event on a copy of the log; the log itself stays as
    // it was for the next trial.
    auto with = [&](SessionEvent e) {
        std::vector<EventRecord> trial = log;
        trial.push_back(EventRecord{std::move(e), log.size() + 1, 0});
        return kernel::message::assemble_for_display(trial);
    };
    auto summary = [](std::string text) {
        Message m;
        m.role = Role::System;
        m.synthetic = true;
        m.text = std::move(text);
        return m;
    };
    auto prompt = [](std::string text) {
        Message m;
        m.role = Role::User;
        m.text = std::move(text);
        return m;
    };

    // Begins with the log's own conversation, for which nothing should need to be appended.
    std::vector<std::vector<Message>> reached = {kernel::message::assemble_for_display(log)};
    for (const EventRecord& r : log) {
        if (!std::holds_alternative<ev::TurnStart>(r.event)) continue;
        // Turn 99 is not a turn of the log. Only the messages of the trial are used, so the target
        // does not depend on which turn the search gives its own event.
        reached.push_back(with(ev::Rewound{99, r.seq, RewindScope::Conversation}));
        reached.push_back(with(ev::Compacted{99, r.seq - 1, "summary " + std::to_string(pick(2)), 0}));
    }
    // Fixed targets that do not depend on the log: nothing, a lone summary and a lone prompt.
    std::vector<std::vector<Message>> targets = {{}, {summary("summary 0")}, {prompt("a")}};
    for (const std::vector<Message>& conversation : reached) {
        targets.push_back(conversation);
        // The edits below pick a message, which an empty conversation cannot supply.
        if (conversation.empty()) continue;
        std::vector<Message> edited = conversation;
        // The new length is 0 to size - 1, so the prefix is always shorter and may be empty.
        edited.resize(pick(conversation.size()));
        targets.push_back(edited);
        edited = conversation;
        edited.erase(edited.begin() + static_cast<std::ptrdiff_t>(pick(edited.size())));
        targets.push_back(edited);
        edited = conversation;
        edited[pick(edited.size())].text += " changed";
        targets.push_back(edited);
        edited = conversation;
        // A synthetic system message in front looks like the result of a compaction, so compaction
        // trials come into play even where none can match.
        edited.insert(edited.begin(), summary(pick(2) == 0 ? "summary 1" : "=== MEMORY === 1"));
        targets.push_back(edited);
        edited = conversation;
        edited.push_back(prompt("b"));
        targets.push_back(edited);
    }
    return targets;
}

// Checks one log against its targets; returns how many were reached by a single trial.
std::size_t expect_same_as_every_start(const std::vector<EventRecord>& log, std::mt19937& rng, const char* name) {
    std::size_t single = 0;
    for (const std::vector<Message>& target : targets_for(log, rng)) {
        // The second call is the reference; the first must return the same events, not merely
        // events that lead to the same conversation.
        const Events fast = reconcile_events(log, target);
        const Events every = reconcile_events_trying_every_start(log, target);
        EXPECT_EQ(fast, every) << name << ", target of " << target.size() << " messages";
        // One event stands for a rewind or compaction that reached the target; a replacement
        // bringing new messages needs more than one.
        if (fast.size() == 1) ++single;
    }
    return single;
}

TEST(ReconcileSearch, HandMadeLogsGiveWhatTryingEveryStartGives) {
    // One generator serves all the logs in turn, so a log added in the middle changes the targets
    // of those after it, and the count checked below may move.
    std::mt19937 rng(7);
    std::size_t single = 0;
    for (const LogCase& c : hand_made_logs()) single += expect_same_as_every_start(c.log, rng, c.name);
    EXPECT_GT(single, 40u);  // the targets do reach trials, not only replacements
}

TEST(ReconcileSearch, RandomLogsGiveWhatTryingEveryStartGives) {
    std::mt19937 rng(2024);
    std::size_t single = 0;
    for (int i = 0; i < 300; ++i) {
        const std::vector<EventRecord> log = random_log(rng);
        // The temporary name lives until the whole call has finished, so the pointer stays valid
        // inside it.
        single += expect_same_as_every_start(log, rng, ("random log " + std::to_string(i)).c_str());
        if (::testing::Test::HasFailure()) break;  // one failing log is enough to read
    }
    // Guards against targets that are all met by replacements, where skipping trials would never
    // be put to the test. An early break can make this fail as well.
    EXPECT_GT(single, 500u);
}

}  // namespace quorvel::capabilities::session::reconcile_search_test
