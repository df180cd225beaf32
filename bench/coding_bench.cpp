// The `kernel-hooks` request handler on a 1,000-message log: with its message cache hit (same
// log, turn and round) and missed (a new round each request), against the bare request chain;
// and one whole coding-tree assembly, as every runtime start runs it.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/toml/document.hpp"
#include "coding/host_rows/hook_registry.hpp"
#include "coding/host_rows/kernel_hooks_row.hpp"
#include "coding/on_harness/coding_assembly.hpp"
#include "coding/parts/runtime_parts.hpp"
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

constexpr std::uint64_t kMessages = 1000;

// A hook that looks at what it is given, as a reminder hook would.
class CountingHook final : public kernel::Hook {
public:
    Async<void> pre_request(Conversation& request, const kernel::RoundContext&) override {
        seen += request.size();
        co_return;
    }
    std::size_t seen = 0;
};

struct HookBench {
    async::Runtime rt{async::RuntimeOptions{1}};
    plexus::App app = plexus::context::new_root_context({}, {});
    plexus::Context root = app.root_context();
    std::shared_ptr<harness::AgentRegistry> agents = std::make_shared<harness::AgentRegistry>();
    std::shared_ptr<coding::host_rows::HookRegistry> hooks = std::make_shared<coding::host_rows::HookRegistry>();
    harness::AgentRef agent;

    explicit HookBench(bool with_row) {
        (void)plexus::service::fill<harness::seams::Agents>(root, agents);
        harness::AgentSpec spec;
        spec.session_id = "bench";
        agent = *rt.block_on(harness::agent::create(std::move(spec), agents, root));
        for (std::uint64_t i = 0; i < kMessages; ++i) {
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
            hooks->insert("reminder", std::make_shared<CountingHook>());
            plexus::RowConfig config(std::make_shared<const toml::Value>(toml::parse("hook = \"reminder\"").value()));
            (void)rt.block_on(coding::host_rows::kernel_hooks_row(hooks)->mount(root, config));
        }
    }

    harness::LlmResult request(std::uint32_t round) {
        harness::LlmRequest request;
        request.request.messages = *harness::session::conversation(*agent->session());
        request.session = agent->session();
        request.context = agent->context();
        request.turn = kMessages / 2 + 1;
        request.step = round;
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
BENCHMARK(BM_RequestChainWithoutHookRow)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_KernelHooksRequestCacheHit(benchmark::State& state) {
    HookBench bench(true);
    bench.request(1);
    for (auto _ : state) benchmark::DoNotOptimize(bench.request(1));
}
BENCHMARK(BM_KernelHooksRequestCacheHit)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_KernelHooksRequestCacheMiss(benchmark::State& state) {
    HookBench bench(true);
    std::uint32_t round = 1;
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
    oh::MountInputs mount;
    mount.provider = oh::signed_out_provider();
    mount.env = &env;
    for (auto _ : state) {
        auto bindings = oh::assemble_coding_harness(config, config::PermissionsConfig{}, parts, oh::HarnessOptions{});
        auto app = oh::mount_host_rows(**bindings, mount);
        benchmark::DoNotOptimize(app);
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WholeCodingAssembly)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
