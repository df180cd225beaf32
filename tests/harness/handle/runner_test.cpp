// The agent runner: the inbox turn rule, queued compactions, interrupts, deferred transcripts,
// answers, commands, messages to named agents, and closing.
#include "harness/handle/runner.hpp"

#include <algorithm>

#include "handle_fixture.hpp"
#include "harness/background_jobs.hpp"
#include "harness/commands.hpp"
#include "harness/detail/agent_access.hpp"
#include "harness/handle/compaction_task.hpp"
#include "harness/prompts.hpp"
#include "plexus/scope.hpp"

namespace quorvel::harness {
namespace {

using namespace testing;
using handle::kStoppedBeforeFinish;
using handle::kStoppedBeforeStart;

// Exercises a live runner through its message and event queues and compares the events that come
// back, mostly as short strings such as `done:t1`. A test usually mounts a loop with scripted
// replies, makes an agent, attaches a driver, then alternates sending with `take`, `until_sync` or
// `next_raw`. Where a message must meet a busy agent, a scripted call to the `gate` tool holds the
// turn open: the test waits for `await_entered` before sending and calls `gate->open` to let the
// turn end. Event order is compared exactly, except where a second task writes to the same event
// queue.
class RunnerTest : public HandleFixture {
protected:
    // The returned pointer is the same object the service holds, so a test can read from `texts`
    // which compactions really reached it. `ends` picks how a compaction ends: with a summary,
    // never by itself, or cancelled.
    std::shared_ptr<FakeCompactor> fill_compactor(CompactorEnds ends = CompactorEnds::WithASummary) {
        auto compactor = std::make_shared<FakeCompactor>(ends);
        EXPECT_TRUE(plexus::service::fill<plexus::seams::Compaction>(root, compactor));
        return compactor;
    }
    // Reads until `n` snapshots arrived; the last one.
    fe::TranscriptView snapshots(std::size_t n) {
        // Events of other kinds are read and dropped. If the queue ends early the loop stops, and
        // the view may still be the empty default, so callers check its content.
        fe::TranscriptView last;
        for (std::size_t seen = 0; seen < n;) {
            auto event = next_raw();
            if (!event) break;
            if (auto* snapshot = std::get_if<fe::TranscriptSnapshot>(&*event)) {
                last = snapshot->transcript;
                ++seen;
            }
        }
        return last;
    }
    // Matches a substring in a message of any role, so the text searched for has to be one that
    // the prompt does not contain.
    static bool mentions(const fe::TranscriptView& view, std::string_view text) {
        return std::any_of(view.messages.begin(), view.messages.end(),
                           [&](const kernel::Message& m) { return m.text.find(text) != std::string::npos; });
    }
};

TEST_F(RunnerTest, CompactionsQueuedBehindATurnRunOneAfterAnotherThenTheDeferredSnapshots) {
    // One turn makes two model requests here: the first reply calls the gate tool, the second
    // follows the tool's result.
    mount_loop({tool_reply("call-1", "gate", "{}"), text_reply("after the gate")});
    add_tool(gate);
    auto compactor = fill_compactor();
    auto a = make("a");
    attach(a);
    send(fe::Prompt{"go", {}});
    gate->await_entered();
    send(fe::with_run_id("c1", fe::Compact{"first"}));
    send(fe::with_run_id("c2", fe::Compact{"second"}));
    for (const char* id : {"t1", "t2", "t3"}) send(fe::with_run_id(id, fe::Transcript{}));
    // `done` means the request was accepted, not carried out: five answers arrive while the gate
    // still holds the turn, with no `started` or `snapshot` among them.
    EXPECT_EQ(until_sync(), (Shown{"done:c1", "done:c2", "done:t1", "done:t2", "done:t3"}));
    EXPECT_TRUE(compactor->texts.empty()) << "nothing compacts while the turn runs";
    gate->open();
    // Two events for each of two compactions plus three snapshots make seven. `started:second`
    // coming after `finished:first` shows that compactions do not overlap, and the snapshots asked
    // for last wait for both.
    EXPECT_EQ(take(7), (Shown{"started:first", "finished:first:ok:snapshot", "started:second",
                              "finished:second:ok:snapshot", "snapshot", "snapshot", "snapshot"}));
    EXPECT_EQ(compactor->texts, (std::vector<std::string>{"first", "second"}));
}

TEST_F(RunnerTest, InterruptStopsQueuedCompactionsAndTheRunningOne) {
    mount_loop({});
    // A hanging compaction keeps the runner occupied, so `q1` and `q2` are still queued when the
    // interrupt comes.
    auto compactor = fill_compactor(CompactorEnds::Hanging);
    auto a = make("a");
    attach(a);
    send(fe::Compact{"running"});
    // Waiting for this event fixes which compaction is running. Without it the interrupt could
    // find `running` not yet begun, and its stop text would differ.
    EXPECT_EQ(take(1), Shown{"started:running"});
    send(fe::Compact{"q1"});
    send(fe::Compact{"q2"});
    send(fe::with_run_id("i", fe::Interrupt{}));
    // Four events are due: the answer to the interrupt, one stop for each queued compaction, and
    // one for the running compaction.
    Shown got = take(4);
    // The running task reports from its own task, so its stop may overtake the runner's answers.
    auto running = std::find(got.begin(), got.end(), "stopped:running:" + std::string(kStoppedBeforeFinish));
    ASSERT_NE(running, got.end()) << ::testing::PrintToString(got);
    // Once the event that may arrive at any position is taken out, the other three can be compared
    // in strict order.
    got.erase(running);
    const std::string before_start(kStoppedBeforeStart);
    // The interrupt itself is answered `withdrawn` although it stopped three compactions: success
    // is reported only when there is a turn to stop.
    EXPECT_EQ(got, (Shown{"failed:i:withdrawn", "stopped:q1:" + before_start, "stopped:q2:" + before_start}));
    EXPECT_EQ(until_sync(), Shown{});
    // The queued compactions were dropped before the service was ever called for them.
    EXPECT_EQ(compactor->texts, std::vector<std::string>{"running"});
}

TEST_F(RunnerTest, ACompactionWhoseServiceIsCancelledStopsAndTheRunnerGoesOn) {
    mount_loop({text_reply("still here")});
    // The cancellation comes from the service and no interrupt is sent, yet the stop carries the
    // same text as an interrupted compaction.
    fill_compactor(CompactorEnds::Cancelled);
    auto a = make("a");
    attach(a);
    send(fe::Compact{"x"});
    EXPECT_EQ(take(2), (Shown{"started:x", "stopped:x:" + std::string(kStoppedBeforeFinish)}));
    // A whole turn after the stop shows that the cancellation did not end the runner as well.
    send(fe::Prompt{"go", {}});
    auto events = read_until(turn_finished);
    // Calling `back()` on an empty vector is undefined, so this check has to stop the test first.
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(turn_finished(events.back()));
}

TEST_F(RunnerTest, InterruptAnswersByWhatItFound) {
    mount_loop({tool_reply("call-1", "gate", "{}"), text_reply("unused")});
    add_tool(gate);
    auto a = make("a");
    attach(a);
    // Nothing runs and nothing is queued.
    send(fe::with_run_id("i0", fe::Interrupt{}));
    // An interrupt without a run id has nobody to answer to, so only `i0` shows up below.
    send(fe::Interrupt{});
    EXPECT_EQ(until_sync(), Shown{"failed:i0:withdrawn"});

    // A running turn, and a prompt still waiting in the inbox behind it.
    send(fe::Prompt{"go", {}});
    gate->await_entered();
    send(fe::with_run_id("p2", fe::Prompt{"more", {}}));
    send(fe::with_run_id("i1", fe::Interrupt{}));
    // The waiting prompt is failed first, then the interrupt is answered with the number of the
    // turn it hit. `p2` had no answer until now because a prompt is not acknowledged when it is
    // queued.
    EXPECT_EQ(until_sync(), (Shown{"failed:p2:withdrawn", "done:i1:turn 1"}));
    EXPECT_FALSE(agent::inbox_has_pending(*a));
    // The tool is still blocked in the gate, so the turn has been asked to stop but cannot be
    // over. `Idle` follows only once the gate opens.
    EXPECT_EQ(agent::status(*a), AgentStatus::Stopping);
    gate->open();
    ASSERT_TRUE(eventually([&] { return has_turn_end(a) && agent::status(*a) == AgentStatus::Idle; }));
}

TEST_F(RunnerTest, TranscriptsAskedDuringATurnArriveWhenItEnds) {
    mount_loop({tool_reply("call-1", "gate", "{}"), text_reply("the reply")});
    add_tool(gate);
    auto prompts = seams::new_prompt_registry();
    // The fragments are registered in reverse, `b` with 2 before `a` with 1, so the order checked
    // below cannot come from registration. Name and number agree, so the test does not tell which
    // one decides.
    seams::set_prompt_fragment(*prompts, "b", 2, "second fragment");
    seams::set_prompt_fragment(*prompts, "a", 1, "first fragment");
    ASSERT_TRUE(plexus::service::fill<plexus::seams::SystemPrompt>(root, prompts));
    auto a = make("a");
    attach(a);
    send(fe::Prompt{"go", {}});
    gate->await_entered();
    for (const char* id : {"t1", "t2", "t3"}) send(fe::with_run_id(id, fe::Transcript{}));
    EXPECT_EQ(until_sync(), (Shown{"done:t1", "done:t2", "done:t3"}));
    gate->open();
    // The last of the three is kept. Finding the reply in it shows that the transcript was read
    // when the turn ended, not when it was asked for.
    fe::TranscriptView view = snapshots(3);
    EXPECT_TRUE(mentions(view, "the reply"));
    EXPECT_EQ(view.system_prompt, (std::vector<std::string>{"first fragment", "second fragment"}));
    // Idle again: answered at once.
    send(fe::with_run_id("t4", fe::Transcript{}));
    EXPECT_EQ(take(2), (Shown{"done:t4", "snapshot"}));
}

// Lets `block_on` make the spawn call from inside the runtime. It returns once the runner is
// launched, not when the runner ends. `owns_driver` is true here, which the closing part of the
// answer test relies on.
async::Task<void> spawn_runner(plexus::Context ctx, AgentRef agent, handle::RunnerQueues queues,
                               handle::QuestionBroker broker) {
    handle::runner::spawn(ctx, std::move(agent), std::move(queues), std::move(broker), /*owns_driver=*/true);
    co_return;
}

// Parameters are taken by value because the coroutine goes on after the statement that spawned it.
// The promise carries the result from the runtime to the test thread, which waits on the matching
// future.
async::Task<void> ask_into(std::shared_ptr<handle::HandleShared> shared, plexus::Context ctx,
                           std::shared_ptr<std::promise<std::optional<nlohmann::json>>> out) {
    auto asking = shared->ask("approval", nlohmann::json{{"tool", "x"}});
    // The question is awaited under the context passed in, which the caller takes from the agent.
    out->set_value(co_await plexus::context::scope(std::move(ctx), std::move(asking)));
}

TEST_F(RunnerTest, AnAnswerIsDeliveredOnce) {
    mount_loop({});
    auto a = make("a");
    // Queues, broker and runner are wired by hand because this test needs a runner that owns its
    // driver, which `attach` does not give.
    auto messages = async::make_unbounded_channel<fe::FrontEndMessage>();
    auto events = async::make_unbounded_channel<fe::FrontEndEvent>();
    auto shared = std::make_shared<handle::HandleShared>(events.first, root, std::chrono::seconds(0));
    // The runner gets only a downgraded sender for its own message queue. The full sender goes to
    // the driver below, so this line has to run before `messages.first` is moved away.
    handle::RunnerQueues queues{std::move(messages.second), messages.first.downgrade(), events.first, std::nullopt};
    rt.block_on(spawn_runner(root, a, std::move(queues), shared));
    auto done = async::make_oneshot<std::monostate>();
    // The statement after this one destroys the test's own event sender, so that this local does
    // not keep the event queue open.
    driver.emplace(handle::AgentHandle{std::move(messages.first), std::move(events.second), std::move(done.first)});
    { auto drop = std::move(events.first); }

    auto answer = std::make_shared<std::promise<std::optional<nlohmann::json>>>();
    rt.spawn(ask_into(shared, a->context(), answer));
    EXPECT_EQ(take(1), Shown{"request:approval:1"});
    // Id 1 comes from the request just read. The first answer uses the question up, so a second
    // answer to the same id fails exactly like id 7, which was never handed out.
    send(fe::with_run_id("a1", fe::Answer{"yes", 1}));
    send(fe::with_run_id("a2", fe::Answer{"again", 1}));
    send(fe::with_run_id("a3", fe::Answer{"never asked", 7}));
    EXPECT_EQ(until_sync(), (Shown{"done:a1", "failed:a2:no pending question with that id",
                                   "failed:a3:no pending question with that id"}));
    auto got = answer->get_future();
    ASSERT_EQ(got.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_EQ(got.get(), std::optional<nlohmann::json>("yes"));

    // Closing the handle's own runner closes the driver: the event queue ends.
    send(fe::Close{});
    while (auto event = next_raw()) {
    }
    // `shared` is still alive and was built with an event sender, so the queue did not end for
    // want of senders: closing made later sends fail.
    EXPECT_FALSE(shared->send(fe::TextDelta{"late"}));
}

TEST_F(RunnerTest, ARunnerWithoutADriverOfItsOwnDeliversNoAnswers) {
    mount_loop({});
    auto a = make("a");
    attach(a);
    // The same answer, `yes` for id 1, succeeds in the previous test. Here no question was
    // registered with this runner, so it gets the unknown-id error.
    send(fe::with_run_id("a1", fe::Answer{"yes", 1}));
    EXPECT_EQ(until_sync(), Shown{"failed:a1:no pending question with that id"});
}

TEST_F(RunnerTest, CloseLetsAStuckTurnGoAndEndsTheRunner) {
    mount_loop({tool_reply("call-1", "gate", "{}"), text_reply("after the gate")});
    add_tool(gate);
    auto a = make("a");
    attach(a);
    // The slot must be filled at the start, otherwise finding it empty at the end would prove
    // nothing.
    ASSERT_TRUE(*AgentAccess::message_slot(*a).lock());
    send(fe::Prompt{"go", {}});
    gate->await_entered();
    send(fe::Close{});
    // The turn cannot end before the gate opens, yet the runner ends: its queue closes, its
    // slot empties and the event queue ends.
    EXPECT_TRUE(runner_ended());
    EXPECT_TRUE(eventually([&] { return driver->messages.is_closed(); }));
    EXPECT_FALSE(*AgentAccess::message_slot(*a).lock());
    while (auto event = next_raw()) {
    }
    // Sending after the end reports failure through its return value.
    EXPECT_FALSE(driver->send(fe::Transcript{}));
    // Opened only after the checks, so they all ran with the turn still stuck; now the blocked
    // tool call can return.
    gate->open();
}

class EchoCommand final : public Command {
public:
    HarnessCommandSpec spec() const override { return {"echo", "echoes", std::nullopt, false, false, 3}; }
    async::Task<CommandResult> run(AgentRef agent, std::string input) override {
        // The agent's name and the input are put into the output, so the test can see that both
        // were passed on.
        co_return "echo:" + agent->name() + ":" + input;
    }
};

TEST_F(RunnerTest, RunCommandAnswersResolutionAtOnceAndTheRunWhenItEnds) {
    mount_loop({});
    ASSERT_TRUE(plexus::service::fill<plexus::seams::Commands>(root, std::make_shared<CommandRegistry>()));
    ASSERT_TRUE(commands::register_command(root, std::make_shared<EchoCommand>()));
    auto a = make("a");
    attach(a);
    send(fe::RunCommand{"r1", "a", "nope", "x", {}});
    send(fe::RunCommand{"r2", "a", "echo", "hi", {}});
    // The unknown name yields a single failure and no run event. The known one yields two events:
    // `done` once the command is found, and the output when the run ends.
    EXPECT_EQ(take(3), (Shown{"failed:r1:no command `nope` for agent `a`", "done:r2", "run:r2:echo:a:hi"}));
}

TEST_F(RunnerTest, MessagesToNamedAgents) {
    mount_loop({});
    auto lead = make("lead");
    auto child = make("lead/w", "lead");
    make("other");
    attach(lead);
    // The run id goes inside and the agent's name outside. The runner's answers carry the inner
    // run id.
    auto to = [](std::string name, std::string run_id, fe::FrontEndMessage inner) {
        return fe::to_agent(std::move(name), fe::with_run_id(std::move(run_id), std::move(inner)));
    };
    // Collects only `reply_to` of the message entries. A message without one appears as `nullopt`,
    // so an empty result means that no message of any sender is waiting.
    auto child_inbox = [&] {
        std::vector<std::optional<std::string>> ids;
        for (const InboxEntry& entry : *AgentAccess::inbox(*child).lock())
            if (const auto* m = std::get_if<InboxMessage>(&entry)) ids.push_back(m->reply_to);
        return ids;
    };
    struct Case {
        const char* what;
        std::function<void()> before;
        fe::FrontEndMessage message;
        Shown answers;
    };
    // The cases build on each other and must keep their order. The prompt `p` queued by the fourth
    // is withdrawn by the fifth, the `Working` status set for the sixth is still there for the
    // seventh, and the eighth first resets the cancel that the seventh caused. `other` exists but
    // counts as unknown, since it is not a child of `lead`. The seventh reports turn 0 because the
    // status was set by hand and the child never ran a turn.
    const Case cases[] = {
        {"unknown agent", {}, to("nobody", "n", fe::Transcript{}), {"failed:n:no such agent"}},
        {"an agent without a parent", {}, to("other", "o", fe::Prompt{"x", {}}), {"failed:o:no such agent"}},
        {"the runner's own agent", {}, to("lead", "t", fe::Transcript{}), {"done:t", "snapshot"}},
        {"a prompt is queued with its run id", {}, to("lead/w", "p", fe::Prompt{"do it", {}}), {}},
        {"an interrupt answers only what this runner forwarded",
         [&] { agent::queue_message(*child, InboxMessage{"direct", {}, "q", std::nullopt, FromPerson{}}); },
         to("lead/w", "i", fe::Interrupt{}), {"failed:p:withdrawn", "failed:i:withdrawn"}},
        {"a compaction of a working agent", [&] { agent::set_status(*child, AgentStatus::Working); },
         to("lead/w", "c", fe::Compact{"x"}), {"failed:c:lead/w is working"}},
        {"an interrupt of a working agent", {}, to("lead/w", "i2", fe::Interrupt{}), {"done:i2:turn 0"}},
        {"a kind that cannot go there", [&] { agent::reset_cancel(*child); }, to("lead/w", "u", fe::Answer{1, 1}),
         {"failed:u:unsupported here"}},
    };
    for (const Case& c : cases) {
        // Most cases leave `before` empty, and calling an empty `std::function` throws.
        if (c.before) c.before();
        send(c.message);
        EXPECT_EQ(until_sync(), c.answers) << c.what;
        // Has to be checked inside the loop, because the next case empties the inbox.
        if (std::string(c.what) == "a prompt is queued with its run id") {
            EXPECT_EQ(child_inbox(), (std::vector<std::optional<std::string>>{"p"}));
        }
    }
    // The message queued directly on the child is gone too, although its sender got no answer
    // through this runner.
    EXPECT_TRUE(child_inbox().empty());
    // The compaction below depends on this: a working agent refused one in the table above.
    EXPECT_EQ(agent::status(*child), AgentStatus::Idle);

    // A compaction of an idle agent runs in a task of its own.
    send(to("lead/w", "c2", fe::Compact{"y"}));
    // No compaction service is filled in this test, and the task still reports a start and a
    // finish, with nothing compacted.
    EXPECT_EQ(take(3), (Shown{"done:c2", "started:y", "finished:y:nothing"}));
}

TEST_F(RunnerTest, AWrapperInsideAWrapperIsUnsupported) {
    mount_loop({});
    auto a = make("a");
    attach(a);
    // Already wrapped once, so each send below adds a second run id around it. The three sends
    // cover the runner's own queue, its own agent by name, and a child.
    const fe::FrontEndMessage nested = fe::with_run_id("inner", fe::Transcript{});
    send(fe::with_run_id("outer", nested));
    send(fe::to_agent("a", fe::with_run_id("outer-to-self", nested)));
    // The child is made after the runner was attached and is still found, so names are looked up
    // when a message arrives.
    make("a/w", "a");
    send(fe::to_agent("a/w", fe::with_run_id("outer-to-child", nested)));
    // The outer run id gets the failure; `inner` is never answered and no snapshot is produced.
    EXPECT_EQ(until_sync(), (Shown{"failed:outer:unsupported here", "failed:outer-to-self:unsupported here",
                                   "failed:outer-to-child:unsupported here"}));
}

TEST_F(RunnerTest, WithoutAnAgentLoopTheRunnerReportsAndEnds) {
    // `mount_loop` is left out on purpose: the error must be the first event, and the queue then
    // ends without a `Close`.
    auto a = make("a");
    attach(a);
    auto first = next_raw();
    ASSERT_TRUE(first);
    EXPECT_EQ(show(*first), "error:" + std::string(handle::runner::kNoAgentLoop));
    while (auto event = next_raw()) {
    }
    EXPECT_TRUE(eventually([&] { return !*AgentAccess::message_slot(*a).lock(); }));
}

TEST_F(RunnerTest, AttachDriverDrivesAChildThroughATurnAndLetsGoWhenDropped) {
    mount_loop({text_reply("hello from the child")});
    make("lead");
    auto child = make("lead/w", "lead");
    attach(child);
    send(fe::Prompt{"hi", {}});
    send(fe::with_run_id("t", fe::Transcript{}));
    // The projector tells the turn from the committing task while the runner answers: the two
    // interleave, and the snapshot waits for the turn to be over.
    std::vector<std::size_t> kinds;
    std::string text;
    bool answered = false, finished = false;
    std::optional<fe::TranscriptView> snapshot;
    // The predicate also collects what the checks below need. It stops only when the answer, the
    // end of the turn and the snapshot have all been seen, whichever comes last.
    read_until([&](const fe::FrontEndEvent& e) {
        kinds.push_back(e.index());
        // The reply may arrive in several pieces, so they are joined before comparing.
        if (const auto* delta = std::get_if<fe::TextDelta>(&e)) text += delta->text;
        if (const auto* s = std::get_if<fe::TranscriptSnapshot>(&e)) snapshot = s->transcript;
        answered = answered || show(e) == "done:t";
        finished = finished || turn_finished(e);
        return answered && finished && snapshot;
    });
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), std::size_t{0}), kinds.end()) << "TurnStarted";
    EXPECT_EQ(text, "hello from the child");
    ASSERT_TRUE(snapshot);
    EXPECT_TRUE(mentions(*snapshot, "hello from the child"));

    // The agent record's slot reaches the same runner.
    std::shared_ptr<fe::RunnerQueue> slot = *AgentAccess::message_slot(*child).lock();
    ASSERT_TRUE(slot);
    EXPECT_EQ(slot->sender.try_send(fe::with_run_id("s", fe::Transcript{})), async::TrySend::sent);
    EXPECT_EQ(take(2), (Shown{"done:s", "snapshot"}));

    // Dropping the driver's end ends the runner, although the record still holds a sender, and
    // whoever attached the driver hears of it.
    driver.reset();
    EXPECT_TRUE(runner_ended());
    EXPECT_FALSE(*AgentAccess::message_slot(*child).lock());
    EXPECT_TRUE(eventually([&] { return slot->sender.is_closed(); }));
}

// Input that reaches the agent's inbox without the runner (a lead or a peer writing to a team
// member) starts a turn: at the runner's start, when it arrives, and after a background job.
TEST_F(RunnerTest, InputQueuedBesideTheRunnerStartsATurn) {
    // One reply for each way a turn can start without the runner's own queue: input already
    // waiting, input announced later, and a background job finishing.
    mount_loop({text_reply("one"), text_reply("two"), text_reply("three")});
    auto a = make("a");
    agent::send(*a, "queued before the runner");
    attach(a);
    ASSERT_TRUE(eventually([&] { return has_turn_end(a); }));
    send(fe::with_run_id("t", fe::Transcript{}));
    EXPECT_EQ(take(2), (Shown{"done:t", "snapshot"}));  // the runner has seen the turn end

    agent::send(*a, "sent to the idle agent");
    EXPECT_TRUE(eventually([&] { return provider->seen().size() == 2; })) << "the inbox change wakes the runner";
    // Counts the turn ends in the log, because `has_turn_end` is already true after the first turn
    // and could not tell that a second one ended.
    auto turn_ends = [&] {
        std::size_t n = 0;
        for (const LogRecord& r : session::log_events(*a->session())) n += std::holds_alternative<ev::TurnEnd>(r.event);
        return n;
    };
    ASSERT_TRUE(eventually([&] { return turn_ends() == 2; }));
    send(fe::with_run_id("t2", fe::Transcript{}));
    EXPECT_EQ(take(2), (Shown{"done:t2", "snapshot"}));

    // Pushing straight into the inbox skips the notice that `agent::send` gives, so the idle
    // runner does not see the entry and the request count stays at 2.
    AgentAccess::inbox(*a).lock()->push_back(InboxMessage{"placed without a notice", {}, std::nullopt, std::nullopt, FromPerson{}});
    EXPECT_EQ(until_sync(), Shown{});
    EXPECT_EQ(provider->seen().size(), 2u);
    // The finished job wakes the runner, which then finds the entry placed above and makes the
    // third request.
    background_jobs::publish_finished(*a, "job-1");
    EXPECT_TRUE(eventually([&] { return provider->seen().size() == 3; }));
}

}  // namespace
}  // namespace quorvel::harness
