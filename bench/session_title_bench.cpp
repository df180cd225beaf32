// Session titles: what the committed-event handler of `session-title-on-first-prompt` costs per
// user message on a 100,000-event session, titled and with a request in flight, next to a full
// copy of the log (which the handler must never make).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>
#include <string>

#include "harness/agent.hpp"
#include "harness/events.hpp"
#include "harness/plugins/session_title_rows.hpp"
#include "harness/seams.hpp"
#include "harness/session.hpp"
#include "plexus/app.hpp"
#include "plexus/core.hpp"
#include "plexus/service.hpp"

namespace {

using namespace quorvel;
using namespace quorvel::harness;
namespace ev = kernel::session::ev;

// Times session_title::on_user_message against two sessions that hold 100,000 alternating events
// each, built once and shared by every benchmark here. The three handler benchmarks differ only in
// the session named and the event passed, and a fourth copies the titled log as a yardstick.
// make_agent turns the asynchronous agent creation into a plain call, TitleBench uses it to build
// the sessions, and bench_tree hands out the one instance.
constexpr std::size_t kTitleLogSize = 100'000;

// Runs agent::create to completion on an io_context of its own. The coroutine makes no progress
// until run() is called, and the two dereferences at the end unwrap first the optional and then
// the Result.
AgentRef make_agent(const plexus::Context& root, const std::shared_ptr<AgentRegistry>& registry, std::string id) {
    boost::asio::io_context io;
    std::optional<Result<AgentRef>> out;
    AgentSpec spec;
    spec.session_id = std::move(id);
    // Captures nothing: the values travel as parameters, which the coroutine frame keeps across
    // suspension. Only out is a reference, and it outlives the coroutine because run() is called
    // in this same function.
    auto op = [](AgentSpec spec, std::shared_ptr<AgentRegistry> registry, plexus::Context root,
                 std::optional<Result<AgentRef>>& out) -> boost::asio::awaitable<void> {
        out.emplace(co_await agent::create(std::move(spec), std::move(registry), std::move(root)));
    };
    boost::asio::co_spawn(io, op(std::move(spec), registry, root, out), [](std::exception_ptr) {});
    io.run();
    return **out;
}

// Members are initialised in declaration order, so app must stay above root, and root above
// handler, which is built from it.
struct TitleBench {
    plexus::App app = plexus::context::new_root_context({}, {});
    plexus::Context root = app.root_context();
    std::shared_ptr<AgentRegistry> registry = std::make_shared<AgentRegistry>();
    session_title::TitleHandler handler{WeakContext(root),
                                        std::make_shared<title_task::InFlight>(title_task::kInFlightPoisoned)};
    AgentRef titled;
    AgentRef untitled;

    TitleBench() {
        (void)plexus::service::fill<seams::Agents>(root, registry);
        (void)service::fill_session_title(root, std::make_shared<session_title::FirstPromptTitle>(8, 80));
        titled = make_agent(root, registry, "titled");
        untitled = make_agent(root, registry, "untitled");
        // Even numbers commit a user message and odd ones a usage record, so each log gets 50,000
        // of both.
        for (const AgentRef& a : {titled, untitled})
            for (std::uint64_t i = 0; i < kTitleLogSize; ++i)
                session::commit(*app.core, a->context().realm(), *a->session(),
                                i % 2 ? SessionEvent(ev::Usage{i, 0, kernel::TokenUsage{1000, 200, 0}})
                                      : SessionEvent(ev::UserMessage{i, "look at src/main.cpp", {}}));
        // Committed after the loop, so the title is the last entry of its log, number 100,001.
        session::commit(*app.core, titled->context().realm(), *titled->session(), ev::Titled{1, "Main", false});
        // The key must equal the id given to make_agent.
        handler.in_flight->lock()->insert("untitled");  // a request for it is running
    }
};

// The first caller pays for building the tree, before its timed loop starts. The instance is not
// deleted, so no destructor runs at exit.
TitleBench& bench_tree() {
    static TitleBench* tree = new TitleBench();
    return *tree;
}

const ev::UserMessage kMessage{1, "and now the tests", {}};

void BM_OnUserMessageTitledSession(benchmark::State& state) {
    TitleBench& t = bench_tree();
    // Converted once outside the loop, so the timing covers building EventCommitted and the
    // handler call, not this conversion.
    const SessionEvent event = kMessage;
    for (auto _ : state) session_title::on_user_message(t.handler, EventCommitted{t.titled->name(), event, 1, 0});
}
BENCHMARK(BM_OnUserMessageTitledSession);

void BM_OnUserMessageRequestInFlight(benchmark::State& state) {
    TitleBench& t = bench_tree();
    const SessionEvent event = kMessage;
    for (auto _ : state) session_title::on_user_message(t.handler, EventCommitted{t.untitled->name(), event, 1, 0});
}
BENCHMARK(BM_OnUserMessageRequestInFlight);

void BM_OnUserMessageOtherEvent(benchmark::State& state) {
    TitleBench& t = bench_tree();
    // A usage record instead of a user message, sent for the same session as the in-flight case,
    // so the two figures differ by event kind alone.
    const SessionEvent event = ev::Usage{1, 0, kernel::TokenUsage{1, 1, 0}};
    for (auto _ : state) session_title::on_user_message(t.handler, EventCommitted{t.untitled->name(), event, 1, 0});
}
BENCHMARK(BM_OnUserMessageOtherEvent);

// What one copy of the log costs: the handler's figures must stay far below it.
void BM_LogCopyForComparison(benchmark::State& state) {
    TitleBench& t = bench_tree();
    // Each iteration produces the whole event list afresh, hence milliseconds as the unit.
    for (auto _ : state) benchmark::DoNotOptimize(session::log_events(*t.titled->session()));
}
BENCHMARK(BM_LogCopyForComparison)->Unit(benchmark::kMillisecond);

}  // namespace
