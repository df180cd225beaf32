// `/worklog` over 1,000 legacy sessions of 20 turns each, beside `jq -c . >/dev/null` over the
// same transcript files (the parse work a user's own script would do); and `/worktree` creating
// and cleaning up one worktree, beside the same git commands run from the shell. Peers run through
// the shell, so their figures include its start-up.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/async/runtime.hpp"
#include "base/env.hpp"
#include "capabilities/session/turn_record.hpp"
#include "coding/host_rows/worklog_report.hpp"
#include "coding/host_rows/worktree_command.hpp"
#include "coding/runtime/runtime_control.hpp"

namespace {

using namespace quorvel;
namespace fs = std::filesystem;
namespace cs = capabilities::session;
namespace wl = coding::host_rows::worklog;

// Measures the worklog report and the worktree command against shell pipelines doing comparable
// work. Each fixture lives in a temporary directory owned by a function-local static, so it is
// built on first use, shared by the benchmarks that need it, and deleted at process exit. The
// worklog pair reads one generated session tree; the worktree pair works in one small git
// repository and must leave it as found, since every iteration reuses the same branch names. The
// worktree command runs on a single-worker runtime with a host that only accepts directory
// switches.
struct WorklogBenchRoot {
    fs::path path;
    WorklogBenchRoot() {
        // Must be a writable string: mkdtemp replaces the six X characters in place with a unique
        // suffix.
        std::string pattern = (fs::temp_directory_path() / "quorvel-worklog-bench-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~WorklogBenchRoot() {
        std::error_code ec;
        // The error_code overload reports failure without throwing, which matters inside a
        // destructor.
        fs::remove_all(path, ec);
    }
};

// Milliseconds since the Unix epoch; the session metadata below divides by 1000 because it is
// written in seconds.
constexpr std::int64_t kDayStart = 1'788'000'000'000;

const fs::path& worklog_sessions() {
    static const WorklogBenchRoot root;
    // Declared after root, so the directory exists before the generator runs; the static
    // initialiser makes the 1,000 sessions only once.
    static const bool made = [] {
        for (int s = 0; s < 1000; ++s) {
            // Odd sessions go to one directory and even ones to the other, 500 each, so a reader
            // has to walk both.
            const fs::path dir = root.path / "sessions" / (s % 2 ? "0123456789abcdef" : "fedcba9876543210");
            fs::create_directories(dir);
            const std::string id = "s" + std::to_string(s);
            nlohmann::ordered_json meta{{"id", id},
                                        {"name", id},
                                        {"working_dir", "/work/project" + std::to_string(s % 10)},
                                        {"created_at", kDayStart / 1000},
                                        {"updated_at", kDayStart / 1000 + 3600},
                                        {"messages", nlohmann::json::array()},
                                        {"turn_stats", nlohmann::json::array()}};
            std::ofstream(dir / (id + ".json")) << meta.dump();
            std::ofstream lines(dir / (id + ".jsonl"));
            for (int t = 1; t <= 20; ++t) {
                cs::TurnRecord record;
                record.v = 1;
                // Turns start a minute apart and last 30 seconds: turn 1 runs from 60,000 to
                // 90,000 ms after kDayStart, turn 20 from 1,200,000 to 1,230,000. All 20,000 turns
                // thus fall inside the 24-hour window that BM_WorklogDay asks for.
                record.started_at = kDayStart + t * 60'000;
                record.ts = kDayStart + t * 60'000 + 30'000;
                record.session_id = id;
                record.turn_id = static_cast<std::uint64_t>(t);
                record.user = "please look at the failing test number " + std::to_string(t) + " and fix it";
                record.assistant = std::string(400, 'a');
                // The last value is true for turns 5, 10, 15 and 20, so the transcripts hold both
                // cases.
                record.tools = {{"bash", R"({"command":"make test"})", std::string(300, 'o'), t % 5 == 0}};
                // One JSON object per line, which lets jq read the concatenated files as a plain
                // stream.
                lines << cs::to_json(record).dump() << "\n";
            }
        }
        return true;
    }();
    (void)made;
    return root.path;
}

void BM_WorklogDay(benchmark::State& state) {
    const fs::path sessions = worklog_sessions() / "sessions";
    for (auto _ : state) {
        // 86,400,000 ms is 24 hours. Gathering is inside the loop, so file reading and parsing are
        // timed along with the report text.
        const auto turns = wl::gather_turns(sessions, kDayStart, kDayStart + 86'400'000);
        std::string report = wl::report_text(turns, {2026, 8, 27}, "Quorvel", false);
        benchmark::DoNotOptimize(report);
    }
}
BENCHMARK(BM_WorklogDay)->Unit(benchmark::kMillisecond);

void BM_JqSameTranscripts(benchmark::State& state) {
    // The quotes end before the wildcards so that the shell expands them; the pattern takes the
    // .jsonl transcripts and leaves out the .json metadata.
    const std::string command =
        "cat '" + (worklog_sessions() / "sessions").string() + "'/*/*.jsonl | jq -c . >/dev/null";
    for (auto _ : state) benchmark::DoNotOptimize(std::system(command.c_str()));
}
BENCHMARK(BM_JqSameTranscripts)->Unit(benchmark::kMillisecond);

// The runtime's directory switch answered at once.
class SwitchOnly final : public coding::runtime::CodingCommandHost {
public:
    // The only operation here that reports success; the path is ignored and the process stays in
    // its directory.
    async::Task<Result<void>> switch_working_dir(fs::path) const override { co_return Result<void>(); }
    async::Task<Result<void>> start_goal(std::string) const override { co_return unused(); }
    async::Task<Result<void>> stop_goal() const override { co_return unused(); }
    async::Task<Result<void>> recheck_goal() const override { co_return unused(); }
    async::Task<Result<std::string>> goal_report() const override { co_return unused(); }
    async::Task<Result<std::vector<std::shared_ptr<const coding::runtime::GoalQuestion>>>> pending_questions()
        const override {
        co_return unused();
    }
    async::Task<Result<void>> answer_question(std::string, std::uint64_t) const override { co_return unused(); }
    async::Task<Result<void>> pause_goal() const override { co_return unused(); }
    async::Task<Result<void>> start_loop(std::string, bool, std::uint32_t) const override { co_return unused(); }
    async::Task<Result<void>> stop_loop() const override { co_return unused(); }
    async::Task<Result<void>> queue_context(std::string) const override { co_return unused(); }
    // Reports that nothing is pending rather than an error, since this return type has no error to
    // carry.
    async::Task<std::optional<coding::runtime::PolicyInterventionRecord>> pending_policy_intervention()
        const override {
        co_return std::nullopt;
    }
    async::Task<Result<void>> resolve_policy_intervention(std::uint64_t, std::uint8_t) const override {
        co_return unused();
    }

private:
    // Returns a bare Error, which converts to whichever Result type the calling coroutine
    // declares.
    static Error unused() { return Error("not used"); }
};

const fs::path& worktree_repo() {
    // The comma expression runs the capture for its side effect and keeps true; being static, it
    // happens once, before the repository is made.
    static const bool env_captured = (capture_process_env(), true);
    (void)env_captured;
    static const WorklogBenchRoot root;
    static const bool made = [] {
        // A first commit is needed because new worktree branches start from HEAD. The identity is
        // set in this repository so the commit does not depend on the user's git configuration.
        const std::string command = "cd '" + root.path.string() +
                                    "' && git init -q -b main && git config user.email b@e && git config user.name B "
                                    "&& echo x > f && git add f && git commit -q -m first";
        return std::system(command.c_str()) == 0;
    }();
    (void)made;
    return root.path;
}

async::Runtime& worktree_bench_runtime() {
    static async::Runtime runtime(async::RuntimeOptions{.worker_threads = 1});
    return runtime;
}

void BM_WorktreeCreateAndCleanup(benchmark::State& state) {
    auto command = coding::host_rows::worktree_command(worktree_repo(), std::make_shared<SwitchOnly>());
    for (auto _ : state) {
        auto created = worktree_bench_runtime().block_on(command->run(nullptr, "bench"));
        auto removed = worktree_bench_runtime().block_on(command->run(nullptr, "cleanup bench"));
        // The branch is deleted by hand after the cleanup so that the next iteration can create
        // "bench" again; -D deletes it even if unmerged. This extra git process is part of the
        // measured time.
        const std::string branch_gone = "git -C '" + worktree_repo().string() + "' branch -q -D bench";
        if (!created || !removed || std::system(branch_gone.c_str()) != 0) state.SkipWithError("worktree failed");
    }
}
BENCHMARK(BM_WorktreeCreateAndCleanup)->Unit(benchmark::kMillisecond);

void BM_GitWorktreeCommands(benchmark::State& state) {
    // Add, remove and branch deletion form one && chain that ends where it began, so it can repeat
    // with the same name.
    const std::string command = "cd '" + worktree_repo().string() +
                                "' && git worktree add -q -b peer .worktrees/peer && git worktree remove "
                                ".worktrees/peer && git branch -q -D peer";
    for (auto _ : state) benchmark::DoNotOptimize(std::system(command.c_str()));
}
BENCHMARK(BM_GitWorktreeCommands)->Unit(benchmark::kMillisecond);

}  // namespace
