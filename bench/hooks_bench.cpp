// The hooks rows: one tool call through the tool-call chain with 0, 1 and 5 matching bash
// PreToolUse hooks, against running `bash -c true` as often through the same shell launcher
// (what each hook costs at least).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "base/async/runtime.hpp"
#include "base/env.hpp"
#include "capabilities/shell/shell_child.hpp"
#include "capabilities/shell/shell_process.hpp"
#include "coding/host_rows/cc_hooks_rows.hpp"
#include "harness/seams.hpp"
#include "harness/tool_call_chain.hpp"
#include "harness/tool_exec.hpp"
#include "harness/toolbox.hpp"
#include "plexus/app.hpp"
#include "plexus/core.hpp"

namespace {

using namespace quorvel;
namespace fs = std::filesystem;

// Hook commands get the captured environment.
[[maybe_unused]] const bool hooks_bench_env_captured = (capture_process_env(), true);

// Measures what matching hooks add to a tool call. HooksBench puts a toolbox with this tool into
// the app's root, then mounts a hooks row with the requested number of entries, and one_call()
// sends a call through the chain. The tool answers "ok" at once, so the time goes to the chain and
// the hook processes. The second benchmark starts the same trivial shell command directly, to show
// the part that processes cost by themselves.
class QuietTool final : public kernel::AgentTool {
public:
    std::string name() const override { return "bash"; }
    std::string description() const override { return "bash"; }
    nlohmann::ordered_json input_schema() const override { return {{"type", "object"}}; }
    std::string permission_key(std::string_view arguments) const override { return std::string(arguments); }
    boost::asio::awaitable<kernel::ToolResult> execute(std::string, const kernel::ToolContext&) override {
        co_return kernel::ToolResult{"", "ok", {}, false};
    }
};

// The runtime is declared first and so destroyed last, after the app and root whose coroutines it
// ran.
struct HooksBench {
    async::Runtime rt{async::RuntimeOptions{2}};
    plexus::App app = plexus::context::new_root_context({}, {});
    plexus::Context root = app.root_context();
    fs::path dir = fs::temp_directory_path();

    explicit HooksBench(int hooks) {
        auto toolbox = std::make_shared<harness::Toolbox>(std::vector<std::string>{}, std::vector<std::string>{},
                                                          nullptr, nullptr);
        (void)harness::seams::toolbox_insert(*toolbox, "bench", std::make_shared<QuietTool>());
        (void)plexus::service::fill<plexus::seams::Tools>(root, toolbox);
        // With 0 hooks this stays empty but the row is still mounted, so that case gives the cost
        // of the chain alone. The matcher "bash" equals the tool's name and the name in
        // one_call(), which is what makes each hook match.
        std::vector<coding::cc_hooks::HookSpec> specs;
        for (int i = 0; i < hooks; ++i)
            specs.push_back({coding::cc_hooks::HookEvent::PreToolUse, "bash", "true",
                             coding::cc_hooks::kDefaultHookTimeout, std::nullopt});
        auto engine = coding::cc_hooks::engine_from_records({"bench", dir, std::move(specs), nullptr});
        (void)rt.block_on(coding::host_rows::cc_hooks_host_row(engine)->mount(root, {}));
    }

    async::Task<bool> one_call() {
        harness::ToolCallChain payload;
        // The ls is never run, because QuietTool ignores its arguments.
        payload.call = kernel::ToolCall{"c", "bash", R"({"command":"ls"})"};
        payload.working_dir = dir;
        kernel::ToolResult result = co_await harness::exec::run_tool_call(dir, std::move(payload), root, {});
        co_return result.is_error;
    }
};

void BM_OneCallWithHooks(benchmark::State& state) {
    HooksBench bench(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(bench.rt.block_on(bench.one_call()));
    state.SetLabel(std::to_string(state.range(0)) + " matching hooks");
}

// The floor: `bash -c true` started and collected as often as the hooks would be.
async::Task<int> bash_true_runs(int times) {
    namespace shell = capabilities::shell;
    // Sums the exit codes so that the runs have a result to return. Since true exits with 0, the
    // sum stays 0 when things go well; a process that ends without a code adds 1, and one that
    // could not be started or collected adds nothing.
    int codes = 0;
    for (int i = 0; i < times; ++i) {
        shell::SpawnOptions options;
        options.input = "{}";
        std::vector<std::string> args{"-c", "true"};
        auto spawning = shell::bash::spawn_shell_process("/bin/bash", std::move(args), std::move(options));
        // Waits for each process before the next is started, so five runs cost about five times
        // one.
        auto started = co_await std::move(spawning);
        if (!started) continue;
        auto collected = co_await shell::collect_output(**started);
        if (collected) codes += collected->exit.code.value_or(1);
    }
    co_return codes;
}

void BM_BashTrue(benchmark::State& state) {
    async::Runtime rt{async::RuntimeOptions{2}};
    for (auto _ : state) benchmark::DoNotOptimize(rt.block_on(bash_true_runs(static_cast<int>(state.range(0)))));
    state.SetLabel(std::to_string(state.range(0)) + " runs of bash -c true");
}

// The counts 1 and 5 appear in both benchmarks and can be compared directly, after taking off the
// time for 0 hooks.
BENCHMARK(BM_OneCallWithHooks)->Arg(0)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BashTrue)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond);

}  // namespace
