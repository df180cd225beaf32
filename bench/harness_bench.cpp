// Harness session log: commits with a persistence handler and a feed attached, the log queries, and
// the preparation of a model request in sessions of 20, 100 and 400 turns.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "harness/agent.hpp"
#include "harness/plugins/agent_request.hpp"
#include "harness/plugins/request_assembly.hpp"
#include "harness/events.hpp"
#include "harness/feed.hpp"
#include "harness/seams.hpp"
#include "harness/session.hpp"
#include "kernel/message_assembly.hpp"
#include "kernel/session/event.hpp"
#include "plexus/app.hpp"
#include "plexus/core.hpp"
#include "plexus/service.hpp"

namespace {

using namespace quorvel;
using namespace quorvel::harness;
namespace ev = kernel::session::ev;

// Times a harness session from three sides: committing events, querying a long log, and preparing
// a model request. Each benchmark works on a Harness, which wires an app, a registry, one agent
// and a feed together and sends events through commit(). Feed messages pile up in an unbounded
// channel, so code that commits has to call drain() now and then. The log queries share one
// session of 100,000 sample events, while the request benchmarks keep a session per name and size,
// because they add to it as they run.
constexpr std::size_t kLogSize = 100'000;

// Runs the asynchronous creation to its end on a private io_context, so the caller gets a finished
// agent. The coroutine holds its own copies of spec, registry and root, but fills out by
// reference, which works because io.run() returns before out leaves scope.
AgentRef create_agent(const plexus::Context& root, const std::shared_ptr<AgentRegistry>& registry) {
    boost::asio::io_context io;
    std::optional<Result<AgentRef>> out;
    AgentSpec spec;
    spec.session_id = "bench";
    auto op = [](AgentSpec spec, std::shared_ptr<AgentRegistry> registry, plexus::Context root,
                 std::optional<Result<AgentRef>>& out) -> boost::asio::awaitable<void> {
        out.emplace(co_await agent::create(std::move(spec), std::move(registry), std::move(root)));
    };
    boost::asio::co_spawn(io, op(std::move(spec), registry, root, out), [](std::exception_ptr) {});
    io.run();
    return **out;
}

// Gives a repeatable mix in which four consecutive numbers form one turn. For i = 5, 5 % 4 is 1
// and 5 / 4 is 1, so the result is an AssistantMessage of turn 1 with request id 5.
SessionEvent sample(std::uint64_t i) {
    switch (i % 4) {
        case 0: return ev::UserMessage{i / 4, "please look at src/main.cpp and fix the failing test", {}};
        case 1: {
            kernel::MessageMeta meta;
            meta.request_id = i;
            meta.used_tokens = static_cast<std::uint32_t>(i);
            return ev::AssistantMessage{i / 4, 0, "I read the file; the fix is below.", "", {}, {}, meta};
        }
        case 2: return ev::ToolResultLogged{i / 4, 0, "call-" + std::to_string(i), "42 lines", false, {}};
        default: return ev::Usage{i / 4, 0, kernel::TokenUsage{1000, 200, 0}};
    }
}

// Members are built in the order they are declared, and later ones use earlier ones: root comes
// from app, feed from channel. Destruction runs backwards, so agent and tickets go before feed,
// channel and app. Keep this order when adding members.
struct Harness {
    plexus::App app = plexus::context::new_root_context({}, {});
    plexus::Context root = app.root_context();
    std::shared_ptr<AgentRegistry> registry = std::make_shared<AgentRegistry>();
    std::pair<async::Sender<FeedMessage>, async::Receiver<FeedMessage>> channel =
        async::make_unbounded_channel<FeedMessage>();
    std::shared_ptr<Feed> feed = std::make_shared<Feed>(channel.first);
    plexus::LedgerTickets tickets;
    AgentRef agent;
    std::size_t persisted_bytes = 0;
    // Heap the filled session took: its log, kept conversation and projections.
    std::size_t session_heap_bytes = 0;

    // The registry goes into root before the agent is created, and the commit handler is in place
    // by then too, so events committed during creation would be counted. The feed gets its
    // subscription to "bench", the session id set in create_agent, before it starts.
    Harness() {
        (void)plexus::service::fill<seams::Agents>(root, registry);
        // Stands in for the persistence row: each committed event becomes one JSON line.
        tickets.push(plexus::event::on<EventCommitted>(root, [this](const EventCommitted& e) {
            // The extra 1 counts the newline that would end the JSON line.
            persisted_bytes += kernel::session::session_event_serialize(e.event).dump().size() + 1;
        }));
        agent = create_agent(root, registry);
        feed::add_subscription(*feed, "bench");
        for (auto& t : feed::start(feed, root)) tickets.push(std::move(t));
        while (channel.second.try_recv()) {
        }
    }
    std::uint64_t commit(SessionEvent e) {
        return session::commit(*app.core, agent->context().realm(), *agent->session(), std::move(e));
    }
    void drain() {
        while (channel.second.try_recv()) {
        }
    }
};

void BM_CommitWithPersistenceAndFeed(benchmark::State& state) {
    Harness h;
    std::uint64_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(h.commit(sample(i++)));
        // Empties the channel after commits 1,024, 2,048 and so on, which bounds the queue and
        // spreads the cost of draining over the commits.
        if (i % 1024 == 0) h.drain();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_CommitWithPersistenceAndFeed);

// Fills the shared session on the first call and hands out the same one afterwards. Benchmarks
// that use it must not commit to it, or later ones would measure a longer log.
Harness& filled() {
    static Harness* h = [] {
        auto* made = new Harness();
        for (std::uint64_t i = 0; i < kLogSize; ++i) made->commit(sample(i));
        made->drain();
        return made;
    }();
    return *h;
}

void BM_NextRequestId(benchmark::State& state) {
    Session& s = *filled().agent->session();
    for (auto _ : state) benchmark::DoNotOptimize(session::next_request_id(s));
}
BENCHMARK(BM_NextRequestId);

// The last sample, i = 99,999, is a Usage event (99,999 % 4 is 3), so the newest token figures sit
// at the end of the log.
void BM_LastPromptTokens(benchmark::State& state) {
    Session& s = *filled().agent->session();
    for (auto _ : state) benchmark::DoNotOptimize(session::last_prompt_tokens(s));
}
BENCHMARK(BM_LastPromptTokens);

void BM_CurrentTitleWithoutTitle(benchmark::State& state) {
    Session& s = *filled().agent->session();
    for (auto _ : state) benchmark::DoNotOptimize(session::current_title(s));
}
BENCHMARK(BM_CurrentTitleWithoutTitle);

void BM_EventsSinceLast16(benchmark::State& state) {
    Session& s = *filled().agent->session();
    // Computed once, as the log does not grow here. The value is unsigned, so last_seq must be at
    // least 16 or it wraps round.
    const std::uint64_t cursor = session::last_seq(s) - 16;
    for (auto _ : state) benchmark::DoNotOptimize(session::events_since(s, cursor));
}
BENCHMARK(BM_EventsSinceLast16);

void BM_LogEventsFullCopy(benchmark::State& state) {
    Session& s = *filled().agent->session();
    for (auto _ : state) benchmark::DoNotOptimize(session::log_events(s));
}
BENCHMARK(BM_LogEventsFullCopy)->Unit(benchmark::kMillisecond);

void BM_AttachReplay100k(benchmark::State& state) {
    Harness& h = filled();
    for (auto _ : state) {
        auto feed = std::make_shared<Feed>(h.channel.first);
        feed::add_subscription(*feed, "bench");
        // Draining belongs to the timed work and keeps one replay's messages from piling onto the
        // next.
        feed::attach(*feed, "bench", *h.agent, h.registry.get());
        h.drain();
    }
}
BENCHMARK(BM_AttachReplay100k)->Unit(benchmark::kMillisecond);

// One turn as the loop commits it: the person's message, three steps whose replies stream in 100
// pieces (two of them call a tool), and the turn's bounds.
void commit_turn(Harness& h, std::uint64_t turn) {
    const std::string piece = "streamed text of the reply ";
    h.commit(ev::TurnStart{turn});
    h.commit(ev::UserMessage{turn, "Please look at src/parser.cpp and fix the failing test " + std::to_string(turn) +
                                       "; keep the public interface as it is.",
                             {}});
    // Steps 1 and 2 make 110 commits each and step 3, without a tool, 108. With the turn's start,
    // message and end that is 331 per turn, or 132,400 for 400 turns.
    for (std::uint32_t step = 1; step <= 3; ++step) {
        h.commit(ev::StepStart{turn, step});
        h.commit(ev::RequestHeader{turn, step, "bench-model", kernel::session::RequestReason::Append});
        h.commit(ev::ReplyCheckpoint{turn, step, "", "", true});
        std::string text;
        for (int i = 0; i < 100; ++i) {
            h.commit(ev::AssistantChunk{turn, step, piece, false});
            text += piece;
            // True for i = 49 and i = 99, so two checkpoints fall within the stream.
            if (i % 50 == 49) h.commit(ev::ReplyCheckpoint{turn, step, piece, "", false});
        }
        h.commit(ev::Usage{turn, step, kernel::TokenUsage{12000, 3000, 400}});
        std::vector<kernel::ToolCall> calls;
        if (step < 3)
            calls.push_back({"call-" + std::to_string(turn) + "-" + std::to_string(step), "read_file",
                             R"({"path":"src/parser.cpp"})"});
        kernel::MessageMeta meta;
        // Ids run on without gaps: turn 1 gets 4, 5 and 6, turn 2 gets 7, 8 and 9.
        meta.request_id = turn * 3 + step;
        h.commit(ev::AssistantMessage{turn, step, text, "", calls, {}, meta});
        if (!calls.empty()) {
            h.commit(ev::ToolStarted{turn, step, calls[0]});
            h.commit(ev::ToolResultLogged{turn, step, calls[0].id, std::string(1500, 'x'), false, {}});
        }
        h.commit(ev::StepEnd{turn, step, static_cast<std::uint32_t>(calls.size())});
    }
    h.commit(ev::TurnEnd{turn, kernel::StopReason::Stopped, std::nullopt});
}

// A session of `turns` turns, one per benchmark and size: the requests of one add records to it.
Harness& session_of(std::string_view bench, std::size_t turns) {
    // A key seen for the first time yields an empty pointer, which is how the code below knows it
    // has to build. The returned reference survives later insertions, since each Harness lives on
    // the heap.
    static std::map<std::pair<std::string, std::size_t>, std::unique_ptr<Harness>> made;
    auto& h = made[{std::string(bench), turns}];
    if (!h) {
        h = std::make_unique<Harness>();
        const std::size_t heap_before = mallinfo2().uordblks;
        for (std::uint64_t t = 1; t <= turns; ++t) commit_turn(*h, t);
        // Drained before the second reading, or queued feed messages would count as session
        // memory.
        h->drain();
        const std::size_t heap_after = mallinfo2().uordblks;
        // Both readings are unsigned, so a heap that shrank gives 0 instead of a huge wrapped
        // number.
        h->session_heap_bytes = heap_after > heap_before ? heap_after - heap_before : 0;
    }
    return *h;
}

// What arrives between two requests of a turn: the reply calling a tool, the tool's result and
// the next step's start.
void commit_step(Harness& h, std::uint64_t turn, std::uint32_t step) {
    const kernel::ToolCall call{"call-" + std::to_string(turn) + "-" + std::to_string(step), "read_file",
                                R"({"path":"src/lexer.cpp"})"};
    h.commit(ev::RequestHeader{turn, step, "bench-model", kernel::session::RequestReason::Append});
    h.commit(ev::Usage{turn, step, kernel::TokenUsage{12000, 3000, 400}});
    h.commit(ev::AssistantMessage{turn, step, "Reading the lexer next.", "", {call}, {}, {}});
    h.commit(ev::ToolStarted{turn, step, call});
    h.commit(ev::ToolResultLogged{turn, step, call.id, std::string(1500, 'y'), false, {}});
    h.commit(ev::StepEnd{turn, step, 1});
    // Opens the next step, so the log ends where the request for step + 1 is prepared.
    h.commit(ev::StepStart{turn, step + 1});
    h.drain();
}

// What a step does before it calls the provider: assemble the request from the log, check the
// log invariant and the pinned task specifications. A fixed number of iterations keeps the
// session near its size (each adds two messages).
void BM_RequestPreparation(benchmark::State& state) {
    Harness& h = session_of("kept", static_cast<std::size_t>(state.range(0)));
    Session& s = *h.agent->session();
    const plexus::Context& ctx = h.agent->context();
    // The filled session holds turns 1 to range(0), so the added steps go into the next one: 401
    // for 400.
    const std::uint64_t turn = static_cast<std::uint64_t>(state.range(0)) + 1;
    std::uint32_t step = 0;
    h.commit(ev::TurnStart{turn});
    for (auto _ : state) {
        state.PauseTiming();
        commit_step(h, turn, ++step);
        state.ResumeTiming();
        agent_request::Assembled request = agent_request::assemble(ctx, s);
        benchmark::DoNotOptimize(agent_request::check_log_invariant(request, s));
        benchmark::DoNotOptimize(agent_request::check_task_specs(request.messages, s, 200000));
    }
    state.counters["records"] = static_cast<double>(session::log_len(s));
    state.counters["messages"] = static_cast<double>(session::conversation(s)->size());
    // Measured when the session was filled, so the steps added above are not part of it.
    state.counters["session_MB"] = static_cast<double>(h.session_heap_bytes) / 1e6;
    state.counters["record_B"] = static_cast<double>(sizeof(LogRecord));
}
BENCHMARK(BM_RequestPreparation)->Arg(20)->Arg(100)->Arg(400)->Iterations(50)->Unit(benchmark::kMillisecond);

// For comparison: the same preparation assembling the whole log afresh, as a request would
// without the kept conversation.
void BM_RequestPreparationFromScratch(benchmark::State& state) {
    // A key of its own keeps the steps added by BM_RequestPreparation out of these sessions, so
    // both benchmarks start from the same number of turns.
    Harness& h = session_of("scratch", static_cast<std::size_t>(state.range(0)));
    Session& s = *h.agent->session();
    const std::uint64_t turn = static_cast<std::uint64_t>(state.range(0)) + 1;
    std::uint32_t step = 0;
    h.commit(ev::TurnStart{turn});
    for (auto _ : state) {
        state.PauseTiming();
        commit_step(h, turn, ++step);
        state.ResumeTiming();
        const std::vector<LogRecord> log = session::log_events(s);
        std::vector<kernel::Message> messages = kernel::message::assemble_from_log(log);
        // Each iteration pays for two assemblies: messages goes to the check below, this one is
        // dropped.
        benchmark::DoNotOptimize(kernel::message::assemble_from_log(log));
        benchmark::DoNotOptimize(agent_request::check_task_specs(messages, log, 200000));
    }
}
BENCHMARK(BM_RequestPreparationFromScratch)->Arg(20)->Arg(100)->Arg(400)->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace
