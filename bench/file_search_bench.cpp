// The world's walk and content search against ripgrep over the same trees, in the same run:
// file counts and match counts are reported so that the work compared is equal.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <limits>
#include <string>

#include "base/async/runtime.hpp"
#include "base/env.hpp"
#include "capabilities/tools/walk_setup.hpp"
#include "capabilities/world/local_world.hpp"

namespace {

using namespace quorvel;
using namespace quorvel::capabilities;

// Times directory walks and content searches through LocalWorld, and beside them rg child
// processes whose output lines are counted. World calls share one runtime, created on first use
// and after the process environment has been captured. The file, match or visit count of the last
// iteration becomes a counter, and two timings are comparable only where those counts agree. To
// keep them equal, raised() starts the world calls from the highest walk limits, and the rg
// commands get flags that match the chosen ignore and hidden settings.
async::Runtime& bench_runtime() {
    // The walk reads the global excludes file's location from the environment snapshot.
    static const bool captured = (capture_process_env(), true);
    (void)captured;
    static async::Runtime runtime;
    return runtime;
}

// Counts newline bytes block by block, so a line split across two reads still counts once, and a
// last line without a newline is not counted: "a\nb" gives 1. A pipe that won't open gives 0, as
// does a command that prints nothing, so a zero counter means there is no comparison to make.
std::size_t count_output_lines(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return 0;
    std::array<char, 65536> buffer{};
    std::size_t lines = 0;
    std::size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        for (std::size_t i = 0; i < n; ++i) lines += buffer[i] == '\n';
    ::pclose(pipe);
    return lines;
}

// Time and entry limits are set to their maximum because a walk that stops early would do less
// work than rg and look faster.
world::WalkOptions raised(bool respect_gitignore, bool include_hidden) {
    world::WalkOptions options;
    options.timeout_secs = world::kMaxWalkTimeoutSecs;
    options.max_entries = world::kMaxWalkEntries;
    options.respect_gitignore = respect_gitignore;
    options.include_hidden = include_hidden;
    return options;
}

const char* const kTrees[] = {"/usr/include", "/usr/share"};

void BM_WalkWorld(benchmark::State& state) {
    const std::string tree = kTrees[state.range(0)];
    const bool everything = state.range(1) != 0;  // like rg -uu: no ignore files, hidden entries too
    auto world = world::LocalWorld::unfenced();
    // The two flags move in opposite directions: argument 0 respects ignore files and skips hidden
    // entries, argument 1 ignores the former and includes the latter.
    auto options = raised(!everything, everything);
    std::size_t files = 0;
    for (auto _ : state) {
        // Built inside the loop, so preparing the predicate is part of the measured walk.
        auto skip = tools::skip_dir_predicate(".quorvel", options.respect_gitignore);
        auto result = bench_runtime().block_on(world->walk(tree, skip, async::CancelToken(), options));
        // A failed walk shows up as 0 files rather than stopping the run.
        files = result ? result->files.size() : 0;
    }
    state.counters["files"] = static_cast<double>(files);
    state.SetLabel(tree + (everything ? " (no ignores, hidden)" : ""));
}

void BM_WalkRipgrep(benchmark::State& state) {
    const std::string tree = kTrees[state.range(0)];
    const bool everything = state.range(1) != 0;
    std::size_t files = 0;
    // --no-config keeps a user's own ripgrep settings from changing the file set. For tree 1 with
    // everything on, the command is "rg --no-config --files -uu /usr/share".
    const std::string command = std::string("rg --no-config --files ") + (everything ? "-uu " : "") + tree;
    // The time includes starting the shell and rg and reading the listing through the pipe.
    for (auto _ : state) files = count_output_lines(command);
    state.counters["files"] = static_cast<double>(files);
    state.SetLabel("rg --files" + std::string(everything ? " -uu " : " ") + tree);
}

// One pattern serves both engines, so it must mean the same in each regex syntax. It must also
// contain no single quote, because BM_SearchRipgrep wraps it in single quotes for the shell.
struct SearchCase {
    const char* name;
    const char* pattern;
    bool case_insensitive;
};
const SearchCase kSearches[] = {
    {"literal", "static_assert", false},
    {"regex", "sizeof\\s*\\(\\s*struct", false},
    {"case-insensitive", "endianness", true},
};

void BM_SearchWorld(benchmark::State& state) {
    const SearchCase& c = kSearches[state.range(0)];
    auto world = world::LocalWorld::unfenced();
    std::size_t matches = 0;
    for (auto _ : state) {
        // Rebuilt on each pass because the search call below takes the request by move.
        world::SearchRequest request;
        request.pattern = c.pattern;
        request.case_insensitive = c.case_insensitive;
        // No cap on matches: a search that stopped at a cap could not be compared with rg, which
        // runs to the end.
        request.match_cap = std::numeric_limits<std::size_t>::max();
        // Ignore files respected and hidden entries skipped, the same as rg's defaults in
        // BM_SearchRipgrep.
        request.walk = raised(true, false);
        request.skip_dir = tools::skip_dir_predicate(".quorvel", true);
        auto result = bench_runtime().block_on(world->search("/usr/include", std::move(request)));
        matches = result ? result->matches : 0;
        // A search that ran out of its byte budget read less than rg did, so the run is marked as
        // an error instead of giving a misleading time.
        if (result && result->stats.byte_limit_hit) state.SkipWithError("byte budget reached");
    }
    state.counters["matches"] = static_cast<double>(matches);
    state.SetLabel(c.name);
}

void BM_SearchRipgrep(benchmark::State& state) {
    const SearchCase& c = kSearches[state.range(0)];
    const bool one_thread = state.range(1) != 0;
    // When piped, rg prints one line for each matching line, even if the pattern occurs in it
    // twice, so the count is of lines. Case 2 on one thread becomes "rg --no-config -n -j1 -i -e
    // 'endianness' /usr/include".
    const std::string command = std::string("rg --no-config -n ") + (one_thread ? "-j1 " : "") +
                                (c.case_insensitive ? "-i " : "") + "-e '" + c.pattern + "' /usr/include";
    std::size_t matches = 0;
    for (auto _ : state) matches = count_output_lines(command);
    state.counters["matches"] = static_cast<double>(matches);
    state.SetLabel(std::string(c.name) + (one_thread ? " rg -j1" : " rg"));
}

// The fence check on every entry that could lead out: a fenced world against an unfenced one.
void BM_WalkFencing(benchmark::State& state) {
    const bool fenced = state.range(0) != 0;
    // The fence root is the very folder that is walked, so the fenced world has the same entries
    // to visit and the difference in time comes from the checks.
    std::shared_ptr<world::LocalWorld> world =
        fenced ? std::make_shared<world::LocalWorld>(std::filesystem::path("/usr/share")) : world::LocalWorld::unfenced();
    auto options = raised(false, true);
    // Lowers the limit from raised(), which bounds a pass on machines with a very large
    // /usr/share. Both worlds get the same limit.
    options.max_entries = 100'000;
    options.follow_symlinks = false;
    std::uint64_t visited = 0;
    for (auto _ : state) {
        auto result = bench_runtime().block_on(world->walk("/usr/share", {}, async::CancelToken(), options));
        visited = result ? result->stats.visited : 0;
    }
    state.counters["visited"] = static_cast<double>(visited);
    state.SetLabel(fenced ? "fenced at /usr/share" : "unfenced");
}

}  // namespace

// The first argument picks the tree and the second the ignore mode, which makes four rows of five
// passes each.
BENCHMARK(BM_WalkWorld)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_WalkRipgrep)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond)->Iterations(5);
// The range has to cover the indexes of kSearches; a new case there also needs a higher bound here
// and in the rg list below.
BENCHMARK(BM_SearchWorld)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SearchRipgrep)->ArgsProduct({{0, 1, 2}, {0, 1}})->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_WalkFencing)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->Iterations(5);
