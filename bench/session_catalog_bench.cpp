// The session catalogue over 1,000 sessions in 40 buckets, cold and cached, beside `find` giving
// the same listing and `cat` of every `.index` (the same reads); forking a 100,000-event session
// beside `cp` of its log. Peers run through the shell, so each of their figures includes ~1 ms of
// shell start-up.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "capabilities/session/catalog.hpp"
#include "capabilities/session/delete_session.hpp"
#include "capabilities/session/event_log.hpp"
#include "capabilities/session/fork_session.hpp"
#include "capabilities/session/meta_store.hpp"
#include "capabilities/session/open_session.hpp"
#include "kernel/session/event.hpp"

namespace {

using namespace quorvel;
namespace fs = std::filesystem;
namespace ks = kernel::session;
namespace cs = capabilities::session;

// A scratch folder removed when the program ends.
struct BenchRoot {
    fs::path path;
    BenchRoot() {
        // mkdtemp needs the six trailing X characters and overwrites them in place, so the pattern
        // has to be a mutable string and not a literal.
        std::string pattern = (fs::temp_directory_path() / "quorvel-catalog-bench-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    // The error_code overload keeps a failed removal from throwing out of a destructor, which
    // would end the program.
    ~BenchRoot() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// The folder is made on first use. The trees below are built through this function, so they all
// share one root and one clean-up at exit.
const fs::path& bench_root() {
    static const BenchRoot root;
    return root.path;
}

cs::SessionMeta meta_of(std::string id, std::int64_t updated) {
    cs::SessionMeta m;
    m.v = 1;
    // The parameter is moved from here, so the name on the next line has to be built from m.id and
    // not from id.
    m.id = std::move(id);
    m.name = "session-" + m.id;
    m.owner = cs::StorageOwner::Native;
    m.working_dir = "/work/project";
    m.created_at = updated;
    m.updated_at = updated;
    return m;
}

// 40 buckets of 25 sessions, each an index, a log and a presentation file.
const fs::path& catalog_tree() {
    // The lambda runs once, on the first call; later callers get the same tree. Benchmarks may
    // touch file times, but must keep the count of 1,000 sessions, which the cold scan checks.
    static const fs::path sessions = [] {
        const fs::path dir = bench_root() / "sessions";
        for (int b = 0; b < 40; ++b) {
            // Sixteen hex digits and the terminating null.
            char name[17];
            // Bucket 0 becomes 0000000000001000, a name BM_CatalogCold spells out, and bucket 39
            // becomes 0000000000001027.
            std::snprintf(name, sizeof name, "%016x", 0x1000 + b);
            const fs::path bucket = dir / name;
            fs::create_directories(bucket);
            for (int s = 0; s < 25; ++s) {
                const std::string id = "s" + std::to_string(b) + "-" + std::to_string(s);
                // The time is different for each session, since s stays below 100: bucket 2,
                // session 3 gets 1700000000203. A failed write aborts, because figures from a
                // partial tree would mean nothing.
                if (!cs::write_index(bucket, meta_of(id, 1700000000000 + b * 100 + s))) std::abort();
                // The log holds just a header line and no events, so the catalogue benchmarks do
                // not depend on log length.
                std::FILE* log = std::fopen((bucket / (id + ".events")).c_str(), "w");
                std::fputs("{\"header\":{\"v\":15}}\n", log);
                std::fclose(log);
                // Opening for writing and closing at once leaves an empty file; only its presence
                // and its times count here.
                std::fclose(std::fopen((bucket / (id + ".ui")).c_str(), "w"));
            }
        }
        return dir;
    }();
    return sessions;
}

void BM_CatalogCold(benchmark::State& state) {
    const fs::path& sessions = catalog_tree();
    // The first session of the first bucket, so the path depends on the naming used in
    // catalog_tree.
    const fs::path marker = sessions / "0000000000001000" / "s0-0.ui";
    static long tick = 0;  // across runs too: a time seen before would find its catalogue cached
    for (auto _ : state) {
        // A new modification time on one file: the next scan reads everything again.
        const timespec times[2] = {{0, UTIME_OMIT}, {1000000 + ++tick, 0}};
        ::utimensat(AT_FDCWD, marker.c_str(), times, 0);
        cs::CatalogScanReport report;
        auto catalog = cs::scan_catalog(sessions, {}, &report);
        // Checks both that the scan really was cold and that it was complete: 40 buckets of 25
        // give 1,000 entries.
        if (report.from_cache || catalog.entries.size() != 1000) state.SkipWithError("unexpected scan");
        benchmark::DoNotOptimize(catalog);
    }
}
BENCHMARK(BM_CatalogCold)->Unit(benchmark::kMillisecond);

// One untimed scan comes before the loop to fill the cache. Without it the first timed pass could
// miss, either because this benchmark runs alone or because the cold one has just changed a file
// time.
void BM_CatalogCached(benchmark::State& state) {
    const fs::path& sessions = catalog_tree();
    (void)cs::scan_catalog(sessions);
    for (auto _ : state) {
        cs::CatalogScanReport report;
        auto catalog = cs::scan_catalog(sessions, {}, &report);
        if (!report.from_cache) state.SkipWithError("cache missed");
        benchmark::DoNotOptimize(catalog);
    }
}
BENCHMARK(BM_CatalogCached)->Unit(benchmark::kMillisecond);

void BM_PeerFindListing(benchmark::State& state) {
    // Built before the loop, so creating the tree is not timed. A minimum and maximum depth of 2
    // lists the files inside the buckets and leaves out the bucket folders themselves.
    const std::string command =
        "find '" + catalog_tree().string() + "' -mindepth 2 -maxdepth 2 -printf '%s %T@\\n' >/dev/null";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) state.SkipWithError("find failed");
}
BENCHMARK(BM_PeerFindListing)->Unit(benchmark::kMillisecond);

void BM_PeerCatIndexes(benchmark::State& state) {
    // The closing quote stands before the wildcards: the path is protected from the shell, while
    // the two stars still expand.
    const std::string command = "cat '" + catalog_tree().string() + "'/*/*.index >/dev/null";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) state.SkipWithError("cat failed");
}
BENCHMARK(BM_PeerCatIndexes)->Unit(benchmark::kMillisecond);

// A native session of 100,000 events (25,000 four-event turns).
const fs::path& fork_dir() {
    // Built once and shared by the fork, delete, open, read and cp benchmarks, which therefore
    // have to leave the parent session unchanged.
    static const fs::path dir = [] {
        const fs::path project = bench_root() / "fork";
        // The lease is local to the lambda, so this handle is gone before any benchmark opens or
        // forks the parent.
        auto lease = cs::acquire_lease(project, "parent");
        if (!lease) std::abort();
        ks::SessionHeader header;
        header.id = "parent";
        if (!cs::create_event_session(project, **lease, header, meta_of("parent", 1))) std::abort();
        std::vector<ks::EventRecord> records;
        std::uint64_t seq = 1;
        // The size is tested only between turns, so turns are never cut short: 25,000 passes of
        // four records reach exactly 100,000.
        for (std::uint64_t turn = 1; records.size() < 100'000; ++turn) {
            // Sequence numbers start at 1 and run on across turns, while the third field is the
            // turn number: turn 2 gets numbers 5 to 8, each with 2.
            records.push_back({ks::ev::TurnStart{turn}, seq++, turn});
            records.push_back({ks::ev::UserMessage{turn, "please look at parser.cpp line " + std::to_string(turn), {}}, seq++, turn});
            records.push_back({ks::ev::AssistantMessage{turn, 1, "Done: the parser now accepts empty input.", "", {}, {}, {}}, seq++, turn});
            records.push_back({ks::ev::TurnEnd{turn, kernel::StopReason::Stopped, std::nullopt}, seq++, turn});
        }
        if (!cs::append_events(project, **lease, records)) std::abort();
        return project;
    }();
    return dir;
}

void BM_Fork100kEvents(benchmark::State& state) {
    const fs::path& dir = fork_dir();
    // Serves both as the id suffix and as the last argument of the fork, and it grows each round,
    // so the ids are fork-1000, fork-1001 and so on.
    std::int64_t at = 1000;
    for (auto _ : state) {
        const std::string id = "fork-" + std::to_string(at);
        auto forked = cs::fork_session(dir, "parent", id, at++);
        if (!forked) state.SkipWithError(forked.error().to_string().c_str());
        // The clean-up is kept off the clock. Deleting each fork also means that every round
        // starts with the same folder contents instead of one more 100,000-event log.
        state.PauseTiming();
        // SkipWithError does not leave the loop body, so a failed fork still gets here and its
        // lease must not be dereferenced.
        if (forked) (void)cs::delete_session_files(dir, *forked->lease);
        state.ResumeTiming();
    }
    // Decimal megabytes of the parent's log, the amount of data one fork has to copy.
    state.counters["log_MB"] = static_cast<double>(fs::file_size(dir / "parent.events")) / 1e6;
}
// A fixed count keeps the library from choosing a much larger number of rounds, each of which
// writes a whole log.
BENCHMARK(BM_Fork100kEvents)->Unit(benchmark::kMillisecond)->Iterations(5);

// Deleting a session of 100,000 events: the header read for its children's parent id, the
// children lookup and the removals.
void BM_Delete100kEvents(benchmark::State& state) {
    const fs::path& dir = fork_dir();
    for (auto _ : state) {
        state.PauseTiming();
        // The delete consumes its session, so each round needs a new one; copying the log is far
        // cheaper than appending the events again. Overwriting covers a gone.events left behind by
        // a failed round.
        fs::copy_file(dir / "parent.events", dir / "gone.events", fs::copy_options::overwrite_existing);
        if (!cs::write_index(dir, meta_of("gone", 5))) state.SkipWithError("index");
        // Taken while the clock is stopped, so that only the deletion is measured.
        auto lease = cs::acquire_lease(dir, "gone");
        if (!lease) state.SkipWithError("lease");
        state.ResumeTiming();
        // The lease is tested again because execution continues after SkipWithError, and an empty
        // result must not be dereferenced.
        if (lease && !cs::delete_session_files(dir, **lease)) state.SkipWithError("delete failed");
    }
}
BENCHMARK(BM_Delete100kEvents)->Unit(benchmark::kMillisecond)->Iterations(10);

// What a fork spends besides the copy: it opens the parent and, at the end, the new session.
void BM_Open100kEvents(benchmark::State& state) {
    const fs::path& dir = fork_dir();
    for (auto _ : state) {
        // The result is local to the round, so the opened session is let go before the next round
        // opens the same id.
        auto opened = cs::open_session(dir, "parent");
        if (!opened) state.SkipWithError(opened.error().to_string().c_str());
        benchmark::DoNotOptimize(opened);
    }
}
BENCHMARK(BM_Open100kEvents)->Unit(benchmark::kMillisecond)->Iterations(5);

// The copy's own reads: the parent's log read and decoded once.
void BM_ReadLog100kEvents(benchmark::State& state) {
    const fs::path& dir = fork_dir();
    for (auto _ : state) {
        auto log = cs::read_events_default(dir, "parent", /*header_only=*/false);
        if (!log) state.SkipWithError(log.error().to_string().c_str());
        benchmark::DoNotOptimize(log);
    }
}
BENCHMARK(BM_ReadLog100kEvents)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_PeerCpLog(benchmark::State& state) {
    const fs::path& dir = fork_dir();
    // Both paths are quoted for the shell. The first round creates the copy and later rounds
    // overwrite it.
    const std::string command = "cp '" + (dir / "parent.events").string() + "' '" + (dir / "copy.events").string() + "'";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) state.SkipWithError("cp failed");
    // The copy lies in the shared fork folder, so it is removed to leave that folder as the other
    // benchmarks expect it.
    fs::remove(dir / "copy.events");
}
BENCHMARK(BM_PeerCpLog)->Unit(benchmark::kMillisecond);

}  // namespace
