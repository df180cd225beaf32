// The `kernel-hooks` request handler on a 1,000-message log: with its message cache hit (same
// log, turn and round) and missed (a new round each request), against the bare request chain;
// one whole coding-tree assembly, as every runtime start runs it; and the session-store row's
// appends beside direct store appends; the `telemetry` hook's prompt estimates over 1,000 messages
// and 300 tool definitions beside the bare per-message estimate.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/toml/document.hpp"
#include "capabilities/session/event_log.hpp"
#include "capabilities/session/locks.hpp"
#include "coding/host_rows/hook_registry.hpp"
#include "coding/host_rows/kernel_hooks_row.hpp"
#include "coding/on_harness/coding_assembly.hpp"
#include "coding/parts/runtime_parts.hpp"
#include "coding/session_store/session_store_row.hpp"
#include "coding/telemetry/turn_telemetry.hpp"
#include "kernel/message_assembly.hpp"
#include "config/permissions.hpp"
#include "harness/agent.hpp"
#include "harness/plugins/agent_loop_events.hpp"
#include "harness/seams.hpp"
#include "harness/session.hpp"
#include "kernel/session/event.hpp"
#include "plexus/app.hpp"
#include "plexus/chain.hpp"
#include "plexus/core.hpp"
#include "plexus/row_config.hpp"

namespace {

using namespace quorvel;
namespace ev = kernel::session::ev;

// Sizes both the session log and the estimate inputs. It should stay even, since the log is built
// as pairs of a user and an assistant message.
constexpr std::uint64_t kMessages = 1000;

// A hook that looks at what it is given, as a reminder hook would.
class CountingHook final : public kernel::Hook {
public:
    // Reads the request without changing it, so the hook adds almost no work of its own to the
    // measured row.
    Async<void> pre_request(Conversation& request, const kernel::RoundContext&) override {
        seen += request.size();
        co_return;
    }
    std::size_t seen = 0;
};

// An agent with a filled log, plus the request chain to run over it. Members are destroyed in
// reverse order, so the agent goes before the registry and the contexts, and the runtime goes
// last.
struct HookBench {
    async::Runtime rt{async::RuntimeOptions{1}};
    plexus::App app = plexus::context::new_root_context({}, {});
    plexus::Context root = app.root_context();
    std::shared_ptr<harness::AgentRegistry> agents = std::make_shared<harness::AgentRegistry>();
    std::shared_ptr<coding::host_rows::HookRegistry> hooks = std::make_shared<coding::host_rows::HookRegistry>();
    harness::AgentRef agent;

    // `with_row` is the only difference between the baseline and the hook benchmarks; the agent
    // and its log are built the same way for both.
    explicit HookBench(bool with_row) {
        (void)plexus::service::fill<harness::seams::Agents>(root, agents);
        harness::AgentSpec spec;
        spec.session_id = "bench";
        // The registry was put into the root context as a service just above, before the agent is
        // created from that context. The result is dereferenced directly, so setup relies on the
        // creation succeeding.
        agent = *rt.block_on(harness::agent::create(std::move(spec), agents, root));
        for (std::uint64_t i = 0; i < kMessages; ++i) {
            // Two messages share a turn: i = 0 and 1 give turn 1, and i = 998 and 999 give turn
            // 500.
            const std::uint64_t turn = i / 2 + 1;
            harness::SessionEvent event;
            if (i % 2 == 0) {
                event = ev::UserMessage{turn, "please look at src/main.cpp and fix the failing test", {}};
            } else {
                kernel::MessageMeta meta;
                meta.request_id = turn;
                event = ev::AssistantMessage{turn, 1, "I read the file; the fix is below.", "", {}, {}, meta};
            }
            harness::session::commit(*app.core, agent->context().realm(), *agent->session(), std::move(event));
        }
        if (with_row) {
            // The name given here must equal the `hook` value in the row's configuration below,
            // and the hook is registered before the mount so that the name is there to be found.
            hooks->insert("reminder", std::make_shared<CountingHook>());
            plexus::RowConfig config(std::make_shared<const toml::Value>(toml::parse("hook = \"reminder\"").value()));
            (void)rt.block_on(coding::host_rows::kernel_hooks_row(hooks)->mount(root, config));
        }
    }

    // Sends one request through the chain and waits for the reply. Taking the conversation from
    // the session is part of every call, so that cost sits in all three request benchmarks alike.
    harness::LlmResult request(std::uint32_t round) {
        harness::LlmRequest request;
        request.request.messages = *harness::session::conversation(*agent->session());
        request.session = agent->session();
        request.context = agent->context();
        // With 1,000 messages this is 501, one past the last logged turn, so the request belongs
        // to a turn that has no events yet.
        request.turn = kMessages / 2 + 1;
        request.step = round;
        // Stands at the end of the chain in place of a model and answers at once with a fixed
        // reply, so the time measured is that of the chain and its rows.
        plexus::Terminal<harness::LlmRequestChain> model = [](harness::LlmRequest) -> plexus::Async<harness::LlmResult> {
            harness::LlmReply reply;
            reply.text = "done";
            reply.tool_calls.push_back(kernel::ToolCall{"c1", "read_file", "{}"});
            co_return reply;
        };
        return rt.block_on(plexus::event::run_chain<harness::LlmRequestChain>(root, std::move(request), std::move(model)));
    }
};

void BM_RequestChainWithoutHookRow(benchmark::State& state) {
    HookBench bench(false);
    for (auto _ : state) benchmark::DoNotOptimize(bench.request(1));
}
// `block_on` waits for work that may run on the runtime's worker, which this thread's CPU time
// would miss, so wall time is used.
BENCHMARK(BM_RequestChainWithoutHookRow)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_KernelHooksRequestCacheHit(benchmark::State& state) {
    HookBench bench(true);
    // An untimed first request fills the cache. The timed ones repeat the same log, turn and
    // round.
    bench.request(1);
    for (auto _ : state) benchmark::DoNotOptimize(bench.request(1));
}
BENCHMARK(BM_KernelHooksRequestCacheHit)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_KernelHooksRequestCacheMiss(benchmark::State& state) {
    HookBench bench(true);
    std::uint32_t round = 1;
    // The round goes up before each request, so the first timed one is round 2 and no round
    // repeats. The log and the turn stay the same, which leaves the round as the only cause of a
    // miss.
    for (auto _ : state) benchmark::DoNotOptimize(bench.request(++round));
}
BENCHMARK(BM_KernelHooksRequestCacheMiss)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Permission settings read, embedded layers parsed and resolved, catalogue registered.
void BM_WholeCodingAssembly(benchmark::State& state) {
    namespace oh = coding::on_harness;
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "quorvel-assembly-bench";
    std::filesystem::create_directories(dir);
    oh::CodingAgentConfig config;
    config.working_dir = dir;
    config.product_dirs.user_data_dir = dir / "home";
    config.model = "bench-model";
    const coding::parts::RuntimeParts parts;
    const EnvSnapshot env;
    // Built once and reused by each mount. It holds a pointer to `env`, so `env` has to outlive
    // the loop.
    oh::MountInputs mount;
    mount.provider = oh::signed_out_provider();
    mount.env = &env;
    mount.register_catalogue = oh::builtin_catalogue();
    mount.host_layer = oh::builtin_host_layer();
    for (auto _ : state) {
        // Assembly and mounting are both timed, as is taking them down: `app` is declared after
        // `bindings`, so it is destroyed first at the end of each iteration.
        auto bindings = oh::assemble_coding_harness(config, config::PermissionsConfig{}, parts, oh::HarnessOptions{});
        auto app = oh::mount_host_rows(**bindings, mount);
        benchmark::DoNotOptimize(app);
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WholeCodingAssembly)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Committed events per second through the `session-store` row into a real log (one append per
// commit, on the committing task), beside appends made straight to the store.
struct StoreBench {
    // The inner `sessions` folder. Its parent is the unique folder that `mkdtemp` made, which is
    // why the destructor removes `parent_path()`.
    std::filesystem::path dir;
    coding::parts::EventSession lease;
    const std::string id = "bench-1";

    StoreBench() {
        // `mkdtemp` overwrites the six X characters in place, so it needs a writable buffer, not a
        // temporary or a literal.
        std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-store-bench-XXXXXX").string();
        dir = std::filesystem::path(::mkdtemp(pattern.data())) / "sessions";
        std::filesystem::create_directories(dir);
        // The lease comes before the session is created, because creating and appending both take
        // it as an argument. Header and metadata then carry the same id as the lease.
        lease = *capabilities::session::acquire_lease(dir, id);
        kernel::session::SessionHeader header;
        header.id = id;
        capabilities::session::SessionMeta meta;
        meta.v = capabilities::session::kMetaVersion;
        meta.id = id;
        meta.name = "bench";
        meta.owner = capabilities::session::StorageOwner::Native;
        meta.format_version = capabilities::session::kNativeFormatVersion;
        (void)capabilities::session::create_event_session(dir, *lease, header, meta);
    }
    // Lets go of this object's lease before deleting the files under it. The `error_code` overload
    // reports a failed removal without throwing, which matters in a destructor.
    ~StoreBench() {
        lease.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir.parent_path(), ec);
    }
};

// Both store benchmarks write these messages, so their payloads match; `n` makes each text
// different while the turn stays 1.
kernel::session::SessionEvent bench_message(std::uint64_t n) {
    return ev::UserMessage{1, "commit number " + std::to_string(n) + " of the store benchmark", {}};
}

void BM_SessionStoreRowCommit(benchmark::State& state) {
    // Declared first and so destroyed last: the row, which was handed the same lease, is gone
    // before the folder is removed.
    StoreBench store;
    async::Runtime rt{async::RuntimeOptions{1}};
    plexus::App app = plexus::context::new_root_context({}, {});
    plexus::Context root = app.root_context();
    auto agents = std::make_shared<harness::AgentRegistry>();
    (void)plexus::service::fill<harness::seams::Agents>(root, agents);
    auto row = coding::session_store::session_store_row({store.dir, store.id, store.lease, nullptr});
    // The row is mounted before the agent exists, so it is in place for the first commit.
    if (!rt.block_on(row->mount(root, plexus::RowConfig{}))) return state.SkipWithError("mount failed");
    harness::AgentSpec spec;
    // The agent takes the id of the session already created on disk, and `persist` is set for it.
    spec.session_id = store.id;
    spec.persist = true;
    auto agent = rt.block_on(harness::agent::create(std::move(spec), agents, root));
    if (!agent) return state.SkipWithError("agent failed");
    std::uint64_t n = 0;
    for (auto _ : state)
        harness::session::commit(*app.core, (*agent)->context().realm(), *(*agent)->session(), bench_message(++n));
    state.SetItemsProcessed(static_cast<std::int64_t>(n));
}
BENCHMARK(BM_SessionStoreRowCommit)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SessionStoreDirectAppend(benchmark::State& state) {
    StoreBench store;
    std::uint64_t n = 0;
    for (auto _ : state) {
        ++n;
        // A batch of one, to match the row's one append per commit. The second field counts 1, 2,
        // 3 and so on, in step with the log. Building the record is timed here, as building the
        // event is in the row benchmark.
        std::vector<kernel::session::EventRecord> batch{{bench_message(n), n, 0}};
        benchmark::DoNotOptimize(capabilities::session::append_events(store.dir, *store.lease, batch));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(n));
}
BENCHMARK(BM_SessionStoreDirectAppend)->Unit(benchmark::kMicrosecond)->UseRealTime();

// What the `telemetry` hook does on every request: estimate the prompt by role and the tools.
struct EstimateInputs {
    std::vector<kernel::Message> messages;
    std::vector<kernel::ToolDef> tools;
};

EstimateInputs estimate_inputs() {
    EstimateInputs in;
    const kernel::Role roles[] = {kernel::Role::User, kernel::Role::Assistant, kernel::Role::Tool};
    kernel::Message system;
    system.role = kernel::Role::System;
    system.text = std::string(8000, 's');
    in.messages.push_back(std::move(system));
    // Starts at 1 because the system message is already in place, which makes 1,000 messages in
    // total.
    for (std::uint64_t i = 1; i < kMessages; ++i) {
        kernel::Message m;
        // The roles rotate: i = 1 is an assistant message, i = 2 a tool result, i = 3 a user
        // message.
        m.role = roles[i % 3];
        // Lengths vary between 200 and 1,999 characters without any randomness, so every run sees
        // the same input: i = 1 gives 237, and i = 49 gives 200 + 1813 % 1800 = 213.
        m.text = std::string(200 + (i * 37) % 1800, 'x');
        in.messages.push_back(std::move(m));
    }
    for (int i = 0; i < 300; ++i)
        in.tools.push_back({"tool_" + std::to_string(i), std::string(300, 'd'),
                            R"({"type":"object","properties":{"path":{"type":"string"},"limit":{"type":"integer"}}})"});
    return in;
}

void BM_TelemetryPromptEstimates(benchmark::State& state) {
    // Built outside the loop, so only the estimate is timed.
    const EstimateInputs in = estimate_inputs();
    for (auto _ : state) benchmark::DoNotOptimize(coding::telemetry::estimate_prompt(in.messages, in.tools));
}
BENCHMARK(BM_TelemetryPromptEstimates)->Unit(benchmark::kMicrosecond);

void BM_BareMessageEstimates(benchmark::State& state) {
    const EstimateInputs in = estimate_inputs();
    // Uses the same messages but leaves the tools out, so the gap to the benchmark above includes
    // the cost of the 300 tool definitions.
    for (auto _ : state) benchmark::DoNotOptimize(kernel::message::estimate_tokens(in.messages));
}
BENCHMARK(BM_BareMessageEstimates)->Unit(benchmark::kMicrosecond);

}  // namespace
