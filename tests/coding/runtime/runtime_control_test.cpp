// RuntimeControl: what each operation sends and how answers, errors, dropped replies and a closed
// runtime come back — against a runtime played by the test, and against the runtime task itself.
#include "coding/runtime/runtime_control.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/runtime.hpp"
#include "coding/runtime/held_turn_handle.hpp"
#include "coding/runtime/rebuild_request.hpp"
#include "coding/runtime/runtime_channels.hpp"
#include "support/scripted_runtime.hpp"

namespace quorvel::coding::runtime {
namespace {

// Awaits an operation and passes its value into a oneshot channel, so the operation can run as a
// spawned task while the test keeps the receiving end. The result of the send is ignored because a
// test may have stopped listening by then.
template <typename T>
async::Task<void> control_deliver(async::Task<T> task, async::OneshotSender<T> out) {
    T value = co_await std::move(task);
    (void)out.send(std::move(value));
}

// A runtime the test plays by hand: operations run on their own task while the test takes each
// command off the channel, looks at it and answers it (or drops it).
struct PlayedRuntime {
    // The control is built over the handle of the channels, which are initialized before this body
    // runs; the test holds the other end in channels.runtime and reads the commands there.
    PlayedRuntime() { control = runtime_control_over(channels.handle); }
    // Tasks are shut down before any member goes away, since an operation that is still waiting
    // may use the control and the channels.
    ~PlayedRuntime() { tasks.shutdown(); }

    // Starts an operation without waiting for it. It has to run on its own task because it will
    // not end until the test has answered its command, which the test can do only after this
    // returns.
    template <typename T>
    async::OneshotReceiver<T> begin(async::Task<T> operation) {
        auto channel = async::make_oneshot<T>();
        tasks.spawn(control_deliver(std::move(operation), std::move(channel.first)), "control-operation");
        return std::move(channel.second);
    }
    // Waits for an operation started by begin, with a time limit so that a missing answer fails
    // the test instead of hanging it. Answer or drop the operation's commands first.
    template <typename T>
    T finish(async::OneshotReceiver<T>& outcome) {
        auto got = tasks.block_on(outcome.recv_for(quorvel::testing::kRuntimeTestPatience));
        EXPECT_TRUE(got) << "the operation never ended";
        // Without an outcome there is no T to return, and a fatal gtest assertion cannot be used
        // in a function that returns a value, so the test is ended by an exception.
        if (!got) throw std::runtime_error("operation hung");
        return std::move(*got);
    }
    // The next command the operation sent; a Release marks that none came.
    RuntimeCommand next_command() {
        // Two layers are checked, the timed wait and the value it received; only when both hold is
        // there a command to move out.
        auto got = tasks.block_on(channels.runtime.commands.recv_for(quorvel::testing::kRuntimeTestPatience));
        if (!got || !*got) {
            ADD_FAILURE() << "no command was sent";
            return RuntimeCommand{command::Release{}};
        }
        return std::move(**got);
    }
    // Does not wait, so the answer is conclusive only once the operation has ended; call it after
    // finish. A command that is found is taken off the channel.
    bool nothing_more_sent() { return !channels.runtime.commands.try_recv().has_value(); }

    // Declared before tasks and control, so it is destroyed after both of them.
    RuntimeChannels channels = new_runtime_channels();
    async::Runtime tasks;
    std::shared_ptr<RuntimeControl> control;
};

std::shared_ptr<const GoalQuestion> control_question(std::uint64_t id) {
    return std::make_shared<const GoalQuestion>(
        GoalQuestion{id, config::OrderedJsonValue(nlohmann::ordered_json{{"question", "?"}})});
}

// Answers a listing with one question for each id, in the order given; only the ids matter to
// these tests, as the question bodies are all alike.
void control_answer_questions(RuntimeCommand& listing, std::vector<std::uint64_t> ids) {
    auto* list = std::get_if<command::ListGoalQuestions>(&listing.request);
    // A failed assertion leaves only this helper, not the calling test, and the listing then stays
    // unanswered. The cast makes the tag print as a number, where a one-byte integer would print
    // as a character.
    ASSERT_TRUE(list) << "tag " << int(listing.tag());
    std::vector<std::shared_ptr<const GoalQuestion>> questions;
    for (std::uint64_t id : ids) questions.push_back(control_question(id));
    (void)list->reply.send(std::move(questions));
}

// Sends success on a reply with an empty value, whatever the command.
void control_answer_done(RuntimeCommand& sent) {
    std::visit(
        [](auto& request) {
            // The branch is chosen at compile time for each command type by what its reply
            // accepts: a plain success, or else a default RuntimeBinding for commands that answer
            // with one.
            if constexpr (requires { request.reply.send(RuntimeAnswer<void>()); }) {
                (void)request.reply.send(RuntimeAnswer<void>());
            } else if constexpr (requires { request.reply.send(RuntimeAnswer<RuntimeBinding>(RuntimeBinding{})); }) {
                (void)request.reply.send(RuntimeAnswer<RuntimeBinding>(RuntimeBinding{}));
            } else {
                // Reached by a command whose reply takes neither value. It fails the test here,
                // where the cause is clear, as the operation would otherwise just wait for its
                // time limit.
                ADD_FAILURE() << "no empty answer for this command";
            }
        },
        sent.request);
}

void control_answer_error(RuntimeCommand& sent, const RuntimeError& error) {
    std::visit(
        [&](auto& request) {
            // A command whose reply cannot carry an error is passed over without a sign, and its
            // operation then stays unanswered until finish gives up.
            if constexpr (requires { request.reply.send(error); }) (void)request.reply.send(error);
        },
        sent.request);
}

void control_drop_reply(RuntimeCommand& sent) {
    std::visit(
        [](auto& request) {
            if constexpr (requires { request.reply; }) {
                // Moving the reply into a local destroys it at the end of this block. The command
                // itself lives on in the test, so without the move its reply would stay open while
                // finish waits.
                auto gone = std::move(request.reply);
            }
        },
        sent.request);
}

// Runs each operation through the same steps: publish a generation, start the operation, take its
// command, compare tag, generation and fields, answer with success, then see that it succeeds and
// sends nothing else.
TEST(RuntimeControlTest, EachOperationSendsItsCommandWithTheGenerationOfTheMoment) {
    struct Case {
        const char* name;
        std::function<async::Task<Result<void>>(const RuntimeControl&)> call;
        std::uint8_t tag;
        std::function<void(const RuntimeCommand&)> check;
    };
    // A null check marks a command with no fields of interest beyond its tag and generation. The
    // two start_loop cases both pass 90, but the interval is sent only when fixed_interval is
    // true; otherwise it is left empty.
    const Case cases[] = {
        {"start_goal", [](const RuntimeControl& c) { return c.start_goal("tests pass"); }, 47,
         [](const RuntimeCommand& sent) {
             const auto& goal = std::get<command::StartGoal>(sent.request);
             EXPECT_EQ(goal.condition, "tests pass");
             EXPECT_TRUE(goal.images.empty());
             ASSERT_TRUE(goal.sender);
             // The goal carries a sender that must still be open when the command arrives.
             EXPECT_FALSE(goal.sender->is_closed());
         }},
        {"stop_goal", [](const RuntimeControl& c) { return c.stop_goal(); }, 49, nullptr},
        {"pause_goal", [](const RuntimeControl& c) { return c.pause_goal(); }, 9, nullptr},
        {"start_loop every 90 s",
         [](const RuntimeControl& c) { return c.start_loop("check CI", /*fixed_interval=*/true, 90); }, 50,
         [](const RuntimeCommand& sent) {
             const auto& loop = std::get<command::StartLoop>(sent.request);
             EXPECT_EQ(loop.prompt, "check CI");
             EXPECT_EQ(loop.interval_secs, std::optional<std::uint32_t>(90));
             EXPECT_TRUE(loop.sender);
         }},
        {"start_loop at the model's pace",
         [](const RuntimeControl& c) { return c.start_loop("check CI", /*fixed_interval=*/false, 90); }, 50,
         [](const RuntimeCommand& sent) { EXPECT_FALSE(std::get<command::StartLoop>(sent.request).interval_secs); }},
        {"stop_loop", [](const RuntimeControl& c) { return c.stop_loop(); }, 51, nullptr},
        {"queue_context", [](const RuntimeControl& c) { return c.queue_context("mind the tests"); }, 28,
         [](const RuntimeCommand& sent) {
             EXPECT_EQ(std::get<command::AddNote>(sent.request).text, "mind the tests");
         }},
        {"resolve_policy_intervention", [](const RuntimeControl& c) { return c.resolve_policy_intervention(77, 2); }, 6,
         [](const RuntimeCommand& sent) {
             const auto& resolve = std::get<command::ResolvePolicyIntervention>(sent.request);
             EXPECT_EQ(resolve.intervention_id, 77U);
             EXPECT_EQ(resolve.action, 2);
         }},
        {"switch_working_dir", [](const RuntimeControl& c) { return c.switch_working_dir("/work/wt-feature"); }, 31,
         [](const RuntimeCommand& sent) {
             const auto& rebuild = std::get<command::Rebuild>(sent.request);
             ASSERT_TRUE(rebuild.request);
             // The directory change is nested: the Rebuild command points to a rebuild request,
             // whose own variant holds ChangeDirectory. Both levels are asserted before the path
             // is read.
             const auto* change = std::get_if<rebuild::ChangeDirectory>(&rebuild.request->request);
             ASSERT_TRUE(change);
             EXPECT_EQ(change->path, "/work/wt-feature");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlayedRuntime runtime;
        // Published before the operation starts, so 6 is the generation it finds and the one its
        // command must carry.
        runtime.channels.runtime.status_word->publish(6, RuntimePhase::Running);
        auto outcome = runtime.begin(c.call(*runtime.control));
        RuntimeCommand sent = runtime.next_command();
        // Has to be fatal: the checks read the command with std::get, which throws when the
        // variant holds another type.
        ASSERT_EQ(sent.tag(), c.tag);
        EXPECT_EQ(sent.generation(), std::optional<std::uint64_t>(6));
        if (c.check) c.check(sent);
        // The operation waits for this answer, so it must be sent before finish is called.
        control_answer_done(sent);
        EXPECT_TRUE(runtime.finish(outcome));
        EXPECT_TRUE(runtime.nothing_more_sent());
    }
}

// Each case answers the same stop_loop command in another way. The refusal's text must come
// through with nothing added, and a dropped reply must end the operation with an error instead of
// leaving it waiting.
TEST(RuntimeControlTest, ErrorsAndDroppedRepliesComeBackAsTheirTexts) {
    struct Case {
        const char* name;
        std::function<void(RuntimeCommand&)> answer;
        std::string text;
    };
    const Case cases[] = {
        {"busy", [](RuntimeCommand& sent) { control_answer_error(sent, RuntimeError::busy()); },
         "coding runtime is busy"},
        {"refused, its text unchanged",
         [](RuntimeCommand& sent) { control_answer_error(sent, RuntimeError::goal_unavailable("目标检查点不可用")); },
         "目标检查点不可用"},
        {"reply dropped", control_drop_reply, "coding runtime is unavailable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlayedRuntime runtime;
        auto outcome = runtime.begin(runtime.control->stop_loop());
        RuntimeCommand sent = runtime.next_command();
        c.answer(sent);
        Result<void> result = runtime.finish(outcome);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().to_string(), c.text);
    }
}

// Answering takes two commands: a listing of the pending questions, then the answer, which is sent
// only if the id is in that list. The three parts cover an id that is not listed, an accepted
// answer and an answer refused by the runtime.
TEST(RuntimeControlTest, AnswerQuestionOnlyAnswersAPendingQuestion) {
    PlayedRuntime runtime;
    runtime.channels.runtime.status_word->publish(3, RuntimePhase::AwaitingAnswer);

    auto not_pending = runtime.begin(runtime.control->answer_question("yes", 7));
    RuntimeCommand listing = runtime.next_command();
    // The listing carries no generation, while the answer that follows it carries the published
    // one, 3.
    EXPECT_EQ(listing.generation(), std::nullopt);
    // Questions 3 and 5 are pending and the operation asked for 7, so it must end with a refusal
    // after this one command.
    control_answer_questions(listing, {3, 5});
    Result<void> refused = runtime.finish(not_pending);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "这不是当前会话的待答问题。");
    EXPECT_TRUE(runtime.nothing_more_sent()) << "no answer goes out";

    auto answering = runtime.begin(runtime.control->answer_question("use postgres", 5));
    listing = runtime.next_command();
    control_answer_questions(listing, {3, 5});
    RuntimeCommand answer = runtime.next_command();
    ASSERT_EQ(answer.tag(), 5);
    const auto& sent = std::get<command::AnswerQuestion>(answer.request);
    EXPECT_EQ(sent.generation, 3U);
    EXPECT_EQ(sent.question_id, 5U);
    // A text reply counts as an answer given, not as declined, and fills only the text; no options
    // are selected.
    EXPECT_FALSE(sent.answer.declined);
    EXPECT_EQ(sent.answer.text, std::optional<std::string>("use postgres"));
    EXPECT_TRUE(sent.answer.selected.empty());
    control_answer_done(answer);
    EXPECT_TRUE(runtime.finish(answering));

    // The runtime's refusal of the answer is shown as it is.
    auto stale = runtime.begin(runtime.control->answer_question("late", 5));
    listing = runtime.next_command();
    // Question 5 is still listed, so the operation gets past its own check and the refusal comes
    // from the answer command.
    control_answer_questions(listing, {5});
    answer = runtime.next_command();
    control_answer_error(answer, RuntimeError::stale_request(5));
    Result<void> late = runtime.finish(stale);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().to_string(), "runtime request 5 is stale");
}

// Both steps of answer_question give this shorter text when a reply is dropped, unlike stop_loop
// above, which reads "coding runtime is unavailable".
TEST(RuntimeControlTest, AnAnswerTheRuntimeCannotTakeReadsRuntimeUnavailable) {
    // Dropped at the listing, and dropped at the answer.
    for (const bool at_listing : {true, false}) {
        SCOPED_TRACE(at_listing);
        PlayedRuntime runtime;
        auto outcome = runtime.begin(runtime.control->answer_question("yes", 5));
        RuntimeCommand listing = runtime.next_command();
        if (at_listing) {
            control_drop_reply(listing);
        } else {
            control_answer_questions(listing, {5});
            // The answer command is sent only after the listing has been answered, so the two
            // replies have to be handled in this order.
            RuntimeCommand answer = runtime.next_command();
            control_drop_reply(answer);
        }
        Result<void> result = runtime.finish(outcome);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().to_string(), "runtime unavailable");
    }
}

// A recheck first looks at the phase, then asks for a snapshot, then sends RecheckGoal built from
// that snapshot. The parts cover the refusal in phases other than idle, the full path, and a
// snapshot that fails.
TEST(RuntimeControlTest, RecheckAsksForTheSnapshotFirstAndOnlyWhenIdle) {
    PlayedRuntime runtime;
    for (const RuntimePhase phase : {RuntimePhase::Running, RuntimePhase::AwaitingAnswer, RuntimePhase::Switching}) {
        runtime.channels.runtime.status_word->publish(4, phase);
        auto busy = runtime.begin(runtime.control->recheck_goal());
        // Ends without the test answering anything: the refusal comes from the published phase
        // alone, and the check below confirms that no command went out.
        Result<void> refused = runtime.finish(busy);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().to_string(), "coding runtime is busy");
        EXPECT_TRUE(runtime.nothing_more_sent());
    }

    runtime.channels.runtime.status_word->publish(4, RuntimePhase::Idle);
    auto rechecking = runtime.begin(runtime.control->recheck_goal());
    // Taking this command off the channel shows that the operation has already read generation 4,
    // so the word can be moved to 5 without a race.
    RuntimeCommand asked = runtime.next_command();
    ASSERT_EQ(asked.tag(), 7);
    EXPECT_EQ(asked.generation(), std::optional<std::uint64_t>(4));
    // The word moves on meanwhile: the recheck still belongs to the generation it started in.
    runtime.channels.runtime.status_word->publish(5, RuntimePhase::Idle);
    SnapshotAnswer seen;
    seen.revision = 12;
    kernel::Message said;
    said.text = "all tests pass";
    seen.conversation = std::make_shared<const std::vector<kernel::Message>>(std::vector<kernel::Message>{said});
    // A second pointer to the same conversation, kept to compare with what the recheck sends; the
    // comparison is by pointer, so an equal copy would not pass.
    const SharedConversation conversation = seen.conversation;
    (void)std::get<command::RequestSnapshot>(asked.request).reply.send(seen);
    RuntimeCommand recheck = runtime.next_command();
    ASSERT_EQ(recheck.tag(), 46);
    const auto& sent = std::get<command::RecheckGoal>(recheck.request);
    // Still 4 although the word now reads 5, and the revision is the snapshot's 12. Taking the
    // generation anew here would tie an older conversation to a newer generation.
    EXPECT_EQ(sent.generation, 4U);
    EXPECT_EQ(sent.revision, 12U);
    ASSERT_TRUE(sent.held_turn);
    EXPECT_EQ(sent.held_turn->conversation, conversation) << "the conversation seen is the one evaluated";
    control_answer_done(recheck);
    EXPECT_TRUE(runtime.finish(rechecking));

    // A snapshot the runtime cannot give ends the recheck with its text.
    auto without_snapshot = runtime.begin(runtime.control->recheck_goal());
    asked = runtime.next_command();
    control_answer_error(asked, RuntimeError::snapshot_unavailable("no canonical snapshot"));
    Result<void> failed = runtime.finish(without_snapshot);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "snapshot unavailable: no canonical snapshot");
    // With no snapshot there is nothing to evaluate, so no RecheckGoal may follow.
    EXPECT_TRUE(runtime.nothing_more_sent());
}

// Both are questions to the runtime that change nothing in the generation's work, and the report
// is checked to go out without one even though generation 2 is published.
TEST(RuntimeControlTest, ReportAndInterventionAskWithoutAGeneration) {
    PlayedRuntime runtime;
    runtime.channels.runtime.status_word->publish(2, RuntimePhase::Running);
    auto report = runtime.begin(runtime.control->goal_report());
    RuntimeCommand asked = runtime.next_command();
    ASSERT_EQ(asked.tag(), 45);
    EXPECT_EQ(asked.generation(), std::nullopt);
    (void)std::get<command::GoalReport>(asked.request).reply.send(std::string("3 rounds, condition met"));
    Result<std::string> text = runtime.finish(report);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "3 rounds, condition met");

    struct Case {
        const char* name;
        std::function<void(RuntimeCommand&)> answer;
        std::optional<PolicyInterventionRecord> expected;
    };
    const Case cases[] = {
        {"one waits",
         [](RuntimeCommand& sent) {
             (void)std::get<command::PendingPolicyIntervention>(sent.request)
                 .reply.send(std::make_shared<const PolicyInterventionRecord>(PolicyInterventionRecord{41, {0, 3}}));
         },
         PolicyInterventionRecord{41, {0, 3}}},
        {"none waits",
         [](RuntimeCommand& sent) {
             (void)std::get<command::PendingPolicyIntervention>(sent.request)
                 .reply.send(Shared<PolicyInterventionRecord>());
         },
         std::nullopt},
        {"an error is no intervention", [](RuntimeCommand& sent) { control_answer_error(sent, RuntimeError::busy()); },
         std::nullopt},
        {"a dropped reply is no intervention", control_drop_reply, std::nullopt},
    };
    // The cases share one played runtime, so each must take and answer its command before the next
    // begins.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto pending = runtime.begin(runtime.control->pending_policy_intervention());
        RuntimeCommand sent = runtime.next_command();
        ASSERT_EQ(sent.tag(), 32);
        c.answer(sent);
        // The outcome is an optional record with no room for an error, so a busy runtime or a
        // dropped reply looks just like no intervention waiting.
        EXPECT_EQ(runtime.finish(pending), c.expected);
    }
}

// The runtime task as it is today: what it cannot serve yet comes back refused by name, and once it
// has ended every operation fails without waiting.
TEST(RuntimeControlTest, AgainstTheRuntimeTask) {
    // Here a real runtime task answers and only the engine behind it is scripted, so the
    // operations can be run straight through with block_on and no command is answered by hand.
    quorvel::testing::ScriptedRuntime runtime;
    auto control = runtime_control_over(*runtime.handle);
    struct Refused {
        const char* name;
        std::function<async::Task<Result<void>>(const RuntimeControl&)> call;
        const char* command;
    };
    const Refused refused[] = {
        {"queue_context", [](const RuntimeControl& c) { return c.queue_context("x"); }, "AddNote"},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.name);
        Result<void> result = runtime.runtime.block_on(r.call(*control));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().to_string(),
                  std::string("runtime command ") + r.command + " is not supported by this runtime");
    }
    Result<void> no_loop = runtime.runtime.block_on(control->stop_loop());
    EXPECT_TRUE(no_loop) << "clearing a loop that does not run answers success";
    // A runtime started without the means to build a harness cannot move to another directory.
    Result<void> switched = runtime.runtime.block_on(control->switch_working_dir("/tmp"));
    ASSERT_FALSE(switched);
    EXPECT_EQ(switched.error().to_string(), "runtime reconfiguration failed: this runtime cannot compose a new harness");
    Result<std::vector<std::shared_ptr<const GoalQuestion>>> listed =
        runtime.runtime.block_on(control->pending_questions());
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
    // The list was just seen to be empty, so id 7 is refused by the same check as in the played
    // runtime.
    Result<void> unknown = runtime.runtime.block_on(control->answer_question("yes", 7));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().to_string(), "这不是当前会话的待答问题。");
    EXPECT_FALSE(runtime.runtime.block_on(control->pending_policy_intervention()));
    // Every operation so far was settled by the runtime task itself, refusals included.
    EXPECT_TRUE(runtime.script->commands().empty()) << "nothing reached the engine";

    runtime.send_unanswered(command::Release{0});
    // The end must be seen before going on; otherwise the operations below could still meet a
    // running task and get other answers.
    ASSERT_NE(runtime.wait_ended().state, kLifecycleRunning);
    Result<void> answered = runtime.runtime.block_on(control->answer_question("yes", 7));
    ASSERT_FALSE(answered);
    // The wording depends on the operation: answer_question has its own short text, while
    // goal_report and pause_goal give the longer one.
    EXPECT_EQ(answered.error().to_string(), "runtime unavailable");
    Result<std::string> report = runtime.runtime.block_on(control->goal_report());
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().to_string(), "coding runtime is unavailable");
    // An ended runtime also reads as no intervention, so this result alone does not tell a caller
    // that the runtime is still there.
    EXPECT_FALSE(runtime.runtime.block_on(control->pending_policy_intervention()));
    Result<void> paused = runtime.runtime.block_on(control->pause_goal());
    ASSERT_FALSE(paused);
    EXPECT_EQ(paused.error().to_string(), "coding runtime is unavailable");
}

}  // namespace
}  // namespace quorvel::coding::runtime
