// Harness session log: commits with a persistence handler and a feed attached, and the log queries.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <optional>

#include "harness/agent.hpp"
#include "harness/events.hpp"
#include "harness/feed.hpp"
#include "harness/seams.hpp"
#include "harness/session.hpp"
#include "kernel/session/event.hpp"
#include "plexus/app.hpp"
#include "plexus/core.hpp"
#include "plexus/service.hpp"

namespace {

using namespace quorvel;
using namespace quorvel::harness;
namespace ev = kernel::session::ev;

constexpr std::size_t kLogSize = 100'000;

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

    Harness() {
        (void)plexus::service::fill<seams::Agents>(root, registry);
        // Stands in for the persistence row: each committed event becomes one JSON line.
        tickets.push(plexus::event::on<EventCommitted>(root, [this](const EventCommitted& e) {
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
        if (i % 1024 == 0) h.drain();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_CommitWithPersistenceAndFeed);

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
        feed::attach(*feed, "bench", *h.agent, h.registry.get());
        h.drain();
    }
}
BENCHMARK(BM_AttachReplay100k)->Unit(benchmark::kMillisecond);

}  // namespace
