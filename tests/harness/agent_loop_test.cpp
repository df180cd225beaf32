// Whole turns of the agent-loop row against a scripted provider and scripted tools.
#include "harness/plugins/agent_loop.hpp"

#include <regex>
#include <set>

#include "base/async/runtime.hpp"
#include "base/toml/document.hpp"
#include "capabilities/provider/llm_seam.hpp"
#include "captured_log.hpp"
#include "fixture.hpp"
#include "harness/detail/agent_access.hpp"
#include "harness/toolbox.hpp"
#include "harness/tool_call_chain.hpp"
#include "scripted.hpp"

namespace quorvel::harness {
namespace {

using namespace testing;
using kernel::StopReason;
using Kinds = std::vector<std::string>;

// Runs an agent loop through whole turns and compares the returned TurnOutcome with the session
// log, the requests the provider saw and the events that were published. The usual test adds its
// tools, calls start() with the replies the provider is to play in order, makes an agent, queues
// input and calls turn(), which blocks until the turn is over. start() has to come before turn(),
// because it builds the driver that turn() runs. Subscriptions live in the tickets list, and a
// listener set up by start() collects announced outcomes in the ended list. Tests of
// configuration, mounting and the log check need no scripted replies and use HarnessFixture
// directly.
class AgentLoopTest : public HarnessFixture {
protected:
    async::Runtime rt{async::RuntimeOptions{2}};
    // Made with the fixture instead of in start(), so tools can be added before the seam is
    // filled; add_tool() and the Tools seam share this one object.
    std::shared_ptr<Toolbox> toolbox = std::make_shared<Toolbox>(std::vector<std::string>{}, std::vector<std::string>{},
                                                                 nullptr, nullptr);
    std::shared_ptr<ScriptedProvider> provider;
    std::shared_ptr<TurnDriver> driver;
    std::vector<TurnOutcome> ended;
    // Declared last and so destroyed first, while the ended list that a listener writes to still
    // exists.
    plexus::LedgerTickets tickets;

    // Fills the Llm and Tools seams, builds the driver, puts it in its own seam and then looks it
    // up again, so the tests run the driver that a lookup finds. A failed assertion leaves start()
    // but not the test that called it.
    void start(std::vector<Script> scripts, LoopRow row = {}) {
        provider = std::make_shared<ScriptedProvider>(std::move(scripts));
        ASSERT_TRUE(plexus::service::fill<plexus::seams::Llm>(root, std::make_shared<plexus::Provider>(provider)));
        ASSERT_TRUE(plexus::service::fill<plexus::seams::Tools>(root, toolbox));
        // Replaces whatever the caller's row holds, so the directory the tests are started from
        // plays no part.
        row.working_dir = "/work";
        auto built = agent_loop::build_driver(root, row);
        ASSERT_TRUE(plexus::service::fill<seams::AgentLoop>(root, std::static_pointer_cast<TurnDriver>(built)));
        driver = plexus::service::lookup<seams::AgentLoop>(root);
        tickets.push(plexus::event::on<TurnEnded>(root, [this](const TurnEnded& e) { ended.push_back(e.outcome); }));
    }
    void add_tool(std::shared_ptr<kernel::AgentTool> tool) { ASSERT_TRUE(seams::toolbox_insert(*toolbox, "test", tool)); }

    // An exception that leaves run_turn comes out of block_on and so out of this call; the test of
    // a dropped turn at the end relies on that.
    TurnOutcome turn(const AgentRef& a) { return rt.block_on(driver->run_turn(a)); }

    // Reduces the log to its event tags in log order. Comparing the whole list shows a missing,
    // extra or misplaced record at once.
    static Kinds kinds(const AgentRef& a) {
        Kinds out;
        for (const LogRecord& r : session::log_events(*a->session()))
            out.emplace_back(kernel::session::event_kind_tag(r.event));
        return out;
    }
    // Copies out the events of one type in log order, so index 0 is the first of that type and not
    // the first record of the log. Callers use at(0) where the event might be absent: it throws
    // and fails the test instead of reading past the end.
    template <typename E>
    static std::vector<E> events_of(const AgentRef& a) {
        std::vector<E> out;
        for (const LogRecord& r : session::log_events(*a->session()))
            if (const auto* e = std::get_if<E>(&r.event)) out.push_back(*e);
        return out;
    }
};

// Passes the outcome on to fn, which must be set before a turn runs, since calling an empty
// std::function throws. An exception from fn leaves through the coroutine, which is how the
// settling case of the throwing test is made.
struct Settle final : TurnSettlingHandler {
    std::function<void(const TurnOutcome&)> fn;
    plexus::Async<void> settle(const TurnOutcome& outcome) override {
        fn(outcome);
        co_return;
    }
};

// Pins down the complete record of a turn with one step and no tools, which makes it the place to
// look first when the order of the log changes.
TEST_F(AgentLoopTest, TextOnlyReplyEndsTheTurn) {
    start({text_reply("hello there")});
    auto a = make("a");
    std::vector<std::string> settled;
    // Two handlers, so that the two equal entries expected below show that each was called once
    // and that the first did not use up the event.
    for (int i = 0; i < 2; ++i) {
        auto settle = std::make_shared<Settle>();
        settle->fn = [&settled, &a](const TurnOutcome& o) {
            // Settling runs before turn_end is committed.
            settled.push_back(o.reply + "/" + std::string(kernel::session::event_kind_tag(
                                                  session::log_events(*a->session()).back().event)));
        };
        tickets.push(event::subscribe_turn_settling(root, settle));
    }
    std::vector<bool> accepted;
    tickets.push(plexus::event::on<InputAccepted>(root, [&](const InputAccepted& e) { accepted.push_back(e.follow_up); }));
    agent::send(*a, "hi");
    TurnOutcome out = turn(a);
    EXPECT_EQ(out.stop, StopReason::Stopped);
    EXPECT_EQ(out.reply, "hello there");
    EXPECT_EQ(out.steps, 1u);
    EXPECT_EQ(out.turn, 1u);
    EXPECT_EQ(kinds(a), (Kinds{"turn_start", "user_message", "step_start", "request_header", "reply_checkpoint",
                               "assistant_message", "step_end", "turn_end"}));
    auto message = events_of<ev::AssistantMessage>(a).at(0);
    ASSERT_TRUE(message.meta);
    EXPECT_EQ(message.meta->finish_reason, "stop");
    EXPECT_EQ(message.meta->request_id, 1u);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].reply, out.reply);
    EXPECT_EQ(ended[0].stop, out.stop);
    EXPECT_EQ(agent::status(*a), AgentStatus::Idle);
    EXPECT_EQ(settled, (std::vector<std::string>{"hello there/step_end", "hello there/step_end"}));
    // One event, with follow_up false: the prompt that opens a turn does not count as a follow-up.
    EXPECT_EQ(accepted, std::vector<bool>{false});
    // The request carried the person's text and the tool definitions.
    auto seen = provider->seen();
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_EQ(seen[0].messages.size(), 1u);
    EXPECT_EQ(seen[0].messages[0].text, "hi");
}

TEST_F(AgentLoopTest, PreparationTimingCarriesTheTurnsSessionId) {
    start({text_reply("ok")});
    auto a = make("a");
    agent::send(*a, "go");
    std::vector<std::string> lines;
    {
        // The capture covers this block alone, so its lines are copied out before it ends.
        CapturedLog log;
        turn(a);
        lines = log.lines();
    }
    std::set<std::string> phases;
    // The session id has to come before the phase on the same line. A line with session_id="a" and
    // later phase="pre_step" matches, and its group 1 is pre_step.
    const std::regex timing(R"re(request preparation timing session_id="a" .*phase="([a-z_]+)")re");
    for (const std::string& line : lines) {
        if (line.find("request preparation timing") == std::string::npos || line.find(" state=") == std::string::npos)
            continue;  // the request pipeline writes records of its own under the same message
        std::smatch m;
        // A timing line that has a state but lacks the id or the phase fails here; skipping it
        // would hide the very fault this test looks for.
        ASSERT_TRUE(std::regex_search(line, m, timing)) << line;
        phases.insert(m[1]);
    }
    // Phases are gathered in a set, so this asks for presence alone: their order, repeats and
    // additional phases are all accepted.
    for (const char* phase : {"turn_begin", "pre_step", "request_assemble", "request_pipeline", "user_message_commit",
                              "request_header_commit", "session_commit"})
        EXPECT_TRUE(phases.contains(phase)) << phase;
}

// Waits, yielding, for its partner to start; only handlers started together see each other.
struct Rendezvous final : TurnSettlingHandler {
    // One counter shared by both handlers; each adds one on entry, so 2 means that both have
    // begun.
    std::shared_ptr<std::atomic<int>> started;
    bool saw_partner = false;
    plexus::Async<void> settle(const TurnOutcome&) override {
        started->fetch_add(1);
        auto executor = co_await boost::asio::this_coro::executor;
        // Posting to the executor hands the thread over, so the partner can start. The bound turns
        // a would-be hang into a failure: if handlers ran one after the other, the first would see
        // 1 on all 10000 passes, leave the loop and record false.
        for (int i = 0; i < 10000 && started->load() < 2; ++i)
            co_await boost::asio::post(executor, boost::asio::use_awaitable);
        saw_partner = started->load() == 2;
    }
};

TEST_F(AgentLoopTest, SettlingHandlersRunTogether) {
    start({text_reply("ok")});
    auto started = std::make_shared<std::atomic<int>>(0);
    std::vector<std::shared_ptr<Rendezvous>> handlers;
    for (int i = 0; i < 2; ++i) {
        handlers.push_back(std::make_shared<Rendezvous>());
        handlers.back()->started = started;
        tickets.push(event::subscribe_turn_settling(root, handlers.back()));
    }
    auto a = make("a");
    agent::send(*a, "go");
    turn(a);
    for (const auto& h : handlers) EXPECT_TRUE(h->saw_partner);
    EXPECT_EQ(kinds(a).back(), "turn_end");
}

// Subscribing on the bus itself returns a bare id and no ticket, so something else has to end the
// subscription. Here that is a fiber: the removal is registered with it and happens when the fiber
// is torn down.
TEST_F(HarnessFixture, SettlingHandlerSubscribedByIdLeavesWithItsFiber) {
    plexus::FiberId row = plexus::fiber::spawn(core.fibers, "row", "row");
    std::uint64_t id = plexus::event::subscribe(core.bus, plexus::type_key<TurnSettling>(), root.realm(),
                                                plexus::Priority::normal, std::make_shared<Settle>(),
                                                plexus::type_key<TurnSettlingHandler>());
    // The context with the row's fiber decides who owns the removal; the subscription itself was
    // made in the root's realm.
    event::defer_unsubscribe_turn_settling(root.with_fiber(row), id);
    // Collects the handlers afresh on each call, so the same question can be put before and after
    // the teardown. No turn runs, which is why the Settle above can do without its fn.
    auto visible = [&] {
        return plexus::event::collect<TurnSettlingHandler>(core.bus, plexus::type_key<TurnSettling>(), root.realm())
            .size();
    };
    EXPECT_EQ(visible(), 1u);
    plexus::fiber::tear_down(core.fibers, row);
    EXPECT_EQ(visible(), 0u);
}

TEST_F(AgentLoopTest, ToolThenTextRunsTwoSteps) {
    auto echo = echo_tool("echo");
    add_tool(echo);
    // The first reply asks for a tool, which leaves its result for the model to read and so calls
    // for a second step. The second reply has no calls and ends the turn.
    start({tool_reply("c1", "echo", R"({"x":1})"), text_reply("done")});
    auto a = make("a");
    agent::send(*a, "go");
    TurnOutcome out = turn(a);
    EXPECT_EQ(out.stop, StopReason::Stopped);
    EXPECT_EQ(out.steps, 2u);
    EXPECT_EQ(out.tool_calls, 1u);
    EXPECT_EQ(out.reply, "done");
    EXPECT_EQ(echo->runs, 1);
    EXPECT_EQ(kinds(a), (Kinds{"turn_start", "user_message", "step_start", "request_header", "reply_checkpoint", "assistant_message",
                               "tool_started", "tool_result_logged", "step_end", "step_start", "request_header", "reply_checkpoint",
                               "assistant_message", "step_end", "turn_end"}));
    auto results = events_of<ev::ToolResultLogged>(a);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].call_id, "c1");
    // The echo shows that the arguments reached the tool as the model wrote them.
    EXPECT_EQ(results[0].content, R"(echo got {"x":1})");
    EXPECT_FALSE(results[0].is_error);
    auto headers = events_of<ev::RequestHeader>(a);
    // The reasons tell the two requests apart: the first opens the series, the second extends it
    // with the call and its result.
    EXPECT_EQ(headers[0].reason, kernel::session::RequestReason::Series);
    EXPECT_EQ(headers[1].reason, kernel::session::RequestReason::Append);
    // The second request is rebuilt from the log: the call and its answer are in it.
    auto seen = provider->seen();
    ASSERT_EQ(seen.size(), 2u);
    // The three messages are the prompt, the assistant's call and the tool's answer, so index 2
    // must be the answer to c1.
    ASSERT_EQ(seen[1].messages.size(), 3u);
    EXPECT_EQ(seen[1].messages[2].role, kernel::Role::Tool);
    EXPECT_EQ(seen[1].messages[2].tool_call_id, "c1");
    ASSERT_EQ(seen[0].tools.size(), 1u);
    EXPECT_EQ(seen[0].tools[0].name, "echo");
}

TEST_F(AgentLoopTest, RoundLimits) {
    struct Case {
        std::uint32_t max_rounds;
        int tool_rounds;
        StopReason stop;
        std::uint32_t steps;
    };
    // A limit of 0 means no limit: three tool rounds and the closing text make 4 steps, as they do
    // under a limit of 5. With a limit of 2 the turn stops after the second tool round although a
    // third is scripted. With a limit of 1 the single tool round uses up the budget, and the text
    // reply is never requested.
    for (const Case& c : {Case{0, 3, StopReason::Stopped, 4}, Case{5, 3, StopReason::Stopped, 4},
                          Case{2, 3, StopReason::RunawayFuse, 2}, Case{1, 1, StopReason::RunawayFuse, 1}}) {
        SCOPED_TRACE(c.max_rounds);
        auto app2 = plexus::context::new_root_context({}, {});
        // A fresh root per case keeps the seams apart.
        plexus::Context root2 = app2.root_context();
        auto registry2 = std::make_shared<AgentRegistry>();
        ASSERT_TRUE(plexus::service::fill<seams::Agents>(root2, registry2));
        auto box = std::make_shared<Toolbox>(std::vector<std::string>{}, std::vector<std::string>{}, nullptr, nullptr);
        auto echo = echo_tool("echo");
        ASSERT_TRUE(seams::toolbox_insert(*box, "t", echo));
        std::vector<Script> scripts;
        // Each round gets its own call id, c0, c1 and so on, so the results of different rounds
        // cannot be confused in the log.
        for (int i = 0; i < c.tool_rounds; ++i) scripts.push_back(tool_reply("c" + std::to_string(i), "echo", "{}"));
        scripts.push_back(text_reply("end"));
        auto p = std::make_shared<ScriptedProvider>(std::move(scripts));
        ASSERT_TRUE(plexus::service::fill<plexus::seams::Llm>(root2, std::make_shared<plexus::Provider>(p)));
        ASSERT_TRUE(plexus::service::fill<plexus::seams::Tools>(root2, box));
        LoopRow row;
        row.max_rounds = c.max_rounds;
        // This driver is used directly and stays out of any seam; the fixture's own driver is not
        // built in this test.
        auto d = agent_loop::build_driver(root2, row);
        AgentSpec spec;
        spec.session_id = "r";
        auto created = run_async(agent::create(std::move(spec), registry2, root2));
        ASSERT_TRUE(created);
        agent::send(**created, "go");
        TurnOutcome out = rt.block_on(d->run_turn(*created));
        EXPECT_EQ(out.stop, c.stop);
        EXPECT_EQ(out.steps, c.steps);
        // A step that calls the tool runs it once and the closing text step does not. So 4 steps
        // with 3 tool rounds give min(4, 3) = 3 runs, and 2 steps stopped by the limit give min(2,
        // 3) = 2.
        EXPECT_EQ(echo->runs, static_cast<int>(std::min<std::uint32_t>(c.steps, c.tool_rounds)));
        auto ends = events_of<ev::TurnEnd>(*created);
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_EQ(ends[0].stop, c.stop);
    }
}

// Answers through fn and counts the calls, so a test can tell a handler that abstained from one
// that was not asked. An empty optional means no decision. The count goes up before fn runs, so a
// call in which fn throws is counted too.
struct Decide final : RoundEndHandler {
    std::function<std::optional<StopReason>(const RoundEnd&)> fn;
    int asked = 0;
    plexus::Async<std::optional<StopReason>> decide(const RoundEnd& round) override {
        ++asked;
        co_return fn(round);
    }
};

// A MaxRounds decision does not end the turn on the spot. One more request goes out without tools
// so that the model can sum up, and the turn ends whatever comes back. The second script calls a
// tool all the same, to show that such a call is refused and not run.
TEST_F(AgentLoopTest, MaxRoundsDecisionMakesOneClosingRequest) {
    auto echo = echo_tool("echo");
    add_tool(echo);
    start({tool_reply("c1", "echo", "{}"), tool_reply("c2", "echo", "{}")});
    auto cap = std::make_shared<Decide>();
    cap->fn = [](const RoundEnd& r) -> std::optional<StopReason> {
        // After the first round the tool's result still has to go to the model, so work is pending
        // and the handler decides at once. Without pending work the turn would be ending anyway,
        // and there would be nothing to cut short.
        if (r.work_pending) return StopReason::MaxRounds;
        return std::nullopt;
    };
    tickets.push(event::subscribe_round_end(root, cap));
    auto a = make("a");
    agent::send(*a, "go");
    TurnOutcome out = turn(a);
    EXPECT_EQ(out.stop, StopReason::MaxRounds);
    EXPECT_EQ(out.steps, 2u);
    // Asked after the first round and not again: the closing request is the last one, so there is
    // nothing left to decide.
    EXPECT_EQ(cap->asked, 1);
    EXPECT_EQ(echo->runs, 1);
    auto injected = events_of<ev::Injected>(a);
    ASSERT_EQ(injected.size(), 1u);
    // The number counts the rounds finished before the closing request, which is 1 here.
    EXPECT_EQ(injected[0].text, "The configured round budget has been reached after 1 rounds. Tools are disabled "
                                "for this closing request only; a later user request may resume work. Respond with "
                                "text only: explain that the round limit was reached, summarize verified progress, "
                                "list unfinished work and suggest next steps. Do not claim unfinished work is "
                                "complete.");
    auto seen = provider->seen();
    ASSERT_EQ(seen.size(), 2u);
    // The tool is offered in the first request and missing from the closing one, so the text-only
    // rule does not rest on the injected wording alone.
    EXPECT_EQ(seen[0].tools.size(), 1u);
    EXPECT_TRUE(seen[1].tools.empty());
    auto results = events_of<ev::ToolResultLogged>(a);
    // The refused call is answered in the log too, so each of the two calls has its result; the
    // echo tool ran for the first one alone.
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1].content, "Tool not executed: the round budget was reached; this request is text-only.");
    EXPECT_TRUE(results[1].is_error);
}

// Handlers are asked in the order they subscribed until one gives a reason. The first abstains,
// the second decides, and the third is not reached. The decision also overrides the Stopped that a
// plain text reply would have given.
TEST_F(AgentLoopTest, FirstDecidingRoundEndHandlerWins) {
    start({text_reply("a"), text_reply("b")});
    auto none = std::make_shared<Decide>();
    none->fn = [](const RoundEnd&) { return std::nullopt; };
    auto guard = std::make_shared<Decide>();
    guard->fn = [](const RoundEnd&) { return StopReason::ToolLoopDetected; };
    auto third = std::make_shared<Decide>();
    third->fn = [](const RoundEnd&) { return StopReason::PolicyDenied; };
    tickets.push(event::subscribe_round_end(root, none));
    tickets.push(event::subscribe_round_end(root, guard));
    tickets.push(event::subscribe_round_end(root, third));
    auto a = make("a");
    agent::send(*a, "go");
    EXPECT_EQ(turn(a).stop, StopReason::ToolLoopDetected);
    EXPECT_EQ(none->asked, 1);
    EXPECT_EQ(guard->asked, 1);
    EXPECT_EQ(third->asked, 0);
}

TEST_F(AgentLoopTest, CancelMidStreamKeepsThePartialReply) {
    // Declared before the script because the script's callback refers to it. The agent is made
    // after start(), and the callback does not run until the turn does.
    AgentRef a;
    // The reply has two pieces of text and no Done event, so it is still unfinished when the
    // callback interrupts the agent. The partial reply checked below holds both pieces joined.
    Script streaming{{pev::Text{"half an "}, pev::Text{"answer"}}, true, [&a] { agent::interrupt(*a); }};
    LoopRow row;
    // Off by default; with it on, the interrupted record of a cancelled turn is marked as undone.
    row.undo_cancelled = true;
    start({streaming}, row);
    a = make("a");
    agent::send(*a, "go");
    TurnOutcome out = turn(a);
    EXPECT_EQ(out.stop, StopReason::Cancelled);
    // There is no assistant_message and no step_end: what arrived is kept as a partial_reply, and
    // the turn closes with interrupted and turn_end.
    EXPECT_EQ(kinds(a), (Kinds{"turn_start", "user_message", "step_start", "request_header", "reply_checkpoint",
                               "partial_reply", "interrupted", "turn_end"}));
    auto partial = events_of<ev::PartialReply>(a).at(0);
    EXPECT_EQ(partial.text, "half an answer");
    EXPECT_EQ(partial.round, 1u);
    EXPECT_TRUE(events_of<ev::Interrupted>(a).at(0).undone);
    EXPECT_EQ(events_of<ev::TurnEnd>(a).at(0).stop, StopReason::Cancelled);
    EXPECT_EQ(agent::status(*a), AgentStatus::Idle);
    // The cancel request is used up by the turn it ended. Left set, it would reach into the
    // agent's next turn.
    EXPECT_FALSE(agent::is_cancelled(*a));
    EXPECT_FALSE(AgentAccess::cancel_requested(*a).load());
}

TEST_F(AgentLoopTest, ToolFailuresAreResultsNotTurnErrors) {
    add_tool(echo_tool("read_file"));
    // The tool puts an id of its own in its result. The log must still carry c2, the id of the
    // call, because that is how the model matches an answer to its call.
    add_tool(std::make_shared<ScriptedTool>(
        "explode", [](const std::string&) { return kernel::ToolResult{"wrong-id", "boom", {}, true}; }));
    // Three calls in one reply cover three outcomes. The name reed_file is one letter away from a
    // registered tool and gets it as a suggestion, explode runs and reports an error itself, and
    // zzzzzz resembles nothing and gets the general advice. None of them stops the turn, so the
    // model can recover in the next step.
    start({Script{{pev::ToolCall{"c1", "reed_file", "{}"}, pev::ToolCall{"c2", "explode", "{}"},
                   pev::ToolCall{"c3", "zzzzzz", "{}"}, pev::Done{false}},
                  false,
                  {}},
           text_reply("recovered")});
    auto a = make("a");
    agent::send(*a, "go");
    TurnOutcome out = turn(a);
    EXPECT_EQ(out.stop, StopReason::Stopped);
    EXPECT_EQ(out.reply, "recovered");
    auto results = events_of<ev::ToolResultLogged>(a);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].content,
              "unknown tool `reed_file`. Related available tools: `read_file`. Check their definitions before "
              "calling again.");
    EXPECT_EQ(results[1].call_id, "c2");
    EXPECT_EQ(results[1].content, "boom");
    EXPECT_EQ(results[2].content, "unknown tool `zzzzzz`. Use a name from the available tool definitions.");
    for (const auto& r : results) EXPECT_TRUE(r.is_error);
    // Only the tool that really ran was announced as started.
    auto started = events_of<ev::ToolStarted>(a);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].call.name, "explode");
}

TEST_F(AgentLoopTest, RefusedInputCommitsOnlyTheTurnBounds) {
    start({text_reply("never")});
    // The handler sets a refusal and returns without calling next, so the rest of the chain does
    // not run. The refusal text becomes the message of the outcome.
    tickets.push(plexus::event::subscribe_chain<PreStepChain>(
        root, plexus::event::chain_handler<PreStepChain>([](PreStepChain p, plexus::Next<PreStepChain>)
                                                             -> plexus::Async<PreStepChain> {
            p.refusal = "not today";
            co_return p;
        })));
    auto a = make("a");
    agent::send(*a, "go");
    TurnOutcome out = turn(a);
    EXPECT_EQ(out.stop, StopReason::PromptRejected);
    EXPECT_EQ(out.message, "not today");
    // The prompt is not logged and no step begins, but the turn itself keeps its start and end
    // records.
    EXPECT_EQ(kinds(a), (Kinds{"turn_start", "turn_end"}));
    EXPECT_TRUE(provider->seen().empty());
}

// With an empty inbox the turn returns Stopped before it writes even turn_start, so running an
// agent that has nothing to do leaves its log as it was.
TEST_F(AgentLoopTest, NothingToDoCommitsNothing) {
    start({});
    auto a = make("a");
    TurnOutcome out = turn(a);
    EXPECT_EQ(out.stop, StopReason::Stopped);
    EXPECT_TRUE(kinds(a).empty());
    EXPECT_EQ(agent::status(*a), AgentStatus::Idle);
}

// start() is left out so that the Llm seam stays empty. The driver can be built all the same; the
// gap shows when a turn runs, and that turn ends before anything is logged, even with a prompt
// waiting.
TEST_F(AgentLoopTest, NoProviderEndsAtOnce) {
    auto built = agent_loop::build_driver(root, LoopRow{});
    auto a = make("a");
    agent::send(*a, "go");
    TurnOutcome out = rt.block_on(built->run_turn(a));
    EXPECT_EQ(out.stop, StopReason::ProviderError);
    EXPECT_EQ(out.message, "no llm provider");
    EXPECT_TRUE(kinds(a).empty());
}

TEST_F(AgentLoopTest, TurnStartingInjectionPrecedesTheUserMessage) {
    start({text_reply("ok")});
    AgentRef a;
    // The note is delivered while the turn is starting, after the prompt was queued, and still
    // belongs to this turn and precedes the prompt in the log.
    tickets.push(plexus::event::on<TurnStarting>(root, [&a](const TurnStarting&) {
        agent::deliver(*a, "remember this", kernel::session::InjectionOrigin::simple(
                                                kernel::session::InjectionOrigin::Kind::Reminder));
    }));
    a = make("a");
    agent::send(*a, "go");
    turn(a);
    EXPECT_EQ(kinds(a), (Kinds{"turn_start", "injected", "user_message", "step_start", "request_header", "reply_checkpoint",
                               "assistant_message", "step_end", "turn_end"}));
    // The note was taken from the inbox and logged, so the next turn will not deliver it a second
    // time.
    EXPECT_TRUE(AgentAccess::inbox(*a).lock()->empty());
}

TEST_F(AgentLoopTest, AMessagesStructuredFieldIsLoggedInItsTurnAheadOfIt) {
    start({text_reply("ok"), text_reply("ok")});
    AgentRef a = make("a");
    // The fourth member carries the structured field. It is logged as an injected record of its
    // own, just ahead of the message, and its text stays exactly as given.
    agent::queue_message(*a, InboxMessage{"yes", {}, std::nullopt, R"({"goal_question_reply":"v1","id":7})", FromPerson{}});
    turn(a);
    EXPECT_EQ(kinds(a), (Kinds{"turn_start", "injected", "user_message", "step_start", "request_header", "reply_checkpoint",
                               "assistant_message", "step_end", "turn_end"}));
    const auto notes = events_of<ev::Injected>(a);
    ASSERT_EQ(notes.size(), 1U);
    EXPECT_EQ(notes[0].text, R"({"goal_question_reply":"v1","id":7})");
    EXPECT_EQ(notes[0].origin.kind, kernel::session::InjectionOrigin::Kind::Continuation);
    // Both records carry the same turn number, so a reader of the log can pair the field with its
    // message.
    EXPECT_EQ(notes[0].turn, events_of<ev::UserMessage>(a).at(0).turn);

    agent::send(*a, "plain");  // a message without the field adds nothing
    turn(a);
    EXPECT_EQ(events_of<ev::Injected>(a).size(), 1U);
}

TEST_F(AgentLoopTest, InputQueuedDuringAStepMakesWorkPending) {
    start({text_reply("first"), text_reply("second")});
    AgentRef a;
    bool queued = false;
    tickets.push(plexus::event::on<ReplyReceived>(root, [&](const ReplyReceived&) {
        // std::exchange returns the old value, so the first reply queues the message and later
        // ones do not. Without the flag each reply would bring new input and the turn would keep
        // asking for further steps.
        if (!std::exchange(queued, true)) agent::send(*a, "one more thing");
    }));
    a = make("a");
    agent::send(*a, "go");
    TurnOutcome out = turn(a);
    EXPECT_EQ(out.stop, StopReason::Stopped);
    // The first reply is plain text and would have ended the turn. The message that arrived
    // meanwhile is taken up by a second step of the same turn, and the reply of that step becomes
    // the turn's reply.
    EXPECT_EQ(out.steps, 2u);
    EXPECT_EQ(out.reply, "second");
    auto users = events_of<ev::UserMessage>(a);
    ASSERT_EQ(users.size(), 2u);
    EXPECT_EQ(users[1].text, "one more thing");
}

TEST_F(AgentLoopTest, FailedRequestsEndTheTurnByKind) {
    struct Case {
        std::string name;
        LlmRequestError error;
        StopReason stop;
        std::optional<std::string> message;
        std::string last_kind;
    };
    LlmRequestError plain;
    plain.message = "upstream said no";
    plain.status = 503;
    plain.code = "overloaded";
    plain.retryable = true;
    // Has a code but no HTTP status, as suits a stream that went silent rather than one the server
    // refused; the turn must end as Timeout.
    LlmRequestError idle;
    idle.code = "stream_idle_timeout";
    idle.message = "stream idle timeout (stream_idle): no content for 2000ms";
    // Copied from the plain error, so message, code and retryable are the same. The different stop
    // must therefore come from what is changed below: the status, the wait or the pause.
    LlmRequestError limited = plain;
    limited.status = 429;
    limited.retry_after = std::chrono::milliseconds(1500);
    limited.rate_limit = kernel::session::RateLimitPause{"12:00", "resets", 30, std::nullopt};
    // For the rate-limited case the outcome has no message although the error has one; the pause
    // has a log record of its own, rate_limit_paused.
    const std::vector<Case> cases{
        {"provider", plain, StopReason::ProviderError, "upstream said no", "request_header"},
        {"idle", idle, StopReason::Timeout, idle.message, "request_header"},
        {"rate", limited, StopReason::RateLimited, std::nullopt, "rate_limit_paused"},
    };
    start({});
    // The one handler below refers to this variable, so each case changes the answer by assigning
    // it. It must be filled before a turn runs, because the handler dereferences it.
    std::optional<LlmRequestError> answer;
    tickets.push(plexus::event::subscribe_chain<LlmRequestChain>(
        root, plexus::event::chain_handler<LlmRequestChain>(
                  [&answer](LlmRequest, plexus::Next<LlmRequestChain>) -> plexus::Async<LlmResult> {
                      // Answers for the whole request chain without calling next. That is why the
                      // provider needs no scripts and has seen nothing by the end of the test.
                      co_return *answer;
                  })));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        answer = c.error;
        // A new agent for each case keeps the logs apart, so the first turn end found is that of
        // this case.
        auto a = make(c.name);
        agent::send(*a, "go");
        TurnOutcome out = turn(a);
        EXPECT_EQ(out.stop, c.stop);
        EXPECT_EQ(out.message, c.message);
        ASSERT_TRUE(out.request_error);
        EXPECT_EQ(out.request_error->message, c.error.message);
        Kinds k = kinds(a);
        ASSERT_GE(k.size(), 2u);
        // The last record is turn_end, so the one before it shows whether the failure left a
        // record of its own. The provider and idle cases leave none, and request_header is what
        // stands there.
        EXPECT_EQ(k[k.size() - 2], c.last_kind);
        const ev::TurnEnd end = events_of<ev::TurnEnd>(a).at(0);
        EXPECT_EQ(end.error, c.message);
        // The facts a later retry decision needs are kept with the turn end; the text is its error.
        ASSERT_TRUE(end.failure);
        EXPECT_EQ(end.failure->http_status, c.error.status);
        EXPECT_EQ(end.failure->code, c.error.code.value_or(""));
        EXPECT_EQ(end.failure->retryable, c.error.retryable);
        // A wait of 1500 ms must be stored as 1500, and an absent wait must stay absent: a stored
        // 0 would read as leave to retry at once.
        EXPECT_EQ(end.failure->retry_after_ms,
                  c.error.retry_after ? std::optional<std::uint64_t>(c.error.retry_after->count()) : std::nullopt);
        // A turn end without an error keeps the failure's text with the failure (a rate-limited
        // turn's may be all that tells a spent quota).
        EXPECT_EQ(end.failure->message, c.message ? std::string() : c.error.message);
        EXPECT_EQ(agent::status(*a), AgentStatus::Idle) << "a failed turn never leaves the agent working";
    }
    EXPECT_TRUE(provider->seen().empty());
}

// An empty reply to a nudge ends the turn quietly; the same error on a person's message is a provider error.
TEST_F(AgentLoopTest, EmptyReplyToANudgeStopsQuietly) {
    start({});
    LlmRequestError empty;
    empty.message = "the model sent an empty reply";
    empty.empty_reply = true;
    tickets.push(plexus::event::subscribe_chain<LlmRequestChain>(
        root, plexus::event::chain_handler<LlmRequestChain>(
                  [empty](LlmRequest, plexus::Next<LlmRequestChain>) -> plexus::Async<LlmResult> { co_return empty; })));
    struct Case {
        std::string name;
        Sender sender;
        StopReason stop;
        std::optional<std::string> message;
    };
    // Both cases meet the same error with the same flag, so the sender of the message is all that
    // can make the difference.
    for (const Case& c : {Case{"nudge", NudgeMarker{}, StopReason::Stopped, std::nullopt},
                          Case{"person", FromPerson{}, StopReason::ProviderError, empty.message}}) {
        SCOPED_TRACE(c.name);
        auto a = make(c.name);
        agent::queue_message(*a, InboxMessage{"continue", {}, std::nullopt, std::nullopt, c.sender});
        TurnOutcome out = turn(a);
        EXPECT_EQ(out.stop, c.stop);
        EXPECT_EQ(out.message, c.message);
        // The error stays in the outcome even where the turn counts as Stopped, so a caller can
        // still find out why there is no reply.
        ASSERT_TRUE(out.request_error);
        EXPECT_TRUE(out.request_error->empty_reply);
        EXPECT_EQ(events_of<ev::TurnEnd>(a).at(0).stop, c.stop);
        EXPECT_EQ(events_of<ev::TurnEnd>(a).at(0).failure.has_value(), c.stop != StopReason::Stopped)
            << "a turn that ended well records no failure";
        EXPECT_EQ(agent::status(*a), AgentStatus::Idle);
    }
}

// A tool that gives up the thread in the middle of its run, so overlapping runs would interleave.
class YieldingTool final : public kernel::AgentTool {
public:
    // The trace belongs to the test and is held by reference, so it has to outlive the tool and
    // the runs of it.
    YieldingTool(std::string name, std::vector<std::string>& trace) : name_(std::move(name)), trace_(trace) {}
    std::string name() const override { return name_; }
    std::string description() const override { return "yields"; }
    nlohmann::ordered_json input_schema() const override { return {{"type", "object"}}; }
    // Declares itself safe to overlap, so the strict order expected below cannot be put down to
    // the tool's own restriction.
    bool is_parallel_safe(std::string_view) const override { return true; }
    std::string permission_key(std::string_view) const override { return name_; }
    boost::asio::awaitable<kernel::ToolResult> execute(std::string, const kernel::ToolContext&) override {
        trace_.push_back("enter " + name_);
        auto executor = co_await boost::asio::this_coro::executor;
        // This is where another run could slip in. Overlapping runs of zeta and alpha would then
        // leave two enter lines in a row.
        co_await boost::asio::post(executor, boost::asio::use_awaitable);
        trace_.push_back("leave " + name_);
        // The call id is left empty, yet the test below finds c1, c2 and c3 in the log: the id is
        // filled in from the call.
        co_return kernel::ToolResult{"", name_ + " done", {}, false};
    }

private:
    std::string name_;
    std::vector<std::string>& trace_;
};

// Without a batch handler the calls of one reply run one at a time in the order the model gave them.
TEST_F(AgentLoopTest, ToolCallsRunInReplyOrderByDefault) {
    std::vector<std::string> trace;
    // Registered as alpha, zeta but called as zeta, alpha, zeta. An order taken from the toolbox
    // or from sorted names would start the trace with alpha.
    for (const char* name : {"alpha", "zeta"}) add_tool(std::make_shared<YieldingTool>(name, trace));
    start({Script{{pev::ToolCall{"c1", "zeta", "{}"}, pev::ToolCall{"c2", "alpha", "{}"},
                   pev::ToolCall{"c3", "zeta", "{}"}, pev::Done{false}},
                  false,
                  {}},
           text_reply("done")});
    auto a = make("a");
    agent::send(*a, "go");
    EXPECT_EQ(turn(a).stop, StopReason::Stopped);
    EXPECT_EQ(trace, (std::vector<std::string>{"enter zeta", "leave zeta", "enter alpha", "leave alpha", "enter zeta",
                                               "leave zeta"}));
    std::vector<std::string> ids;
    for (const auto& r : events_of<ev::ToolResultLogged>(a)) ids.push_back(r.call_id);
    EXPECT_EQ(ids, (std::vector<std::string>{"c1", "c2", "c3"}));
}

// A step cancelled after it took input puts that input back unchanged, ahead of newer input.
// Input taken for a step that is cancelled goes back to the inbox unchanged, and only there: also
// when a listener of the requeue throws and so ends the turn with an internal error.
TEST_F(AgentLoopTest, CancelledStepRequeuesInputUnchanged) {
    AgentRef a;
    const kernel::ImageContent png{"image/png", "aGk="};
    // The first step's tool fills the inbox, so the second step has something to take: a delivery,
    // and a message with an image and a named sender. Those details would be lost if the input
    // were put back as bare text.
    auto queue_tool = std::make_shared<ScriptedTool>("queue", [&](const std::string&) {
        agent::queue_delivery(*a, "note", kernel::session::InjectionOrigin::peer("x"));
        agent::queue_message(*a, InboxMessage{"look", {png}, std::nullopt, std::nullopt, FromNamed{"ops"}});
        return kernel::ToolResult{"", "queued", {}, false};
    });
    add_tool(queue_tool);
    // One tool reply for each pass of the loop below. Both turns are cancelled in their second
    // step before its request goes out, so the text reply is not reached.
    start({tool_reply("c1", "queue", "{}"), tool_reply("c1", "queue", "{}"), text_reply("unused")});
    std::vector<std::string> requeued;
    bool listener_throws = false;
    tickets.push(plexus::event::on<InputRequeued>(root, [&](const InputRequeued& e) {
        // Noted before the throw, so both passes can expect the same list.
        requeued.push_back(e.text);
        if (listener_throws) throw std::runtime_error("listener broke");
    }));
    tickets.push(plexus::event::subscribe_chain<PreStepChain>(
        root, plexus::event::chain_handler<PreStepChain>([&a](PreStepChain p, plexus::Next<PreStepChain> next)
                                                             -> plexus::Async<PreStepChain> {
            // Leaves the first step alone, since its tool has yet to queue the input. In the
            // second step, which has already taken that input, a newer message is sent before the
            // interrupt, so the inbox has an entry that the returned input must go in front of.
            if (!p.first_step) {
                agent::send(*a, "later");
                agent::interrupt(*a);
            }
            co_return co_await plexus::event::run_next(std::move(next), std::move(p));
        })));
    for (const bool throws : {false, true}) {
        SCOPED_TRACE(throws ? "throwing listener" : "quiet listener");
        listener_throws = throws;
        requeued.clear();
        a = make(throws ? "b" : "a");
        agent::send(*a, "go");
        TurnOutcome out = turn(a);
        EXPECT_EQ(out.stop, throws ? StopReason::InternalError : StopReason::Cancelled);
        // The message is announced as requeued; the delivery goes back without an announcement.
        EXPECT_EQ(requeued, std::vector<std::string>{"look"});
        // The lock is held to the end of the loop body, so the size and the three entries are read
        // from one state of the inbox.
        auto inbox = AgentAccess::inbox(*a).lock();
        // The expected order is note, look, later: the returned input keeps its own order and
        // stands ahead of the newer message.
        ASSERT_EQ(inbox->size(), 3u);
        auto* note = std::get_if<Delivery>(&(*inbox)[0]);
        ASSERT_NE(note, nullptr);
        EXPECT_EQ(note->text, "note");
        auto* look = std::get_if<InboxMessage>(&(*inbox)[1]);
        ASSERT_NE(look, nullptr);
        EXPECT_EQ(look->text, "look");
        EXPECT_EQ(look->images, std::vector<kernel::ImageContent>{png});
        EXPECT_EQ(look->sender, Sender{FromNamed{"ops"}});
        auto* later = std::get_if<InboxMessage>(&(*inbox)[2]);
        ASSERT_NE(later, nullptr);
        EXPECT_EQ(later->text, "later");
        // Nothing of the requeued input reached the log.
        for (const auto& u : events_of<ev::UserMessage>(a)) EXPECT_EQ(u.text, "go");
        EXPECT_TRUE(events_of<ev::Injected>(a).empty());
    }
}

}  // namespace
}  // namespace quorvel::harness

namespace quorvel::harness {
namespace {

using namespace testing;

TEST_F(HarnessFixture, AgentLoopConfigurationAndBudgets) {
    using std::chrono::seconds;
    struct Case {
        std::string_view text;
        std::uint32_t max_rounds;
        std::optional<std::chrono::nanoseconds> idle, first;
    };
    // With no settings the limit is 100 rounds and neither wait is bounded. A stream_idle_ms of
    // 5000 sets both waits to 5 s. An explicit 0 for the first content removes that wait and
    // leaves the idle one at 5 s. In the last case each wait keeps its own value, and max_rounds =
    // 0 is passed on as 0, which RoundLimits shows to mean no limit.
    for (const Case& c : {Case{"", 100, std::nullopt, std::nullopt},
                          Case{"stream_idle_ms = 5000", 100, seconds(5), seconds(5)},
                          Case{"stream_idle_ms = 5000\nstream_first_content_ms = 0", 100, seconds(5), std::nullopt},
                          Case{"stream_idle_ms = 1500\nstream_first_content_ms = 250\nmax_rounds = 0", 0,
                               std::chrono::milliseconds(1500), std::chrono::milliseconds(250)}}) {
        SCOPED_TRACE(c.text);
        auto read = plexus::row_config::read_record<LoopRow>(config_of(c.text));
        ASSERT_TRUE(read);
        // No case mentions these two settings, so each case also checks their defaults.
        EXPECT_TRUE(read->record.verify_log_invariant);
        EXPECT_FALSE(read->record.undo_cancelled);
        auto driver = agent_loop::build_driver(root, read->record);
        EXPECT_EQ(driver->max_rounds, c.max_rounds);
        EXPECT_EQ(driver->stream_idle, c.idle);
        EXPECT_EQ(driver->first_content, c.first);
        // The texts name no working directory, so the driver has to come out with one regardless.
        EXPECT_FALSE(driver->working_dir.empty());
    }
}

TEST_F(HarnessFixture, AgentLoopMountFillsTheSeamOnce) {
    async::Runtime rt{async::RuntimeOptions{2}};
    // A boolean where a number belongs fails while the configuration is read. The lookup below
    // shows that the seam is still empty, so a failed mount does not stand in the way of a correct
    // one.
    auto bad = rt.block_on(agent_loop::mount(root, config_of("max_rounds = true")));
    ASSERT_FALSE(bad);
    // Searching backwards from position 0 can match at the very start alone, so this tests for a
    // prefix. The rest of the message is left open.
    EXPECT_EQ(bad.error().to_string().rfind("bad config: ", 0), 0u) << bad.error().to_string();
    EXPECT_EQ(plexus::service::lookup<seams::AgentLoop>(root), nullptr);

    ASSERT_TRUE(rt.block_on(agent_loop::mount(root, plexus::RowConfig())));
    EXPECT_NE(plexus::service::lookup<seams::AgentLoop>(root), nullptr);
    // The first driver still holds the seam, so a second mount is an error that names the
    // agent-loop and not a silent replacement.
    auto again = rt.block_on(agent_loop::mount(root, plexus::RowConfig()));
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().to_string().find("agent-loop"), std::string::npos) << again.error().to_string();
}

}  // namespace
}  // namespace quorvel::harness

#include "harness/plugins/agent_request.hpp"
#include "harness/plugins/request_assembly.hpp"

namespace quorvel::harness {
namespace {

using namespace testing;

TEST_F(HarnessFixture, LogInvariantNamesMissingMessages) {
    auto a = make("a");
    // Written straight to the log without running a turn, so the test knows exactly which texts
    // the check can find.
    commit(a, ev::UserMessage{1, "in the log", {}});
    auto msg = [](kernel::Role role, std::string text) {
        kernel::Message m;
        m.role = role;
        m.text = std::move(text);
        return m;
    };
    agent_request::Assembled request;
    request.messages.push_back(msg(kernel::Role::System, "system prompt"));
    // Tells the check that the list opens with a system prompt. The prompt has no record in the
    // log and yet must not be reported as missing.
    request.has_prompt = true;
    request.messages.push_back(msg(kernel::Role::User, "in the log"));
    EXPECT_EQ(agent_request::check_log_invariant(request, *a->session()), std::nullopt);

    // The two lengths lie on either side of the cut: 81 characters are shown as the first 80 and
    // an ellipsis, while 80 are shown whole. Both messages are missing from the log, and the
    // report names them in request order, with the role in front and a semicolon between them.
    request.messages.push_back(msg(kernel::Role::Assistant, std::string(81, 'x')));
    request.messages.push_back(msg(kernel::Role::User, std::string(80, 'y')));
    EXPECT_EQ(agent_request::check_log_invariant(request, *a->session()),
              "model-visible content is not in the session log: Assistant: " + std::string(80, 'x') + "…; User: " +
                  std::string(80, 'y'));

    // Out of their places the logged messages are still found; a logged text under another role is not.
    commit(a, ev::AssistantMessage{1, 1, "answer", "", {}, {}, {}});
    // Keeps the system prompt and drops the rest, so the next messages can be added in an order
    // other than that of the log.
    request.messages.resize(1);
    request.messages.push_back(msg(kernel::Role::Assistant, "answer"));
    request.messages.push_back(msg(kernel::Role::User, "in the log"));
    // Logged once but present twice in the request, and still accepted: the check asks whether a
    // text is in the log, not how often.
    request.messages.push_back(msg(kernel::Role::User, "in the log"));
    EXPECT_EQ(agent_request::check_log_invariant(request, *a->session()), std::nullopt);
    // The text is in the log, but as the assistant's. Role and text have to match together, or a
    // reply could pass for something the user said.
    request.messages.push_back(msg(kernel::Role::User, "answer"));
    EXPECT_EQ(agent_request::check_log_invariant(request, *a->session()),
              "model-visible content is not in the session log: User: answer");
}

// Whatever part of a turn throws, the turn ends with its failure and the next prompt runs.
TEST_F(AgentLoopTest, ThrowingPartsEndTheTurnAndTheNextPromptRuns) {
    using Arm = std::function<void(const plexus::Context&, plexus::LedgerTickets&)>;
    struct Case {
        std::string name;
        std::vector<Script> scripts;
        // Subscribes the handler that throws in this case. It is empty where the scripted tool or
        // the provider does the throwing.
        Arm arm;
        StopReason stop;
        std::optional<std::string> message;
        // Set where the failure is answered as a tool result. The model then gets to reply once
        // more, and the turn ends normally.
        std::optional<std::string> tool_output;
        std::string logged;  // the log record that reports the failure
    };
    auto broke = [](std::string text) { return std::runtime_error(std::move(text)); };
    Script stream_throws{{pev::Text{"half"}}, false, {}};
    // The text is delivered first and the stream fails afterwards, whereas the next script fails
    // on opening, before any of its text is seen.
    stream_throws.throw_after_events = "stream gone";
    Script open_throws = text_reply("never");
    open_throws.throw_at_open = "socket gone";
    // Where something throws decides how far the failure reaches. A tool or a tool-call handler
    // costs one error result. A batch, request, pre-step, turn-starting or round-end handler ends
    // the turn with InternalError. Settling, commit and status listeners come too late or stand
    // too far aside to change the outcome, so their failures are logged and the turn counts as
    // Stopped. An exception from the provider becomes a ProviderError.
    const std::vector<Case> cases{
        {"tool", {tool_reply("c1", "explode", "{}"), text_reply("after")}, {}, StopReason::Stopped, std::nullopt,
         "tool `explode` failed: disk gone", "tool call failed"},
        {"tool-call handler",
         {tool_reply("c1", "echo", "{}"), text_reply("after")},
         [broke](const plexus::Context& r, plexus::LedgerTickets& t) {
             t.push(event::subscribe_tool_call(
                 r, plexus::event::chain_handler<ToolCallChain>(
                                 [broke](ToolCallChain, plexus::Next<ToolCallChain>) -> plexus::Async<kernel::ToolResult> {
                                     throw broke("gate broke");
                                     // Not reached, but needed: the co_return makes this lambda a
                                     // coroutine, so the exception is raised inside it, where a
                                     // failing handler would raise it. The other chain handlers in
                                     // this table do the same.
                                     co_return kernel::ToolResult{};
                                 })));
         },
         StopReason::Stopped, std::nullopt, "tool `echo` failed: gate broke", "tool call failed"},
        {"batch handler",
         {tool_reply("c1", "echo", "{}")},
         [broke](const plexus::Context& r, plexus::LedgerTickets& t) {
             t.push(event::subscribe_tool_batch(
                 r, plexus::event::chain_handler<ToolBatchChain>(
                                 [broke](ToolBatch, plexus::Next<ToolBatchChain>)
                                     -> plexus::Async<std::vector<kernel::ToolResult>> {
                                     throw broke("batch broke");
                                     co_return std::vector<kernel::ToolResult>{};
                                 })));
         },
         StopReason::InternalError, "internal error: batch broke", std::nullopt, "the turn failed"},
        {"request handler",
         {},
         [broke](const plexus::Context& r, plexus::LedgerTickets& t) {
             t.push(event::on_request_pipeline(
                 r, plexus::event::chain_handler<LlmRequestChain>(
                                 [broke](LlmRequest, plexus::Next<LlmRequestChain>) -> plexus::Async<LlmResult> {
                                     throw broke("pipeline broke");
                                     co_return LlmRequestError{};
                                 })));
         },
         StopReason::InternalError, "internal error: pipeline broke", std::nullopt, "the turn failed"},
        {"pre-step handler",
         {},
         [broke](const plexus::Context& r, plexus::LedgerTickets& t) {
             t.push(event::subscribe_pre_step(
                 r, plexus::event::chain_handler<PreStepChain>(
                                 [broke](PreStepChain, plexus::Next<PreStepChain>) -> plexus::Async<PreStepChain> {
                                     throw broke("hook broke");
                                     co_return PreStepChain{};
                                 })));
         },
         StopReason::InternalError, "internal error: hook broke", std::nullopt, "the turn failed"},
        {"turn-starting listener",
         {},
         [broke](const plexus::Context& r, plexus::LedgerTickets& t) {
             t.push(plexus::event::on<TurnStarting>(r, [broke](const TurnStarting&) { throw broke("start broke"); }));
         },
         StopReason::InternalError, "internal error: start broke", std::nullopt, "the turn failed"},
        {"round-end handler",
         {text_reply("fine")},
         [broke](const plexus::Context& r, plexus::LedgerTickets& t) {
             auto guard = std::make_shared<Decide>();
             guard->fn = [broke](const RoundEnd&) -> std::optional<StopReason> { throw broke("guard broke"); };
             t.push(event::subscribe_round_end(r, guard));
         },
         StopReason::InternalError, "internal error: guard broke", std::nullopt, "the turn failed"},
        {"settling handler",
         {text_reply("fine")},
         [broke](const plexus::Context& r, plexus::LedgerTickets& t) {
             auto settle = std::make_shared<Settle>();
             settle->fn = [broke](const TurnOutcome&) { throw broke("settle broke"); };
             t.push(event::subscribe_turn_settling(r, settle));
         },
         StopReason::Stopped, std::nullopt, std::nullopt, "a turn-settling handler failed"},
        {"commit handler",
         {text_reply("fine")},
         [broke](const plexus::Context& r, plexus::LedgerTickets& t) {
             // Throws at each record that is committed, not just once, and the turn must still
             // write its log through to turn_end.
             t.push(plexus::event::on<EventCommitted>(r, [broke](const EventCommitted&) {
                 throw broke("listener broke");
             }));
         },
         StopReason::Stopped, std::nullopt, std::nullopt, "a commit handler failed"},
        {"commit handler throwing a non-standard value",
         {text_reply("fine")},
         [](const plexus::Context& r, plexus::LedgerTickets& t) {
             // An int does not derive from std::exception, so a catch clause for that type alone
             // would let it through.
             t.push(plexus::event::on<EventCommitted>(r, [](const EventCommitted&) { throw 42; }));
         },
         StopReason::Stopped, std::nullopt, std::nullopt, "a commit handler failed"},
        {"status listener",
         {text_reply("fine")},
         [broke](const plexus::Context& r, plexus::LedgerTickets& t) {
             t.push(plexus::event::on<AgentStatusChanged>(r, [broke](const AgentStatusChanged&) {
                 throw broke("status listener broke");
             }));
         },
         StopReason::Stopped, std::nullopt, std::nullopt, "a status listener failed"},
        {"provider opening", {open_throws}, {}, StopReason::ProviderError, "provider failed: socket gone",
         std::nullopt, "agent request completed"},
        {"provider stream", {stream_throws}, {}, StopReason::ProviderError, "provider failed: stream gone",
         std::nullopt, "agent request completed"},
    };
    add_tool(echo_tool("echo"));
    add_tool(std::make_shared<ScriptedTool>("explode", [broke](const std::string&) -> kernel::ToolResult {
        throw broke("disk gone");
    }));
    std::vector<Script> all;
    for (const Case& c : cases) {
        // One provider plays the scripts of all cases in a row, so a case must list exactly the
        // replies its turn uses up. One too many or too few would shift the replies of the cases
        // after it. Cases whose turn fails before the provider is asked list none.
        all.insert(all.end(), c.scripts.begin(), c.scripts.end());
        // Answers the second prompt of the same case, which must find the agent in working order.
        all.push_back(text_reply("again"));
    }
    start(all);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = make(c.name);
        // The ended list runs on through all cases, so the number of new entries is what counts.
        const std::size_t ended_before = ended.size();
        TurnOutcome out;
        std::vector<std::string> lines;
        {
            // Lives for this block alone, so the throwing handler is gone before the second
            // prompt. Otherwise that turn would fail in the same way and prove nothing.
            plexus::LedgerTickets armed;
            if (c.arm) c.arm(root, armed);
            agent::send(*a, "go");
            // Opened after the prompt is queued, so the lines come from the turn itself.
            CapturedLog log;
            out = turn(a);
            lines = log.lines();
        }
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                [&](const std::string& l) { return l.find(c.logged) != std::string::npos; }))
            << c.logged;
        EXPECT_EQ(out.stop, c.stop);
        EXPECT_EQ(out.message, c.message);
        auto ends = events_of<ev::TurnEnd>(a);
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_EQ(ends[0].stop, c.stop);
        EXPECT_EQ(ends[0].error, c.message);
        EXPECT_EQ(kinds(a).back(), "turn_end");
        EXPECT_EQ(ended.size(), ended_before + 1) << "TurnEnded is announced";
        EXPECT_EQ(agent::status(*a), AgentStatus::Idle);
        auto prompts = events_of<ev::UserMessage>(a);
        // This holds also where the first step breaks before its request, as with the pre-step and
        // turn-starting cases. A dropped turn, tested below, differs: there the prompt returns to
        // the inbox and is not logged.
        ASSERT_EQ(prompts.size(), 1u) << "the prompt stays in the transcript";
        EXPECT_EQ(prompts[0].text, "go");
        auto results = events_of<ev::ToolResultLogged>(a);
        // Cases without an expected output say nothing about tool results, including the batch
        // case, whose turn ends although a call was made.
        if (c.tool_output) {
            ASSERT_EQ(results.size(), 1u);
            EXPECT_EQ(results[0].content, *c.tool_output);
            EXPECT_TRUE(results[0].is_error);
        }
        agent::send(*a, "once more");
        TurnOutcome next = turn(a);
        EXPECT_EQ(next.stop, StopReason::Stopped);
        EXPECT_EQ(next.reply, "again");
        EXPECT_EQ(agent::status(*a), AgentStatus::Idle);
    }
}

// A turn dropped while preparing its first step leaves what it took in the inbox, for whoever
// runs the agent next, and nothing of it in the log.
TEST_F(AgentLoopTest, ATurnDroppedBeforeItsRequestGivesItsInputBack) {
    // No scripts are needed, because the turn is dropped before it gets to ask the provider.
    start({});
    tickets.push(event::subscribe_pre_step(
        root, plexus::event::chain_handler<PreStepChain>(
                  [](PreStepChain, plexus::Next<PreStepChain>) -> plexus::Async<PreStepChain> {
                      // Cancelled is not handled like the runtime_error a pre-step handler throws
                      // in the test above. It is not turned into an InternalError outcome but
                      // passes through run_turn to the caller.
                      throw async::Cancelled();
                      co_return PreStepChain{};
                  })));
    auto a = make("a");
    using Origin = kernel::session::InjectionOrigin;
    agent::queue_delivery(*a, "note", Origin::simple(Origin::Kind::Reminder));
    agent::send(*a, "keep me");
    // There is no outcome to look at, so the checks below go by what the turn left in the log and
    // in the inbox.
    EXPECT_THROW(turn(a), async::Cancelled);
    EXPECT_TRUE(events_of<ev::UserMessage>(a).empty());
    EXPECT_TRUE(events_of<ev::Injected>(a).empty());
    auto inbox = AgentAccess::inbox(*a).lock();
    // Both entries are back in the order they were queued, and each is still of its own type: the
    // delivery first, then the message.
    ASSERT_EQ(inbox->size(), 2u);
    const auto* note = std::get_if<Delivery>(&(*inbox)[0]);
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->text, "note");
    const auto* prompt = std::get_if<InboxMessage>(&(*inbox)[1]);
    ASSERT_NE(prompt, nullptr);
    EXPECT_EQ(prompt->text, "keep me");
}

}  // namespace
}  // namespace quorvel::harness
