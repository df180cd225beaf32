// Checkpoint upkeep at the loop top while a goal does not change: the cost every loop pass pays.
// Compared with the same passes without a goal, and with a goal re-published as an equal copy
// (the comparison then reads every field instead of stopping at the shared pointer).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "capabilities/session/event_log.hpp"
#include "capabilities/session/locks.hpp"
#include "coding/parts/new_session_records.hpp"
#include "coding/runtime/goal_checkpoint_upkeep.hpp"
#include "coding/runtime/runtime_channels.hpp"
#include "coding/runtime/runtime_state.hpp"

namespace {

namespace fs = std::filesystem;
namespace rt = quorvel::coding::runtime;
namespace session = quorvel::capabilities::session;

// Times a million calls of goal_checkpoint::upkeep in three states: no goal published, a goal
// already written, and an equal goal under a new pointer. BoundRuntime prepares a real session
// folder with its lease and event log, then calls upkeep once so that binding is over before
// timing starts. publish() replaces the shared goal pointer, and what each benchmark does between
// publishing and its loop decides which path the timed passes take.
constexpr std::string_view kBenchId = "64646464-6464-4646-8646-646464646464";
constexpr std::int64_t kPasses = 1'000'000;

struct BoundRuntime {
    BoundRuntime() : state(rt::new_runtime_channels().runtime, make_wakeups()) {
        std::string pattern = (fs::temp_directory_path() / "goal-bench-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
        const fs::path dir = root / "sessions";
        fs::create_directories(dir);
        // The lease comes before the session is created, which needs it, and is then also kept in
        // state.parts, so it is held for as long as the state uses it.
        auto lease = session::acquire_lease(dir, kBenchId).value();
        auto meta = quorvel::coding::parts::new_session_record(kBenchId, "/work/bench", 1000);
        meta.owner = session::StorageOwner::Native;
        (void)session::create_event_session(dir, *lease, quorvel::coding::parts::new_session_stamp(kBenchId), meta);
        auto store = std::make_shared<quorvel::coding::parts::SessionStore>();
        store->dir = dir;
        // parts starts out empty and must exist before its session fields can be filled in.
        state.parts.emplace();
        state.parts->session.session_store = store;
        state.parts->session.session_id = std::string(kBenchId);
        state.parts->session.event_session = lease;
        state.config.settings.working_dir = "/work/bench";
        // Has to come last: the store, id and event session set above are what it binds to.
        rt::goal_checkpoint::upkeep(state);  // binds
    }
    ~BoundRuntime() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    // Keeps only the receiving half. The sender is destroyed on return, so no wakeup can arrive
    // during a run.
    static quorvel::async::Receiver<rt::WakeupRequest> make_wakeups() {
        return quorvel::async::make_unbounded_channel<rt::WakeupRequest>().second;
    }
    // Makes a new shared object on each call, so two calls with equal progress leave different
    // pointers. The lock lasts until the end of the assignment.
    void publish(const rt::GoalProgress& progress) {
        *state.ends.emitter.latest_goal_progress->lock() = std::make_shared<const rt::GoalProgress>(progress);
    }

    fs::path root;
    rt::RuntimeState state;
};

// Returns the same values on every call, which the equal-copy benchmark relies on. The
// 2,000-character condition gives a field-by-field comparison a long string to read to its end.
rt::GoalProgress bench_goal() {
    rt::GoalProgress progress;
    progress.active = true;
    progress.round = 4;
    progress.max_rounds = 20;
    progress.elapsed_secs = 300;
    progress.condition = std::string(2000, 'g');
    progress.last_reason = "recovering Provider: attempt 1/12, retry in 30s";
    progress.report.usage = rt::GoalTokenUsage{100000, 20000, 5000};
    return progress;
}

void BM_UpkeepWithoutGoal(benchmark::State& s) {
    BoundRuntime bound;
    for (auto _ : s) rt::goal_checkpoint::upkeep(bound.state);
}
// A fixed count gives all three benchmarks the same number of passes.
BENCHMARK(BM_UpkeepWithoutGoal)->Iterations(kPasses);

void BM_UpkeepUnchangedGoal(benchmark::State& s) {
    BoundRuntime bound;
    bound.publish(bench_goal());
    rt::goal_checkpoint::upkeep(bound.state);  // the one write
    for (auto _ : s) rt::goal_checkpoint::upkeep(bound.state);
    // If the checkpoint were blocked, the loop would have timed that state and not an unchanged
    // goal, so the result is replaced by the reason.
    if (bound.state.goal_checkpoint.blocked_reason) s.SkipWithError(bound.state.goal_checkpoint.blocked_reason->c_str());
}
BENCHMARK(BM_UpkeepUnchangedGoal)->Iterations(kPasses);

void BM_UpkeepEqualCopyOfGoal(benchmark::State& s) {
    BoundRuntime bound;
    bound.publish(bench_goal());
    rt::goal_checkpoint::upkeep(bound.state);
    bound.publish(bench_goal());  // equal, not the written pointer: every pass compares fields
    for (auto _ : s) rt::goal_checkpoint::upkeep(bound.state);
}
BENCHMARK(BM_UpkeepEqualCopyOfGoal)->Iterations(kPasses);

}  // namespace
