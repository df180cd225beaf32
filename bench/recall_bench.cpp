// recall over 1,000 stored sessions of 20 turns each, in search and listing modes, beside
// `jq -c .` over the same logs (the parse work) and `rg -c -i` of the same word (the search work);
// list_sessions over them; and load_projection of a 60 MB log. Peers run through the shell, so each
// of their figures includes ~1 ms of shell start-up.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "capabilities/session/event_log.hpp"
#include "capabilities/session/list_sessions_tool.hpp"
#include "capabilities/session/locks.hpp"
#include "capabilities/session/recall_tool.hpp"
#include "capabilities/session/reference_projection.hpp"
#include "kernel/session/event.hpp"

namespace {

using namespace quorvel;
namespace fs = std::filesystem;
namespace ks = kernel::session;
namespace cs = capabilities::session;

// Writes synthetic session logs into a temporary directory and times the session tools, two shell
// commands and the projection loader on them. One static object owns the directory and removes it
// when it is destroyed at normal exit. The small sessions and the large log are built on first
// request, in separate subdirectories, so a run filtered to one benchmark creates just the data it
// needs.
struct RecallBenchRoot {
    fs::path path;
    RecallBenchRoot() {
        // mkdtemp overwrites the X characters in place, so it needs a writable string and not a
        // literal.
        std::string pattern = (fs::temp_directory_path() / "quorvel-recall-bench-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~RecallBenchRoot() {
        // The error_code overload reports failure without throwing, which from a destructor would
        // end the process.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

const fs::path& recall_root() {
    static const RecallBenchRoot root;
    return root.path;
}

// Writes a session in one create call: four records per turn, with seq running from 1 without gaps
// and one time shared by the four, so 20 turns give 80 records. The lease is taken first and held
// until the function returns.
void add_session(const fs::path& dir, const std::string& id, std::size_t turns, std::size_t text_bytes,
                 std::size_t reasoning_bytes = 0) {
    auto lease = cs::acquire_lease(dir, id).value();
    ks::SessionHeader header;
    header.id = id;
    cs::SessionMeta meta;
    meta.v = 1;
    meta.id = id;
    meta.name = "session " + id;
    meta.owner = cs::StorageOwner::Native;
    meta.working_dir = "/work/project";
    meta.created_at = meta.updated_at = 1700000000000;
    std::vector<ks::EventRecord> records;
    std::uint64_t seq = 0;
    for (std::uint64_t t = 1; t <= turns; ++t) {
        const std::uint64_t at = 1700000000000 + t;
        // Turns divisible by 7 carry the searched word: 7 and 14 out of 20, so a thousand such
        // sessions hold 2,000 matching turns. The filler adds size but never the word.
        std::string user = "question " + std::to_string(t) + (t % 7 == 0 ? " about the migration " : " ") +
                           std::string(text_bytes, 'u');
        records.push_back(ks::EventRecord{ks::ev::TurnStart{t}, ++seq, at});
        records.push_back(ks::EventRecord{ks::ev::UserMessage{t, std::move(user), {}}, ++seq, at});
        records.push_back(ks::EventRecord{ks::ev::AssistantMessage{t, 0, std::string(text_bytes, 'a'), std::string(reasoning_bytes, 'r'), {}, {}, {}}, ++seq, at});
        records.push_back(ks::EventRecord{ks::ev::TurnEnd{t, kernel::StopReason::Stopped, std::nullopt}, ++seq, at});
    }
    // Stops the process here, so no benchmark measures an incomplete set.
    if (!cs::create_event_session(dir, *lease, header, meta, records)) std::abort();
}

const fs::path& thousand_sessions() {
    static const fs::path dir = [] {
        const fs::path d = recall_root() / "project";
        fs::create_directories(d);
        // 200 bytes of filler on each side of 20 turns is 8,000 bytes per session, or 8 MB in all.
        for (int i = 0; i < 1000; ++i) add_session(d, "s" + std::to_string(i), 20, 200);
        return d;
    }();
    return dir;
}

void BM_RecallSearch(benchmark::State& state) {
    const cs::RecallTool tool(thousand_sessions(), std::make_shared<capabilities::search::KeywordTurnRanker>());
    for (auto _ : state) benchmark::DoNotOptimize(tool.run(R"({"query":"migration"})"));
}
BENCHMARK(BM_RecallSearch)->Unit(benchmark::kMillisecond);

void BM_RecallListing(benchmark::State& state) {
    const cs::RecallTool tool(thousand_sessions(), std::make_shared<capabilities::search::KeywordTurnRanker>());
    // The arguments carry an order and no query, which makes this the listing case.
    for (auto _ : state) benchmark::DoNotOptimize(tool.run(R"({"order":"oldest"})"));
}
BENCHMARK(BM_RecallListing)->Unit(benchmark::kMillisecond);

void BM_ListSessions(benchmark::State& state) {
    const cs::ListSessionsTool tool(thousand_sessions());
    for (auto _ : state) benchmark::DoNotOptimize(tool.run("{}"));
}
BENCHMARK(BM_ListSessions)->Unit(benchmark::kMillisecond);

void run_shell(benchmark::State& state, const std::string& command) {
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) state.SkipWithError(("failed: " + command).c_str());
}

void BM_PeerJqParse(benchmark::State& state) {
    // The quotes close before the glob, so the shell expands it while the directory name stays one
    // word. The status run_shell sees is that of jq, the last command in the pipe.
    run_shell(state, "cat '" + thousand_sessions().string() + "'/*.events | jq -c . >/dev/null");
}
BENCHMARK(BM_PeerJqParse)->Unit(benchmark::kMillisecond);

void BM_PeerRipgrepCount(benchmark::State& state) {
    // rg exits with 1 when nothing matches; the || true turns its status into 0, so run_shell does
    // not report that as a failure.
    run_shell(state, "rg -c -i migration '" + thousand_sessions().string() + "' >/dev/null || true");
}
BENCHMARK(BM_PeerRipgrepCount)->Unit(benchmark::kMillisecond);

const fs::path& sixty_megabytes() {
    static const fs::path dir = [] {
        // A directory of its own keeps this log out of the searches and listings over the small
        // sessions.
        const fs::path d = recall_root() / "big";
        fs::create_directories(d);
        // 3,000 turns carrying 20 kB of reasoning each: about 60 MB of log, which the projection
        // drops, so it stays inside its 8 MiB.
        add_session(d, "big", 3000, 200, 20000);
        return d;
    }();
    return dir;
}

void BM_LoadProjection60MB(benchmark::State& state) {
    for (auto _ : state) {
        auto projection = cs::reference::load_projection(sixty_megabytes(), "big", std::nullopt, false);
        if (!projection) state.SkipWithError(projection.error().to_string().c_str());
        benchmark::DoNotOptimize(projection);
    }
}
BENCHMARK(BM_LoadProjection60MB)->Unit(benchmark::kMillisecond);

}  // namespace
