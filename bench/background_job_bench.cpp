// The background job output pump: 1 GiB from `yes | head -c 1G` captured into a job's ring,
// against the same pipeline drained by `cat > /dev/null`.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <variant>

#include "base/async/runtime.hpp"
#include "base/env.hpp"
#include "capabilities/shell/job_registry.hpp"
#include "platform/process_tree.hpp"

namespace {

using namespace quorvel;
using namespace quorvel::capabilities::shell;

[[maybe_unused]] const bool env_captured = (capture_process_env(), true);

constexpr const char* kOneGiB = "yes | head -c 1073741824";

async::Runtime& job_bench_runtime() {
    static async::Runtime runtime(async::RuntimeOptions{.worker_threads = 2});
    return runtime;
}

async::Task<std::uint64_t> run_job(std::string command) {
    auto started = co_await bash_jobs::start_job(std::make_shared<GitBashShell>(),
                                                 bash_jobs::JobLaunch{std::move(command), "bench"}, {});
    const std::string id = std::get<std::string>(started);
    auto finish = background::wait_for_job_finish(id, "bench");
    (void)co_await std::move(*finish);
    auto registry = bash_jobs::lock_registry();
    const std::uint64_t total = bash_jobs::find_job(*registry, id, "bench")->state->output.lock()->total();
    registry->erase(id);
    co_return total;
}

void BM_CatToDevNull(benchmark::State& state) {
    const std::string script = std::string(kOneGiB) + " | cat > /dev/null";
    for (auto _ : state) {
        auto tree = platform::ProcessTree::spawn({"bash", {"-c", script}, process_env(), std::nullopt});
        benchmark::DoNotOptimize(tree->wait());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (std::int64_t{1} << 30));
}
BENCHMARK(BM_CatToDevNull)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_JobPumpOneGiB(benchmark::State& state) {
    std::uint64_t total = 0;
    for (auto _ : state) total = job_bench_runtime().block_on(run_job(kOneGiB));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (std::int64_t{1} << 30));
    state.counters["total_bytes"] = static_cast<double>(total);
}
BENCHMARK(BM_JobPumpOneGiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
