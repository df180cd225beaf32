// Opening a native session of 100,000 events for a runtime: the load alone against the whole
// open, which also squares the metadata with rewinds the log holds.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "capabilities/session/event_log.hpp"
#include "capabilities/session/locks.hpp"
#include "capabilities/session/meta_store.hpp"
#include "capabilities/session/open_session.hpp"
#include "kernel/session/event.hpp"

namespace {

using namespace quorvel;
namespace ks = kernel::session;
namespace cs = capabilities::session;
namespace fs = std::filesystem;

constexpr std::uint64_t kOpenBenchTurns = 25'000;  // four events each

// Owns a scratch folder and the lease on the session in it. The destructor deletes the folder, so
// a copy would delete it a second time; that is why the object is handed around by unique_ptr.
struct OpenBenchSession {
    fs::path dir;
    std::shared_ptr<cs::SessionLease> lease;
    ~OpenBenchSession() {
        // The lease is dropped before its folder is removed, not after, as it would be if left to
        // the member's own destructor.
        lease.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// Builds a complete session on disk: lease, then creation, then all events in one append, then the
// index again. Callers do this before their timed loop and keep the result alive through it,
// because destroying it deletes the files.
std::unique_ptr<OpenBenchSession> open_bench_session(bool rewound) {
    auto made = std::make_unique<OpenBenchSession>();
    // The process id separates concurrent runs and the suffix separates the rewound session from
    // the plain one.
    made->dir = fs::temp_directory_path() / ("quorvel-open-bench-" + std::to_string(::getpid()) + (rewound ? "-r" : "-p"));
    fs::create_directories(made->dir);
    made->lease = cs::acquire_lease(made->dir, "s1").value();
    cs::SessionMeta meta;
    meta.v = 1;
    meta.id = "s1";
    meta.name = "bench";
    meta.owner = cs::StorageOwner::Native;
    meta.working_dir = "/w";
    meta.created_at = 1;
    meta.updated_at = 1;
    ks::SessionHeader header;
    header.id = meta.id;
    (void)cs::create_event_session(made->dir, *made->lease, header, meta).value();
    std::vector<ks::EventRecord> records;
    for (std::uint64_t turn = 1; turn <= kOpenBenchTurns; ++turn) {
        // Taken before the turn's four records are pushed, so the numbers run on without gaps from
        // 1: in turn 2 the size is 4 and the records get 5 to 8.
        const std::uint64_t seq = records.size();
        // Used in both the prompt and the answer, so each turn has its own text and no two turns
        // are alike.
        const std::string text = "turn " + std::to_string(turn) + " asks something of moderate length about the code";
        records.push_back({ks::ev::TurnStart{turn}, seq + 1, 100 * turn});
        records.push_back({ks::ev::UserMessage{turn, text, {}}, seq + 2, 100 * turn});
        records.push_back({ks::ev::AssistantMessage{turn, 1, "answer to " + text, "", {}, {}, {}}, seq + 3, 100 * turn});
        records.push_back({ks::ev::TurnEnd{turn, kernel::StopReason::Stopped, std::nullopt}, seq + 4, 100 * turn});
    }
    // The added record has number 100,001 and names 4 * 25,000 - 7 = 99,993, the number of the
    // TurnStart of turn 24,999. The rewind thus points close to the end of the log, at the start
    // of the last turn but one.
    if (rewound)
        records.push_back({ks::ev::Rewound{kOpenBenchTurns, 4 * kOpenBenchTurns - 7, ks::RewindScope::Conversation},
                           records.size() + 1, 100 * kOpenBenchTurns});
    (void)cs::append_events(made->dir, *made->lease, records).value();
    // Brings the index up to the 2,500,000 carried by the last turn's records; until here it still
    // held the 1 from creation.
    meta.updated_at = static_cast<std::int64_t>(100 * kOpenBenchTurns);
    (void)cs::write_index(made->dir, meta).value();
    return made;
}

// The baseline for the two benchmarks below: same plain log, same lease, but only the load.
void BM_OpenForRuntimeLoadOnly100kEvents(benchmark::State& state) {
    const auto session = open_bench_session(false);
    std::vector<std::string> warnings;
    for (auto _ : state) benchmark::DoNotOptimize(cs::open_for_runtime(session->dir, *session->lease, warnings));
}
BENCHMARK(BM_OpenForRuntimeLoadOnly100kEvents)->Unit(benchmark::kMillisecond);

void BM_OpenWithHistory100kEvents(benchmark::State& state) {
    // The same session contents as in the load-only run, so the difference between the two figures
    // is what the whole open adds.
    const auto session = open_bench_session(false);
    std::vector<std::string> warnings;
    for (auto _ : state)
        benchmark::DoNotOptimize(cs::open_under_lease_with_history(session->dir, *session->lease, warnings));
}
BENCHMARK(BM_OpenWithHistory100kEvents)->Unit(benchmark::kMillisecond);

void BM_OpenWithHistoryRewound100kEvents(benchmark::State& state) {
    // Makes the same call as the benchmark above on a log that is one Rewound record longer, which
    // isolates the cost of handling the rewind.
    const auto session = open_bench_session(true);
    std::vector<std::string> warnings;
    for (auto _ : state)
        benchmark::DoNotOptimize(cs::open_under_lease_with_history(session->dir, *session->lease, warnings));
}
BENCHMARK(BM_OpenWithHistoryRewound100kEvents)->Unit(benchmark::kMillisecond);

}  // namespace
