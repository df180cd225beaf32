// The background job output pump: 1 GiB from `yes | head -c 1G` captured into a job's ring,
// against the same pipeline drained by `cat > /dev/null`; 1,000 `bash_start`-to-collecting-
// `bash_poll` cycles of `true` against 1,000 runs of `bash -c true`; and the sensitive-path check
// of 10,000 calls against `realpath` resolving the same paths.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <variant>

#include "base/async/runtime.hpp"
#include "base/env.hpp"
#include <filesystem>
#include <nlohmann/json.hpp>

#include "capabilities/shell/job_registry.hpp"
#include "capabilities/shell/sensitive_call.hpp"
#include "capabilities/tools/background_job_tools.hpp"
#include "capabilities/world/local_world.hpp"
#include "config/product_dirs.hpp"
#include "platform/process_tree.hpp"

namespace {

using namespace quorvel;
using namespace quorvel::capabilities::shell;

// Initialising this constant runs `capture_process_env()` before `main`, so the environment is
// already captured when a benchmark passes `process_env()` to a child. The comma expression
// discards the call's result and yields true.
[[maybe_unused]] const bool env_captured = (capture_process_env(), true);

// 1073741824 is 2^30, the same figure as the `std::int64_t{1} << 30` in both throughput
// benchmarks; change the size here and those must follow.
constexpr const char* kOneGiB = "yes | head -c 1073741824";

// Built on the first call and then shared by the benchmarks that run coroutines, so its two
// workers are not started again for each of them.
async::Runtime& job_bench_runtime() {
    static async::Runtime runtime(async::RuntimeOptions{.worker_threads = 2});
    return runtime;
}

// Runs one job from start to finish and returns the output total its state recorded. The same
// "bench" string goes to the launch, the wait and the lookup.
async::Task<std::uint64_t> run_job(std::string command) {
    auto started = co_await bash_jobs::start_job(std::make_shared<GitBashShell>(),
                                                 bash_jobs::JobLaunch{std::move(command), "bench"}, {});
    // `std::get` throws if the start gave back the other alternative, so a failed start ends the
    // run here instead of being timed as a short job.
    const std::string id = std::get<std::string>(started);
    auto finish = background::wait_for_job_finish(id, "bench");
    (void)co_await std::move(*finish);
    // The registry is locked only after the job has finished, and nothing is awaited from here to
    // the return, so the lock is not held across a suspension.
    auto registry = bash_jobs::lock_registry();
    const std::uint64_t total = bash_jobs::find_job(*registry, id, "bench")->state->output.lock()->total();
    // The total is copied out first, because the lookup by id needs the entry. Erasing it keeps
    // finished jobs from piling up across iterations.
    registry->erase(id);
    co_return total;
}

void BM_CatToDevNull(benchmark::State& state) {
    const std::string script = std::string(kOneGiB) + " | cat > /dev/null";
    for (auto _ : state) {
        // Both the spawn and the wait are timed, so the reference carries its process start-up
        // cost just as the job benchmark does.
        auto tree = platform::ProcessTree::spawn({"bash", {"-c", script}, process_env(), std::nullopt});
        benchmark::DoNotOptimize(tree->wait());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (std::int64_t{1} << 30));
}
// Three fixed iterations move 3 GiB in all. The work is done in child processes, whose CPU time is
// not charged to this thread, hence wall time.
BENCHMARK(BM_CatToDevNull)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_JobPumpOneGiB(benchmark::State& state) {
    std::uint64_t total = 0;
    for (auto _ : state) total = job_bench_runtime().block_on(run_job(kOneGiB));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (std::int64_t{1} << 30));
    // Holds the last iteration's total only; it can be compared with 1073741824 to see that the
    // whole output was counted.
    state.counters["total_bytes"] = static_cast<double>(total);
}
BENCHMARK(BM_JobPumpOneGiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Shared by the plain `bash -c true` loop and the tool loop, so their items per second compare
// directly.
constexpr int kCycles = 1000;

void BM_BashCTrue(benchmark::State& state) {
    for (auto _ : state) {
        // The runs are sequential: each child is waited for before the next is spawned. One
        // iteration is therefore 1,000 items.
        for (int i = 0; i < kCycles; ++i) {
            auto tree = platform::ProcessTree::spawn({"bash", {"-c", "true"}, process_env(), std::nullopt});
            benchmark::DoNotOptimize(tree->wait());
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kCycles);
}
BENCHMARK(BM_BashCTrue)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Takes the tools by reference and keeps them across suspensions, so the caller must keep both
// alive until the task ends; `block_on` in the benchmark does that.
async::Task<void> start_and_collect(quorvel::capabilities::tools::BashStartTool& start,
                                    quorvel::capabilities::tools::BashPollTool& poll, kernel::ToolContext context) {
    const std::string start_arguments = R"({"command":"true"})";
    for (int i = 0; i < kCycles; ++i) {
        auto starting = start.execute(start_arguments, context);
        kernel::ToolResult started = co_await std::move(starting);
        // Cuts the job id out of the tool's reply text: it starts at offset 23 and stops before ".
        // Collect". If that marker is found at 31, the id is the 8 characters from 23 to 30. A
        // change to the wording of the reply must be matched here.
        const std::string id = started.output.substr(23, started.output.find(". Collect") - 23);
        // One poll is made per job, so `wait_ms` is set to a full minute, far longer than `true`
        // takes to exit.
        const std::string poll_arguments = "{\"job_id\":\"" + id + "\",\"wait_ms\":60000}";
        auto polling = poll.execute(poll_arguments, context);
        kernel::ToolResult collected = co_await std::move(polling);
        benchmark::DoNotOptimize(collected);
    }
}

void BM_StartToCollectTrue(benchmark::State& state) {
    namespace tools = quorvel::capabilities::tools;
    const config::ProductDirs dirs{std::filesystem::temp_directory_path() / "quorvel-bench-data", ".quorvel", ".quorvel"};
    tools::BashStartTool start(sensitive_path::SensitivePaths(dirs), "bash_start", std::make_shared<GitBashShell>(),
                               nullptr);
    tools::BashPollTool poll;
    // One context serves both tools, so the start and the poll carry the same session name, set
    // just below.
    kernel::ToolContext context{std::filesystem::temp_directory_path(), nullptr, async::CancelToken()};
    context.session = "bench-cycles";
    for (auto _ : state) job_bench_runtime().block_on(start_and_collect(start, poll, context));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kCycles);
}
BENCHMARK(BM_StartToCollectTrue)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

constexpr int kChecks = 10000;

// Paths in /etc and under the temporary folder, some through `..`, so both sides resolve.
std::vector<std::string> bench_paths() {
    const std::string tmp = std::filesystem::temp_directory_path().string();
    std::vector<std::string> paths;
    for (int i = 0; i < kChecks; ++i) {
        // Each of the four cases supplies 2,500 of the 10,000 paths. With `/tmp` as the temporary
        // folder, case 1 is `/tmp/../etc/passwd`, which resolves to `/etc/passwd`.
        switch (i % 4) {
            case 0: paths.push_back("/etc/hostname"); break;
            case 1: paths.push_back(tmp + "/../etc/passwd"); break;
            case 2: paths.push_back("/etc/ssl/../hosts"); break;
            default: paths.push_back(tmp); break;
        }
    }
    return paths;
}

// Awaits the checks one after another, so the figure is the sum of single checks with no overlap
// between them.
async::Task<int> check_all(const sensitive_path::SensitivePaths& policy, const std::vector<std::string>& calls,
                           const quorvel::capabilities::world::World& world) {
    int hits = 0;
    for (const std::string& call : calls) {
        auto checking = sensitive_path::call_touches_sensitive_path(policy, call, std::filesystem::path("/"), world);
        const bool hit = co_await std::move(checking);
        hits += hit ? 1 : 0;
    }
    co_return hits;
}

void BM_SensitivePathCheck10k(benchmark::State& state) {
    const config::ProductDirs dirs{std::filesystem::temp_directory_path() / "quorvel-bench-data", ".quorvel", ".quorvel"};
    const sensitive_path::SensitivePaths policy(dirs);
    std::vector<std::string> calls;
    // Each path is wrapped as the JSON arguments of a call, such as {"file_path":"/etc/hostname"}.
    // This happens before the timed loop, so building the JSON is not measured, only what the
    // check does with it.
    for (const std::string& path : bench_paths()) calls.push_back(nlohmann::json{{"file_path", path}}.dump());
    const auto world = quorvel::capabilities::world::LocalWorld::unfenced();
    int hits = 0;
    // Assigned, not added up: the `sensitive` counter is the number of hits in one pass over the
    // 10,000 calls, however many iterations run.
    for (auto _ : state) hits = job_bench_runtime().block_on(check_all(policy, calls, *world));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kChecks);
    state.counters["sensitive"] = hits;
}
BENCHMARK(BM_SensitivePathCheck10k)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Realpath10k(benchmark::State& state) {
    const std::vector<std::string> paths = bench_paths();
    for (auto _ : state) {
        // All the paths go to a single `realpath` process as arguments, so each iteration pays for
        // one process start, not 10,000.
        auto tree = platform::ProcessTree::spawn({"realpath", paths, process_env(), std::nullopt, /*discard_output=*/true});
        benchmark::DoNotOptimize(tree->wait());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kChecks);
}
BENCHMARK(BM_Realpath10k)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
