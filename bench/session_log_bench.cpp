// The JSON Lines session log: 100,000 commits through the `session-persistence-jsonl` row until
// the writer has them all on disk, then `load` of that file, beside `jq -c . >/dev/null` reading
// the same file.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "base/async/runtime.hpp"
#include "base/toml/document.hpp"
#include "harness/persistence.hpp"
#include "harness/seams.hpp"
#include "harness/session.hpp"
#include "harness/session_log/persistence_row.hpp"
#include "plexus/app.hpp"
#include "plexus/core.hpp"

namespace {

using namespace quorvel;
using namespace quorvel::harness;
namespace fs = std::filesystem;
namespace ev = kernel::session::ev;

// Used as the number of commits, as the line count to wait for and as the record count a load must
// return, so the three cannot drift apart.
constexpr std::uint64_t kCommits = 100'000;

// The members are initialised in the order written: the constructor body needs dir, runtime and
// root ready before it can mount the row, and store is filled last, from what the mount provides.
struct LogBench {
    // The process id keeps two runs at the same time out of each other's folder.
    fs::path dir = fs::temp_directory_path() / ("quorvel-session-log-bench-" + std::to_string(::getpid()));
    async::Runtime runtime{async::RuntimeOptions{2}};
    plexus::App app = plexus::context::new_root_context({}, {});
    plexus::Context root = app.root_context();
    std::shared_ptr<plexus::SessionPersistence> store;

    LogBench() {
        // Clears what an earlier process with the same id may have left; old lines would upset the
        // line counts.
        fs::remove_all(dir);
        auto table = toml::parse("root = \"" + dir.string() + "\"\nproject_root = \"/bench\"");
        plexus::RowConfig config(std::make_shared<const toml::Value>(std::move(table).value()));
        // The mount is asynchronous, and block_on waits for it from this ordinary thread. It has
        // to finish before the lookup two lines below, which asks the context for the store.
        auto mounted = runtime.block_on(session_log::persistence_row()->mount(root, config));
        if (!mounted) std::abort();
        store = service::lookup_session_persistence(root.core(), root.realm());
    }
    ~LogBench() { fs::remove_all(dir); }

    // Dereferences the location directly, so the id must be one for which the store can name a log
    // file.
    fs::path file(const std::string& id) const { return *store->log_location(id); }
};

// One instance for all three benchmarks: the load and jq ones read the bench-1 log that the commit
// benchmark leaves behind.
LogBench& bench() {
    static LogBench shared;
    return shared;
}

// Counts newline bytes, so a last line still being written does not count until it is finished. A
// file that does not exist yet counts as 0, which lets the caller poll before the writer has
// created it.
std::uint64_t lines_in(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return 0;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    std::uint64_t n = 0;
    char buffer[1 << 16];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        for (std::size_t i = 0; i < got; ++i) n += buffer[i] == '\n';
    std::fclose(f);
    return n;
}

void BM_CommitsThroughTheRow(benchmark::State& state) {
    LogBench& b = bench();
    // Incremented before use, so the first id is bench-1, the name the two later benchmarks rely
    // on. They therefore need this one to run first.
    std::uint64_t round = 0;
    for (auto _ : state) {
        const std::string id = "bench-" + std::to_string(++round);
        Session session(SessionMetadata{id, 0, 0, nullptr, std::nullopt}, system_session_clock());
        (void)b.runtime.block_on(b.store->create(kernel::session::SessionHeader{15, id, 1, {}, {}, 0, {}, {}}));
        // After this loop the file is polled every 2 ms until it holds kCommits + 1 lines, the
        // extra one being the header. The measured time thus covers the writer catching up, and
        // the polling as well.
        for (std::uint64_t i = 0; i < kCommits; ++i) {
            // Kinds alternate and i / 2 gives each pair a common number: i = 6 is a Usage with 3
            // and i = 7 a Titled with 3. Both branches are wrapped because the conditional
            // operator needs one common type.
            SessionEvent event = i % 2 == 0 ? SessionEvent(ev::Usage{i / 2, 0, kernel::TokenUsage{100, 20, 5}})
                                            : SessionEvent(ev::Titled{i / 2, "a title of modest length", false});
            session::commit(*b.app.core, b.root.realm(), session, std::move(event));
        }
        while (lines_in(b.file(id)) < kCommits + 1) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The library divides a rate counter by the elapsed time, so this is given as the total number
    // of commits.
    state.counters["commits/s"] = benchmark::Counter(static_cast<double>(kCommits) * state.iterations(),
                                                     benchmark::Counter::kIsRate);
}
// Wall-clock time is used because CPU time of the calling thread would leave out work done on
// other threads and the sleeps while waiting.
BENCHMARK(BM_CommitsThroughTheRow)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_LoadTheLog(benchmark::State& state) {
    LogBench& b = bench();
    for (auto _ : state) {
        auto records = b.runtime.block_on(b.store->load_records("bench-1"));
        // The header line is not a record, so a whole log gives exactly kCommits here, one less
        // than its line count.
        if (!records || records->size() != kCommits) state.SkipWithError("the log did not load whole");
        benchmark::DoNotOptimize(records);
    }
}
BENCHMARK(BM_LoadTheLog)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_JqPeer(benchmark::State& state) {
    LogBench& b = bench();
    // The command is put together once, outside the loop; sending the output to /dev/null leaves
    // out the cost of storing it.
    const std::string command = "jq -c . '" + b.file("bench-1").string() + "' >/dev/null";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) state.SkipWithError("jq failed or is missing");
}
BENCHMARK(BM_JqPeer)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
