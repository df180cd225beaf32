// The glob and grep tools against ripgrep and find over the Linux kernel sources and a generated
// 200,000-file tree, in the same run, with the ratios printed at the end; and the file index's
// query at 50,000 entries. Trees are made once under QUORVEL_BENCH_DIR (default /tmp/quorvel-bench).
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "base/async/runtime.hpp"
#include "base/env.hpp"
#include "capabilities/file_index/file_index.hpp"
#include "capabilities/tools/builtin.hpp"
#include "capabilities/tools/glob_tool.hpp"
#include "capabilities/tools/grep_tool.hpp"

namespace {

using namespace quorvel;
using namespace quorvel::capabilities;
namespace fs = std::filesystem;

// Times the search tools and the command-line programs they are compared with over the same trees,
// and keeps the best wall and processor time of each case. Each benchmark picks a tree by index,
// builds its tool or command outside the timed loop and passes the work to measure, which stores
// the result under a text key. After all runs, print_ratios builds the same keys again to pair
// each tool with its peer, so a key changed in one place must be changed in the other. Trees,
// runtime and results live in function-level statics, made on first use. The index query stands
// apart: it has no peer and is timed by the library alone.
fs::path bench_dir() {
    const char* dir = std::getenv("QUORVEL_BENCH_DIR");
    // A variable that is set but empty counts as unset.
    return dir && *dir ? fs::path(dir) : fs::path("/tmp/quorvel-bench");
}

// Returns the raw status of std::system, so callers may only compare it with 0, which means
// success.
int run_shell(const std::string& command) { return std::system(command.c_str()); }

// The kernel sources of Debian's linux-source-6.1, unpacked once; empty when not installed.
fs::path kernel_tree() {
    // Looked up or unpacked once per process; later calls return the same path, including the
    // empty one that makes the benchmarks skip.
    static const fs::path tree = [] {
        const fs::path out = bench_dir() / "linux-source-6.1";
        // A Makefile at the top is taken as the sign that the sources are already unpacked.
        if (fs::exists(out / "Makefile")) return out;
        const fs::path tarball = "/usr/src/linux-source-6.1.tar.xz";
        if (!fs::exists(tarball)) return fs::path();
        // tar -C needs an existing folder to change into.
        fs::create_directories(bench_dir());
        if (run_shell("tar -xJf " + tarball.string() + " -C " + bench_dir().string()) != 0) return fs::path();
        return out;
    }();
    return tree;
}

// 200,000 files in nested folders from a fixed seed, a tenth of them gitignored, inside a git
// repository so that both sides read the same ignore rules.
fs::path generated_tree() {
    static const fs::path tree = [] {
        const fs::path out = bench_dir() / "generated-200k";
        // The marker is written after the last file, so a tree whose making was interrupted lacks
        // it and is deleted and built again.
        if (fs::exists(out / ".done")) return out;
        fs::remove_all(out);
        fs::create_directories(out);
        run_shell("git init -q " + out.string());
        std::ofstream(out / ".gitignore") << "*.gen\n";
        std::mt19937 random(20241217);
        const char* exts[] = {".c", ".h", ".rs", ".py", ".md", ".txt", ".js", ".ts", ".go"};
        const char* words[] = {"alpha", "beta", "gamma", "delta", "omega", "kernel", "buffer", "socket"};
        for (int i = 0; i < 200'000; ++i) {
            // Up to 40 times 50, that is 2,000 leaf folders, with about 100 files in each.
            const fs::path dir = out / ("d" + std::to_string(random() % 40)) / ("s" + std::to_string(random() % 50));
            if (i % 500 == 0 || !fs::exists(dir)) fs::create_directories(dir);
            const bool ignored = i % 10 == 0;
            // The running number makes each name unique, so no file overwrites another in the same
            // folder.
            const std::string name = "f" + std::to_string(i) + (ignored ? ".gen" : exts[random() % 9]);
            std::ofstream file(dir / name);
            for (int line = 0; line < 8; ++line)
                file << words[random() % 8] << ' ' << words[random() % 8] << ' ' << random() % 100000 << '\n';
            // One file gets the needle, and no other line can contain it because the words come
            // from the list above. 123,457 is not a multiple of 10, so the file is not ignored and
            // a search that honours .gitignore still finds it.
            if (i == 123'457) file << "needle_in_the_haystack\n";
        }
        std::ofstream(out / ".done") << "1\n";
        return out;
    }();
    return tree;
}

async::Runtime& bench_runtime() {
    // Statics in a function are initialised in order, so the environment is captured before the
    // runtime is made. The comma expression only serves to run the call once.
    static const bool captured = (capture_process_env(), true);
    (void)captured;
    static async::Runtime runtime;
    return runtime;
}

// Fastest wall time of each measured case, and the least processor time (all threads and
// children), for the ratio table: on a loaded machine the processor time still compares the work.
struct BestRun {
    double wall = 0;
    double cpu = 0;
};
std::map<std::string, BestRun>& best_runs() {
    static std::map<std::string, BestRun> best;
    return best;
}

// The children's share counts only processes that have been waited for. std::system and pclose
// both wait, so a peer's time is included by the second reading in measure.
double used_cpu_seconds() {
    double total = 0;
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        struct rusage usage {};
        ::getrusage(who, &usage);
        total += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
    return total;
}

// Runs the body once per pass and keeps the minimum of each time. The two minima are taken
// separately and may come from different passes.
template <typename F>
void measure(benchmark::State& state, const std::string& key, F&& body) {
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const double cpu_start = used_cpu_seconds();
        body();
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double cpu = used_cpu_seconds() - cpu_start;
        // emplace stores the first pass as it is and leaves an existing entry alone, so later
        // passes only lower it. Starting from BestRun's zeros would leave the minimum at zero.
        auto [it, inserted] = best_runs().emplace(key, BestRun{secs, cpu});
        if (!inserted) {
            it->second.wall = std::min(it->second.wall, secs);
            it->second.cpu = std::min(it->second.cpu, cpu);
        }
    }
}

// Reads until the pipe is empty, so the command is timed through its last byte of output. Counts
// newlines, so an unfinished last line is left out; returns 0 when the command cannot be started.
std::size_t count_lines_of(const std::string& command) {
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

// Sets time and entry limits to their highest values, because a walk cut short could not be
// compared with a peer that covers the whole tree.
world::WalkOptions raised_walk() {
    world::WalkOptions options;
    options.timeout_secs = world::kMaxWalkTimeoutSecs;
    options.max_entries = world::kMaxWalkEntries;
    return options;
}

// The generated tree is built by the first benchmark that asks for it, before its timed loop.
// tree_name must use the same numbering.
fs::path tree_of(int index) { return index == 0 ? kernel_tree() : generated_tree(); }
const char* tree_name(int index) { return index == 0 ? "kernel" : "generated"; }

struct GrepCase {
    const char* name;
    // Placed between single quotes in the ripgrep command, so a pattern must not contain one.
    const char* pattern;  // smart case decides: an uppercase letter makes it case-sensitive
};
const GrepCase kGrepCases[] = {
    {"rare literal", "needle_in_the_haystack"},
    {"regex", "sizeof\\s*\\(\\s*struct [a-z_]+\\)"},
    {"case-insensitive", "endianness"},
};

void BM_GrepTool(benchmark::State& state) {
    const fs::path tree = tree_of(static_cast<int>(state.range(0)));
    if (tree.empty()) return state.SkipWithError("linux-source-6.1 is not installed (scripts/bootstrap bench)");
    const GrepCase& c = kGrepCases[state.range(1)];
    auto tool = tools::with_walk_options(
        *tools::new_search_tool<tools::GrepTool>(config::ProductDirs{}, tools::new_unfenced_world()), raised_walk());
    // dump escapes the backslashes of the regex case for JSON; put in by hand they would have to
    // be doubled.
    const std::string args =
        nlohmann::json{{"pattern", c.pattern}, {"max_results", 10000}, {"context", 0}}.dump();
    std::size_t bytes = 0;
    measure(state, std::string("grep ") + tree_name(static_cast<int>(state.range(0))) + " " + c.name, [&] {
        // Each pass gets a new context and cancel token, so no state carries over from the pass
        // before.
        kernel::ToolContext context{tree, nullptr, async::CancelToken()};
        bytes = bench_runtime().block_on(tool->execute(args, context)).output.size();
    });
    state.counters["output_bytes"] = static_cast<double>(bytes);
    state.SetLabel(std::string(tree_name(static_cast<int>(state.range(0)))) + " " + c.name);
}

void BM_GrepRipgrep(benchmark::State& state) {
    const fs::path tree = tree_of(static_cast<int>(state.range(0)));
    if (tree.empty()) return state.SkipWithError("linux-source-6.1 is not installed (scripts/bootstrap bench)");
    const GrepCase& c = kGrepCases[state.range(1)];
    // --no-config keeps a user's ripgrep settings out, -S applies smart case, and -m caps the
    // matching lines per file. Changing into the tree first makes the paths relative. The status
    // goes unchecked because rg also exits with 1 when nothing matches.
    const std::string command = "cd '" + tree.string() + "' && rg --no-config -n -S -g '!*.log' -m 10000 -e '" +
                                c.pattern + "' >/dev/null 2>&1";
    measure(state, std::string("rg ") + tree_name(static_cast<int>(state.range(0))) + " " + c.name,
            [&] { run_shell(command); });
    state.SetLabel(std::string(tree_name(static_cast<int>(state.range(0)))) + " " + c.name);
}

void BM_GlobTool(benchmark::State& state) {
    const fs::path tree = tree_of(static_cast<int>(state.range(0)));
    if (tree.empty()) return state.SkipWithError("linux-source-6.1 is not installed (scripts/bootstrap bench)");
    world::WalkOptions options = raised_walk();
    // Ignored and hidden files are let in because find skips neither, and ripgrep is run with -uu
    // to the same effect. Otherwise the sides would walk different sets of files.
    options.respect_gitignore = false;
    options.include_hidden = true;
    auto tool = tools::with_walk_options(
        *tools::new_search_tool<tools::GlobTool>(config::ProductDirs{}, tools::new_unfenced_world()), options);
    std::string first_line;
    measure(state, std::string("glob ") + tree_name(static_cast<int>(state.range(0))), [&] {
        kernel::ToolContext context{tree, nullptr, async::CancelToken()};
        const auto out = bench_runtime().block_on(tool->execute(R"({"pattern":"**/*.c"})", context)).output;
        // Without a newline find returns npos, and substr then takes the whole output.
        first_line = out.substr(0, out.find('\n'));
    });
    state.SetLabel(first_line);
}

void BM_GlobFind(benchmark::State& state) {
    const fs::path tree = tree_of(static_cast<int>(state.range(0)));
    if (tree.empty()) return state.SkipWithError("linux-source-6.1 is not installed (scripts/bootstrap bench)");
    std::size_t files = 0;
    const std::string command = "find '" + tree.string() + "' -name '*.c'";
    measure(state, std::string("find ") + tree_name(static_cast<int>(state.range(0))),
            [&] { files = count_lines_of(command); });
    state.counters["files"] = static_cast<double>(files);
}

void BM_GlobRipgrepFiles(benchmark::State& state) {
    const fs::path tree = tree_of(static_cast<int>(state.range(0)));
    if (tree.empty()) return state.SkipWithError("linux-source-6.1 is not installed (scripts/bootstrap bench)");
    std::size_t files = 0;
    // -uu switches off the ignore rules and includes hidden files, to match the options in
    // BM_GlobTool.
    const std::string command = "cd '" + tree.string() + "' && rg --no-config --files -uu -g '**/*.c'";
    measure(state, std::string("rg --files ") + tree_name(static_cast<int>(state.range(0))),
            [&] { files = count_lines_of(command); });
    state.counters["files"] = static_cast<double>(files);
}

void BM_IndexQuery(benchmark::State& state) {
    std::vector<file_index::FileEntry> entries;
    // The generator is local with a fixed seed, so both arguments query the same entries.
    std::mt19937 random(7);
    for (std::size_t i = 0; i < file_index::kTotalCap; ++i) {
        const std::string dir = "dir" + std::to_string(random() % 200) + "/";
        entries.push_back({dir + "file_" + std::to_string(i) + (i % 3 ? ".rs" : ".md"), 2, false});
    }
    // Argument 0 asks about dir7/, which holds about 250 of 50,000 entries, one in 200. Argument 1
    // looks for a name across all folders: among 50,000 entries, file_4999 and file_49990 to
    // file_49999 contain it.
    const char* needle = state.range(0) == 0 ? "" : "file_4999";
    std::size_t found = 0;
    for (auto _ : state) found = file_index::file_index_query(entries, state.range(0) == 0 ? "dir7/" : "", needle).size();
    state.counters["results"] = static_cast<double>(found);
    state.SetLabel(state.range(0) == 0 ? "children of dir7/" : "needle file_4999 everywhere");
}

void print_ratios() {
    const auto& best = best_runs();
    auto ratio = [&](const std::string& ours, const std::string& theirs) {
        auto a = best.find(ours);
        auto b = best.find(theirs);
        // A pair is left out when either side did not run, as with a filter or a skipped tree, and
        // when the peer's time would make the division meaningless.
        if (a == best.end() || b == best.end() || b->second.wall <= 0) return;
        // Above 1 means the tool took longer than its peer: 0.6 s against 0.4 s prints 1.50. A
        // processor time of zero for the peer prints 0.
        std::printf("%-32s %7.3f s  vs %-28s %7.3f s  ratio %.2f   cpu %6.3f s vs %6.3f s  ratio %.2f\n",
                    ours.c_str(), a->second.wall, theirs.c_str(), b->second.wall, a->second.wall / b->second.wall,
                    a->second.cpu, b->second.cpu, b->second.cpu > 0 ? a->second.cpu / b->second.cpu : 0.0);
    };
    std::printf("\nFastest runs and ratios (ours / peer), wall time then processor time:\n");
    // These names must match what tree_name returns, or no key is found and the table stays empty.
    for (const char* tree : {"kernel", "generated"}) {
        for (const GrepCase& c : kGrepCases)
            ratio(std::string("grep ") + tree + " " + c.name, std::string("rg ") + tree + " " + c.name);
        ratio(std::string("glob ") + tree, std::string("find ") + tree);
        ratio(std::string("glob ") + tree, std::string("rg --files ") + tree);
    }
}

}  // namespace

// Each of our runs is followed by its peer's on the same tree, so that a load that comes and goes
// on a shared machine weighs on both sides of a ratio alike.
void register_benchmarks() {
    // The pass count is fixed at three, so both sides of a ratio get the same number of tries at
    // their best time.
    auto timed = [](benchmark::internal::Benchmark* b) { b->Unit(benchmark::kMillisecond)->Iterations(3); };
    for (int tree = 0; tree < 2; ++tree) {
        for (int c = 0; c < static_cast<int>(std::size(kGrepCases)); ++c) {
            timed(benchmark::RegisterBenchmark("BM_GrepTool", BM_GrepTool)->Args({tree, c}));
            timed(benchmark::RegisterBenchmark("BM_GrepRipgrep", BM_GrepRipgrep)->Args({tree, c}));
        }
        timed(benchmark::RegisterBenchmark("BM_GlobTool", BM_GlobTool)->Arg(tree));
        timed(benchmark::RegisterBenchmark("BM_GlobFind", BM_GlobFind)->Arg(tree));
        timed(benchmark::RegisterBenchmark("BM_GlobRipgrepFiles", BM_GlobRipgrepFiles)->Arg(tree));
    }
    // Takes microseconds and leaves the number of passes to the library, as a single query is
    // short and enters no ratio.
    benchmark::RegisterBenchmark("BM_IndexQuery", BM_IndexQuery)->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);
}

// Written out instead of using the library's macro because the benchmarks are registered by hand
// and the table must follow the last run. Registration has to come before the run call, which
// looks only at what is registered by then.
int main(int argc, char** argv) {
    register_benchmarks();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Reads only the map filled by measure, so it still works after the library has shut down.
    print_ratios();
    return 0;
}
