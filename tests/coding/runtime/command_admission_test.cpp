// Admission of runtime commands: the stop and reconnect gates, refusals on each kind of reply,
// and the drain at stop.
#include "coding/runtime/command_admission.hpp"

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"

namespace quorvel::coding::runtime {
namespace {

// Exercises the checks that a runtime command passes before it reaches its handler. admit_command
// takes a command and two flags, stopped and reconnecting, and either hands the command back or
// refuses it: on the command's own reply, through a live event, or silently. The fixture supplies
// the event channel and builds commands whose reply end travels inside them while the test keeps
// the receiving end. Later tests cover drain_commands, which refuses what is still queued at a
// stop, and the table of unsupported tags.
struct AdmissionFixture {
    LiveEmitterEnds live = new_live_emitter();

    // T has to match the reply type of the command that make builds. The receiver is returned
    // beside the command because the command is moved into the function under test, while its
    // answer must stay readable afterwards.
    template <typename T>
    std::pair<RuntimeCommand, async::OneshotReceiver<RuntimeAnswer<T>>> with_reply(auto make) {
        auto [reply, answer] = async::make_oneshot<RuntimeAnswer<T>>();
        return {RuntimeCommand{make(std::move(reply))}, std::move(answer)};
    }
};

// The answer already sent on a reply, if any.
template <typename T>
std::optional<RuntimeAnswer<T>> admission_answer(async::OneshotReceiver<RuntimeAnswer<T>>& answer) {
    async::Runtime runtime;
    // A wait of zero milliseconds takes only what is already there, so a missing answer becomes
    // nullopt instead of hanging the test. That is enough because admission answers before it
    // returns.
    auto got = runtime.block_on(answer.recv_for(std::chrono::milliseconds(0)));
    if (!got) return std::nullopt;
    return std::move(*got);
}

TEST(CommandAdmission, StopAndReconnectGatesInOrder) {
    struct Case {
        const char* name;
        AdmissionState state;
        std::function<RuntimeCommandVariant(Reply<std::uint8_t>)> make;  // replies unused by non-mode tags
        std::optional<RuntimeError> refusal;
    };
    // Asking for the current mode is allowed during a reconnect, as the second case shows. The
    // refusal in the third case can therefore only come from the stop gate.
    const std::vector<Case> cases = {
        {"mode while stopped", {true, false}, [](auto r) { return command::CurrentMode{0, std::move(r)}; },
         RuntimeError::unavailable()},
        {"mode during a reconnect", {false, true}, [](auto r) { return command::CurrentMode{0, std::move(r)}; },
         std::nullopt},
        {"stopped wins over reconnect", {true, true}, [](auto r) { return command::CurrentMode{0, std::move(r)}; },
         RuntimeError::unavailable()},
        {"plain", {false, false}, [](auto r) { return command::CurrentMode{0, std::move(r)}; }, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AdmissionFixture f;
        auto [command, answer] = f.with_reply<std::uint8_t>(c.make);
        auto admitted = admit_command(std::move(command), c.state, f.live.emitter);
        EXPECT_EQ(admitted.has_value(), !c.refusal);
        if (c.refusal) {
            auto got = admission_answer(answer);
            // Two layers are checked: the optional says whether an answer arrived at all, the
            // answer inside it whether it is a value or an error.
            ASSERT_TRUE(got);
            ASSERT_FALSE(*got);
            EXPECT_EQ(got->error(), *c.refusal);
        }
    }
}

// The finish of a rewind carries the receipt of files already restored: after a stop and during a
// reconnect it still goes to its handler, so the transaction is settled instead of lost.
TEST(CommandAdmission, RewindFinishPassesAStopAndAReconnect) {
    AdmissionFixture f;
    // Admission consumes the command it is given, so each call builds a fresh one with a reply of
    // its own.
    auto finish = [&] {
        return f.with_reply<void>([](auto r) { return command::FinishRewind{0, 2, nullptr, std::move(r)}; });
    };
    auto after_stop = finish();
    EXPECT_TRUE(admit_command(std::move(after_stop.first), {true, false}, f.live.emitter));
    auto during_reconnect = finish();
    EXPECT_TRUE(admit_command(std::move(during_reconnect.first), {false, true}, f.live.emitter));
    auto checkpoint = f.with_reply<std::shared_ptr<RewindTransaction>>(
        [](auto r) { return command::RewindCheckpoint{0, 0, 0, nullptr, nullptr, nullptr, std::move(r)}; });
    // The checkpoint is refused under the same stopped state that lets the finish through, so the
    // exemption belongs to the finish alone and not to rewind commands in general.
    EXPECT_FALSE(admit_command(std::move(checkpoint.first), {true, false}, f.live.emitter));
    auto refused = admission_answer(checkpoint.second);
    ASSERT_TRUE(refused && !*refused);
    EXPECT_EQ(refused->error(), RuntimeError::unavailable());
}

TEST(CommandAdmission, DuringAReconnectOnlyTheListedTagsPass) {
    AdmissionFixture f;
    auto deliver = f.with_reply<void>([](auto r) { return command::SwitchMode{0, 3, std::move(r)}; });
    // Switching the mode is held back although asking for it is not. The error is busy here, where
    // the stop gate answers unavailable.
    EXPECT_FALSE(admit_command(std::move(deliver.first), {false, true}, f.live.emitter));
    auto busy = admission_answer(deliver.second);
    ASSERT_TRUE(busy && !*busy);
    EXPECT_EQ(busy->error().display(), "coding runtime is busy");

    // For this command the tag alone does not decide: of the operations 0, 1 and 2 only 1 passes.
    for (std::uint8_t operation : {0, 1, 2}) {
        auto mcp = f.with_reply<Shared<McpServerCommandAnswer>>(
            [&](auto r) { return command::McpServerCommand{0, operation, "docs", std::move(r)}; });
        EXPECT_EQ(passes_during_reconnect(mcp.first), operation == 1) << int(operation);
    }
    auto stop = f.with_reply<void>([](auto r) { return command::Stop{0, std::move(r)}; });
    EXPECT_TRUE(passes_during_reconnect(stop.first));
    // Tags 0 and 1 are taken before both gates.
    auto [reply, list] = async::make_oneshot<std::vector<Shared<GoalQuestion>>>();
    EXPECT_TRUE(admit_command(RuntimeCommand{command::ListGoalQuestions{std::move(reply)}}, {true, true},
                              f.live.emitter));
}

TEST(CommandAdmission, RefusalsWithoutAnErrorForm) {
    AdmissionFixture f;
    // A context request is published, with its text and the code.
    EXPECT_FALSE(
        admit_command(RuntimeCommand{command::ContextRequest{0, "how full?"}}, {false, true}, f.live.emitter));
    // The request has no reply to carry an error, so this event is the only sign of the refusal.
    // It is published before admit_command returns, hence no waiting.
    auto event = f.live.events.try_recv();
    ASSERT_TRUE(event);
    const auto* usage = std::get_if<live::ContextUsage>(&*event);
    ASSERT_TRUE(usage);
    EXPECT_EQ(usage->sub_kind, 4);
    EXPECT_EQ(usage->text, "how full?");
    EXPECT_EQ(usage->code, kRefusedAtAdmission);

    // A round-cap estimate is dropped without a trace; the goal-question list is closed unanswered.
    EXPECT_FALSE(admit_command(RuntimeCommand{command::SetGoalRoundCap{0, 1, 5}}, {true, false}, f.live.emitter));
    EXPECT_FALSE(f.live.events.try_recv());
    // This reply carries a plain list and not a RuntimeAnswer, so there is no place for an error
    // in it. Closing it unanswered is what releases the waiting side.
    auto [reply, list] = async::make_oneshot<std::vector<Shared<GoalQuestion>>>();
    answer_with_error(RuntimeCommand{command::ListGoalQuestions{std::move(reply)}}, f.live.emitter, 2,
                      RuntimeError::busy());
    async::Runtime runtime;
    auto got = runtime.block_on(list.recv_for(std::chrono::milliseconds(0)));
    EXPECT_FALSE(got) << "closed without an answer";
}

TEST(CommandAdmission, DrainAnswersEveryQueuedCommandAndClosesTheChannel) {
    AdmissionFixture f;
    auto [sender, receiver] = async::make_unbounded_channel<RuntimeCommand>();
    auto mode = f.with_reply<std::uint8_t>([](auto r) { return command::CurrentMode{0, std::move(r)}; });
    auto note = f.with_reply<void>([](auto r) { return command::AddNote{0, "x", std::move(r)}; });
    (void)sender.try_send(std::move(mode.first));
    (void)sender.try_send(RuntimeCommand{command::ContextRequest{0, "left?"}});
    (void)sender.try_send(std::move(note.first));
    // The context request sits between two commands with replies, so the note is answered only if
    // the drain carries on past a command that has none.
    drain_commands(receiver, f.live.emitter);
    for (auto* answer : {&mode.second}) {
        auto got = admission_answer(*answer);
        ASSERT_TRUE(got && !*got);
        EXPECT_EQ(got->error(), RuntimeError::unavailable());
    }
    auto got = admission_answer(note.second);
    ASSERT_TRUE(got && !*got);
    EXPECT_EQ(got->error(), RuntimeError::unavailable());
    auto event = f.live.events.try_recv();
    ASSERT_TRUE(event);
    // A request taken from the queue is reported with a constant of its own, where one turned away
    // at the gate carries kRefusedAtAdmission.
    EXPECT_EQ(std::get<live::ContextUsage>(*event).code, kDrainedAtStop);
    // With the channel closed, a later command fails at the sender instead of sitting in a queue
    // that is no longer read.
    EXPECT_TRUE(sender.is_closed());
}

TEST(CommandAdmission, RefusedTagsAreSortedAndNameTheirCommand) {
    const auto tags = refused_command_tags();
    EXPECT_TRUE(std::is_sorted(tags.begin(), tags.end()));
    const std::vector<std::uint8_t> served{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 14, 17, 29, 30, 31, 32, 33, 34,
                                           35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51};
    for (std::uint8_t tag : served) EXPECT_FALSE(command_is_refused(tag)) << int(tag);
    // The 37 served tags and the refused ones must add up to the number of commands. A new command
    // therefore has to be entered in one of the two lists, or this sum breaks.
    EXPECT_EQ(tags.size() + served.size(), kRuntimeCommandCount);
    // Tag 9 is in the served list above, so this checks the name lookup and the wording only: the
    // error is built without asking whether the tag is refused.
    EXPECT_EQ(refused_command_error(9).display(), "runtime command PauseGoal is not supported by this runtime");
}

}  // namespace
}  // namespace quorvel::coding::runtime
