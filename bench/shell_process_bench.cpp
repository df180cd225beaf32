// Running shell commands: spawn to exit through the shell backend against plain posix_spawn of
// `bash -c true` (what a shell does), and capturing 1 GiB of output against a bare read loop.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <variant>

#include "base/async/runtime.hpp"
#include "base/env.hpp"
#include "capabilities/shell/shell_backend.hpp"
#include "platform/process_tree.hpp"

// Times starting a shell and waiting for its exit along three paths, and draining 1 GiB of shell
// output along two. The plain cases go through spawn_bash and reap the child with waitpid, while
// the backend cases run one coroutine to completion on a shared runtime. Both output cases use the
// same command string, so their byte rates can be compared directly. The environment is captured
// during static initialisation, ahead of the runtime, which is built on first use.
extern char** environ;

namespace {

using namespace quorvel;
using namespace quorvel::capabilities::shell;

// Before any thread starts, as the agent's start does.
[[maybe_unused]] const bool env_captured = (capture_process_env(), true);

async::Runtime& bench_runtime() {
    static async::Runtime runtime(async::RuntimeOptions{.worker_threads = 2});
    return runtime;
}

// The command is taken by value so that the coroutine frame owns the text across suspensions.
// std::get throws std::bad_variant_access if the outcome holds anything but a process, and a
// failed collection counts as 0 bytes.
async::Task<std::size_t> run_through_backend(std::string command) {
    GitBashShell backend;
    SpawnOutcome outcome = co_await backend.spawn(std::move(command), {});
    auto process = std::get<std::shared_ptr<ShellProcess>>(outcome);
    auto collected = co_await collect_output(*process);
    co_return collected ? collected->out.size() : 0;
}

// Starts `bash -c <script>` with stdout on a pipe when `out` is given; returns the pid.
pid_t spawn_bash(const char* script, int* out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int pipe_fds[2] = {-1, -1};
    if (out) {
        if (::pipe(pipe_fds) != 0) return -1;
        // The child carries these out in order: stdout becomes the write end first, and only then
        // are both original descriptors closed.
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
        posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
    }
    // argv takes pointers to non-const char, so the literals are copied into writable arrays and
    // the script into a std::string.
    char bash[] = "bash", dash_c[] = "-c";
    std::string body = script;
    char* argv[] = {bash, dash_c, body.data(), nullptr};
    pid_t pid = -1;
    posix_spawnp(&pid, "bash", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its copy of the write end, or the read loop would never see end of
    // file.
    if (out) {
        ::close(pipe_fds[1]);
        *out = pipe_fds[0];
    }
    return pid;
}

void BM_BashTrueFromAShell(benchmark::State& state) {
    for (auto _ : state) {
        const pid_t pid = spawn_bash("true", nullptr);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
}
// Wall-clock time is what counts here, since the work happens in the child while this thread
// sleeps in waitpid.
BENCHMARK(BM_BashTrueFromAShell)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ProcessTreeSpawnToExit(benchmark::State& state) {
    for (auto _ : state) {
        auto tree = platform::ProcessTree::spawn({"bash", {"-c", "true"}, process_env(), std::nullopt});
        benchmark::DoNotOptimize(tree->wait());
    }
}
BENCHMARK(BM_ProcessTreeSpawnToExit)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BackendSpawnToExit(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(bench_runtime().block_on(run_through_backend("true")));
}
BENCHMARK(BM_BackendSpawnToExit)->Unit(benchmark::kMicrosecond)->UseRealTime();

constexpr const char* kGiB = "head -c 1073741824 /dev/zero";

void BM_ReadLoopOneGiB(benchmark::State& state) {
    std::string buffer(65536, '\0');
    std::size_t total = 0;
    for (auto _ : state) {
        int out = -1;
        const pid_t pid = spawn_bash(kGiB, &out);
        // Stops at end of file (0) or on an error (-1). Draining has to come before waitpid,
        // because a child blocked on a full pipe would never exit.
        for (ssize_t n; (n = ::read(out, buffer.data(), buffer.size())) > 0;) total += static_cast<std::size_t>(n);
        ::close(out);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(total));
}
BENCHMARK(BM_ReadLoopOneGiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_BackendCaptureOneGiB(benchmark::State& state) {
    std::size_t kept = 0;
    for (auto _ : state) kept = bench_runtime().block_on(run_through_backend(kGiB));
    // The rate assumes 2^30 bytes per iteration, the count given to head, however much the capture
    // kept; kept_bytes reports the size from the last iteration.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (std::int64_t{1} << 30));
    state.counters["kept_bytes"] = static_cast<double>(kept);
}
BENCHMARK(BM_BackendCaptureOneGiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
