// Memory: the MEMORY block over three scope files (1 MiB with their pinned entries at the top, and
// 64 KiB), and one remember into a 1 MiB file, each beside `cat` of the same bytes as the floor.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "capabilities/memory/prompt.hpp"
#include "capabilities/tools/memory_tool.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvel::capabilities;

// Owns a temporary directory with three memory files of identical content, one under home and two
// under repo/.quorvel. The directory goes away with the object.
struct MemoryTree {
    fs::path root;
    explicit MemoryTree(std::size_t bytes) {
        // mkdtemp writes the unique name over the six X characters in place, so the pattern has to
        // be a modifiable string.
        std::string pattern = (fs::temp_directory_path() / "quorvel-memory-bench-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
        for (const char* rel : {"home/memory.md", "repo/.quorvel/memory.md", "repo/.quorvel/local/memory.md"}) {
            std::string text;
            // The 20 pinned entries have ids p-0 to p-19, the same ids in each of the three files.
            for (int i = 0; i < 20; ++i)
                text += "- pinned fact " + std::to_string(i) + " <!-- quorvel-memory:v1 {\"id\":\"p-" + std::to_string(i) +
                        "\",\"status\":\"active\",\"pinned\":true} -->\n";
            // An ordinary line is about 60 bytes, so stopping at 120 bytes short keeps the file
            // just under the requested size. bytes must exceed 120, because the subtraction is
            // unsigned and would wrap.
            for (int i = 0; text.size() < bytes - 120; ++i)
                text += "- ordinary fact number " + std::to_string(i) + " about the project and its habits\n";
            // An ofstream does not create missing directories, so the parent has to exist first.
            fs::create_directories((root / rel).parent_path());
            std::ofstream(root / rel, std::ios::binary) << text;
        }
    }
    ~MemoryTree() {
        // With an error code, a failed removal does not throw out of the destructor.
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    std::string cat_command() const {
        return "cat '" + (root / "home/memory.md").string() + "' '" + (root / "repo/.quorvel/memory.md").string() +
               "' '" + (root / "repo/.quorvel/local/memory.md").string() + "' > /dev/null";
    }
    // Passes the same three files that cat_command() reads. The path knowledge/INDEX.md is passed
    // too, though the tree never creates that file.
    memory::MemoryBlock render() const {
        const fs::path dot = root / "repo/.quorvel";
        return memory::memory_render_prompt(memory::global_memory_file(root / "home/memory.md"),
                                            memory::memory_file(dot), memory::local_memory_file(dot), "repo",
                                            dot / "knowledge/INDEX.md");
    }
};

void BM_RenderPrompt(benchmark::State& state) {
    const MemoryTree tree(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(tree.render());
    // Uses the requested size for each of the three files; the real ones are up to 120 bytes
    // smaller.
    state.SetBytesProcessed(state.iterations() * 3 * state.range(0));
}
BENCHMARK(BM_RenderPrompt)->Arg(1 << 20)->Arg(64 << 10)->Unit(benchmark::kMicrosecond);

void BM_CatFloor(benchmark::State& state) {
    const MemoryTree tree(static_cast<std::size_t>(state.range(0)));
    const std::string command = tree.cat_command();
    // Starting the shell and cat is part of the floor, which weighs more at 64 KiB than at 1 MiB.
    for (auto _ : state) benchmark::DoNotOptimize(std::system(command.c_str()));
    state.SetBytesProcessed(state.iterations() * 3 * state.range(0));
}
BENCHMARK(BM_CatFloor)->Arg(1 << 20)->Arg(64 << 10)->Unit(benchmark::kMicrosecond);

void BM_RememberInto1MiB(benchmark::State& state) {
    // 900 << 10 is 921,600 bytes, which leaves 126,976 below 1 MiB, about 423 for each of the 300
    // facts added.
    const MemoryTree tree(900 << 10);
    const memory::MemoryStorePaths paths{quorvel::config::ProductDirs{tree.root / "home"}, tree.root / "home/memory.md"};
    int n = 0;
    for (auto _ : state) {
        // The counter makes each fact different ("bench fact 0", "bench fact 1"), so no call
        // repeats an earlier one.
        const std::string args = R"({"action":"remember","content":"bench fact )" + std::to_string(n++) + "\"}";
        auto result = tools::run_memory_call(paths, args, tree.root / "repo", std::chrono::system_clock::now());
        if (result.is_error) state.SkipWithError(result.output.c_str());
    }
}
// The calls add to one file, so a fixed count bounds its growth and keeps runs comparable.
BENCHMARK(BM_RememberInto1MiB)->Iterations(300)->Unit(benchmark::kMicrosecond);

void BM_CatOf1MiB(benchmark::State& state) {
    const MemoryTree tree(1 << 20);
    const std::string command = "cat '" + (tree.root / "repo/.quorvel/memory.md").string() + "' > /dev/null";
    for (auto _ : state) benchmark::DoNotOptimize(std::system(command.c_str()));
}
BENCHMARK(BM_CatOf1MiB)->Unit(benchmark::kMicrosecond);

}  // namespace
