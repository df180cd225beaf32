// Workspace changes over a tree with 10,000 changed files: the whole request (two git runs, both
// readers and the join) beside `git status --porcelain -z` and `git diff --numstat -z HEAD` run
// directly, and the join by a map of first occurrences beside a linear search per file.
// The tree is a copy of this checkout's sources topped up with generated files.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/env.hpp"
#include "coding/runtime/workspace_changes.hpp"
#include "platform/git_runner.hpp"

namespace {

namespace fs = std::filesystem;
namespace rt = quorvel::coding::runtime;

constexpr std::size_t kChangedFiles = 10'000;

// git's environment is built from the snapshot taken at start.
[[maybe_unused]] const bool workspace_bench_env_captured = (quorvel::capture_process_env(), true);

struct ChangedTree {
    fs::path root;
    std::string status;
    std::string numstat;

    ChangedTree() {
        root = fs::temp_directory_path() / ("quorvel-wsbench-" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root);
        std::vector<fs::path> files;
        const fs::path sources = fs::path(QUORVEL_SOURCE_DIR) / "src";
        for (const auto& entry : fs::recursive_directory_iterator(sources)) {
            if (files.size() == kChangedFiles) break;
            if (!entry.is_regular_file()) continue;
            const fs::path to = root / fs::relative(entry.path(), sources);
            fs::create_directories(to.parent_path());
            fs::copy_file(entry.path(), to);
            files.push_back(to);
        }
        for (std::size_t i = 0; files.size() < kChangedFiles; ++i) {
            const fs::path to = root / "generated" / ("d" + std::to_string(i / 100)) / ("f" + std::to_string(i) + ".c");
            fs::create_directories(to.parent_path());
            std::ofstream out(to);
            for (int line = 0; line < 20; ++line) out << "int value_" << i << "_" << line << " = " << line << ";\n";
            files.push_back(to);
        }
        shell("git init -q -b main && git config user.email b@example.com && git config user.name Bench && "
              "git add -A && git commit -q -m base");
        for (std::size_t i = 0; i < files.size(); ++i) {
            std::ofstream(files[i], std::ios::app) << "// changed " << i << "\n";
            if (i % 10 == 0) std::ofstream(files[i], std::ios::app) << "// and once more\n";
        }
        status = quorvel::platform::run_git({root, {"status", "--porcelain", "-z"}, {}}).value().out;
        numstat = quorvel::platform::run_git({root, {"diff", "--numstat", "-z"}, {"HEAD"}}).value().out;
    }
    ~ChangedTree() { fs::remove_all(root); }

    void shell(const std::string& script) const {
        const std::string command = "cd '" + root.string() + "' && { " + script + " ; } >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) std::abort();
    }
};

ChangedTree& tree() {
    static ChangedTree instance;
    return instance;
}

void run_request(benchmark::State& state) {
    std::size_t files = 0;
    for (auto _ : state) {
        rt::WorkspaceChangesAnswer answer = rt::git_workspace_changes(tree().root);
        files = answer.files.size();
        benchmark::DoNotOptimize(answer);
    }
    state.counters["files"] = static_cast<double>(files);
}

// First: the index still holds the stat data of before the edits. Our git runs never rewrite the
// index (optional locks off), so git re-reads every changed file on each run until some other git
// refreshes it.
void BM_WorkspaceChangesRequestStaleIndex(benchmark::State& state) { run_request(state); }
BENCHMARK(BM_WorkspaceChangesRequestStaleIndex)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_GitStatusAndNumstatDirect(benchmark::State& state) {
    for (auto _ : state) {
        tree().shell("git status --porcelain -z > /dev/null && git diff --numstat -z HEAD > /dev/null");
    }
}
BENCHMARK(BM_GitStatusAndNumstatDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

// After the user's own `git status` has refreshed the index.
void BM_WorkspaceChangesRequest(benchmark::State& state) { run_request(state); }
BENCHMARK(BM_WorkspaceChangesRequest)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_JoinByMap(benchmark::State& state) {
    const auto status = rt::parse_porcelain_status(tree().status);
    const auto numstat = rt::parse_numstat(tree().numstat);
    for (auto _ : state) benchmark::DoNotOptimize(rt::join_status_with_numstat(status, numstat));
    state.counters["files"] = static_cast<double>(status.size());
}
BENCHMARK(BM_JoinByMap)->Unit(benchmark::kMillisecond);

// The join a linear search per status record gives, for comparison only.
void BM_JoinByLinearSearch(benchmark::State& state) {
    const auto status = rt::parse_porcelain_status(tree().status);
    const auto numstat = rt::parse_numstat(tree().numstat);
    for (auto _ : state) {
        std::vector<rt::FileChangeSummary> files;
        files.reserve(status.size());
        for (const auto& record : status) {
            rt::FileChangeSummary file{record.path, 0, 0, false};
            for (const auto& entry : numstat) {
                if (entry.path == record.path) {
                    file = entry;
                    break;
                }
            }
            files.push_back(std::move(file));
        }
        benchmark::DoNotOptimize(files);
    }
}
BENCHMARK(BM_JoinByLinearSearch)->Unit(benchmark::kMillisecond);

void BM_ParseBothOutputs(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(rt::parse_porcelain_status(tree().status));
        benchmark::DoNotOptimize(rt::parse_numstat(tree().numstat));
    }
}
BENCHMARK(BM_ParseBothOutputs)->Unit(benchmark::kMillisecond);

}  // namespace
