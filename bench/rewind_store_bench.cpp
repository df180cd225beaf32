// The rewind store's capture and restore of 2,000 changed files in a 20,000-file tree, against
// the same steps typed by hand with git (add -A and write-tree into a store index, the name-only
// diff, read-tree into a private index and checkout-index). Tree set-up stays outside the timing.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/env.hpp"
#include "capabilities/session/rewind_git_store.hpp"
#include "capabilities/session/rewind_ops.hpp"

namespace {

namespace fs = std::filesystem;
namespace s = quorvel::capabilities::session;

// Runs two benchmarks over one generated tree, both repeating the same round: overwrite a tenth of
// the files, capture the tree, list what differs from the first capture, restore those paths. A
// successful restore puts the tree back, so the next round and the other benchmark start from the
// same contents. The tree and both git stores are sibling directories, which keeps the stores out
// of the captures. The comma expression here runs the environment capture during static
// initialization.
[[maybe_unused]] const bool rewind_bench_env = (quorvel::capture_process_env(), true);

constexpr int kFiles = 20000;
constexpr int kChanged = 2000;

// The temporary stream truncates old content and closes at the end of the statement, so the text
// is written out before a later step reads the file.
void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// File 12345 goes to dir145, as 12345 % 200 = 145. The 200 must match the directories made in
// work_tree, because write_file creates none.
fs::path file_path(const fs::path& root, int i) {
    return root / ("dir" + std::to_string(i % 200)) / ("file" + std::to_string(i) + ".txt");
}

// A work tree of kFiles files, built once per process.
const fs::path& work_tree() {
    static const fs::path root = [] {
        const fs::path dir = fs::temp_directory_path() / ("quorvel-rewind-bench-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        for (int d = 0; d < 200; ++d) fs::create_directories(dir / "tree" / ("dir" + std::to_string(d)));
        for (int i = 0; i < kFiles; ++i) write_file(file_path(dir / "tree", i), "line of file " + std::to_string(i) + "\n");
        std::system(("git init -q '" + (dir / "tree").string() + "'").c_str());
        return dir;
    }();
    // Declared after root and so destroyed before it, which leaves the path readable in the
    // destructor.
    static const struct Remover {
        ~Remover() {
            std::error_code ignored;
            fs::remove_all(root, ignored);
        }
    } remover;
    return root;
}

// The stride is 20000 / 2000 = 10, so files 0, 10, ... 19990 change. The round number makes the
// text differ from the previous round's.
void change_files(const fs::path& tree, int round) {
    for (int i = 0; i < kChanged; ++i)
        write_file(file_path(tree, i * (kFiles / kChanged)), "changed in round " + std::to_string(round) + "\n");
}

void BM_RewindStoreCaptureAndRestore(benchmark::State& state) {
    const fs::path tree = work_tree() / "tree";
    auto store = s::RewindGitStore::open(work_tree() / "store", tree).value();
    // Stays in scope to the end, so the lock covers the first capture and all rounds.
    auto guard = store->lock().value();
    const std::string before = s::rewind::capture(*store).value();
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        change_files(tree, ++round);
        state.ResumeTiming();
        const std::string current = s::rewind::capture(*store).value();
        const auto paths = s::rewind::paths_to_restore(*store, before, current).value();
        if (!s::rewind::restore_paths(*store, before, paths)) state.SkipWithError("restore failed");
        benchmark::DoNotOptimize(paths.size());
    }
}
BENCHMARK(BM_RewindStoreCaptureAndRestore)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_GitByHandCaptureAndRestore(benchmark::State& state) {
    const fs::path tree = work_tree() / "tree";
    const fs::path git_dir = work_tree() / "by-hand";
    const std::string g = "git --git-dir='" + git_dir.string() + "' --work-tree='" + tree.string() + "' ";
    std::system(("git init -q --bare '" + git_dir.string() + "'").c_str());
    // The baseline tree id is kept in a file because each later round runs in a new shell.
    std::system((g + "add -A && " + g + "write-tree > '" + (work_tree() / "before").string() + "'").c_str());
    // The && chain makes the exit status cover each step. Restoring through a separate index
    // leaves the one used by add -A, with its cached file stats, untouched. --no-renames lists old
    // paths that a detected rename would hide, and the cd is there because checkout-index resolves
    // paths from the current directory.
    const std::string steps =
        "cd '" + tree.string() + "' && " + g + "add -A && cur=$(" + g + "write-tree) && before=$(cat '" +
        (work_tree() / "before").string() + "') && " + g + "diff --name-only -z --no-renames $before $cur > '" +
        (work_tree() / "paths").string() + "' && GIT_INDEX_FILE='" + (git_dir / "restore.index").string() + "' " + g +
        "read-tree $before && GIT_INDEX_FILE='" + (git_dir / "restore.index").string() + "' " + g +
        "checkout-index -f -z --stdin < '" + (work_tree() / "paths").string() + "'";
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        change_files(tree, ++round);
        state.ResumeTiming();
        if (std::system(steps.c_str()) != 0) state.SkipWithError("git steps failed");
    }
}
BENCHMARK(BM_GitByHandCaptureAndRestore)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
