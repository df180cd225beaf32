// Oversized tool outputs: saving a 4 MiB output as an artifact against `sha256sum` and `cp` over
// the same bytes, paging a 4 MiB artifact with fetch_output against `dd bs=65536`, and the heap
// allocations a result under the threshold costs (none: it is not copied).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

#include "capabilities/tools/artifact_store.hpp"
#include "capabilities/tools/fetch_output_tool.hpp"
#include "capabilities/tools/oversized_output.hpp"

namespace {

// Counts the operator new calls of the whole process; BM_UnderThresholdAllocations takes
// differences of it around the code it measures.
std::atomic<std::size_t> g_allocations{0};

}  // namespace

// The replaced operator new takes its memory from malloc, so free is the matching release.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null without having failed, so a zero size is raised to one before the
    // null check.
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace fs = std::filesystem;
namespace tools = quorvel::capabilities::tools;

constexpr std::size_t kFourMiB = 4 * 1024 * 1024;

// Owns a temporary directory and removes it with its contents on destruction.
struct Scratch {
    fs::path dir;
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "quorvel-artifact-bench-XXXXXX").string();
        dir = ::mkdtemp(pattern.data());
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// Returns exactly size bytes of numbered lines. The loop runs until the text is long enough, and
// the resize then cuts the surplus, so the last line may be incomplete.
std::string sample_output(std::size_t size) {
    std::string text;
    text.reserve(size);
    for (std::size_t i = 0; text.size() < size; ++i) text += "line " + std::to_string(i) + ": build step ok\n";
    text.resize(size);
    return text;
}

// The file is written on the first call and its path kept for the process. Later calls return that
// path whatever scratch they pass, so callers must use one directory that lives as long; here it
// is always scratch().
const fs::path& sample_file(const Scratch& scratch) {
    static const fs::path file = [&] {
        fs::path at = scratch.dir / "sample.txt";
        // The temporary stream closes at the end of this statement, so all bytes are handed to the
        // system before a command reads the file.
        std::ofstream(at, std::ios::binary) << sample_output(kFourMiB);
        return at;
    }();
    return file;
}

// Created on first use and destroyed at process exit, so the benchmarks share one directory and
// each uses its own name within it.
Scratch& scratch() {
    static Scratch s;
    return s;
}

// Each round saves a new output (its first bytes differ), so every round hashes and writes 4 MiB.
void BM_SaveOversizedOutput4MiB(benchmark::State& state) {
    const tools::artifacts::SessionArtifactStore store{scratch().dir / "artifacts"};
    const std::string base = sample_output(kFourMiB);
    std::size_t round = 0;
    for (auto _ : state) {
        // The 4 MiB copy and the stamp are made with the clock stopped. A new copy is needed
        // because the cut gets the string itself and the next round must start from the full text.
        state.PauseTiming();
        std::string text = base;
        const std::string stamp = std::to_string(round++);
        text.replace(0, stamp.size(), stamp);
        state.ResumeTiming();
        tools::output_artifact::cut_oversized_output(store, text, tools::output_artifact::kDefaultThresholdBytes);
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFourMiB));
    // Drops the artifacts of all rounds after the timed loop, so that 4 MiB per round does not
    // stay on disk until exit.
    fs::remove_all(store.dir);
}
BENCHMARK(BM_SaveOversizedOutput4MiB)->Unit(benchmark::kMillisecond);

void BM_Sha256sum4MiB(benchmark::State& state) {
    // sample_file() runs while the command is built, so the file is written before the loop and
    // outside the timing.
    const std::string command = "sha256sum '" + sample_file(scratch()).string() + "' > /dev/null";
    for (auto _ : state) benchmark::DoNotOptimize(std::system(command.c_str()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFourMiB));
}
BENCHMARK(BM_Sha256sum4MiB)->Unit(benchmark::kMillisecond);

void BM_CpWithSync4MiB(benchmark::State& state) {
    const fs::path copy = scratch().dir / "copy.txt";
    // cp alone may leave the data in the page cache; the sync makes the time include getting it to
    // disk. Each round overwrites the same copy.
    const std::string command =
        "cp '" + sample_file(scratch()).string() + "' '" + copy.string() + "' && sync '" + copy.string() + "'";
    for (auto _ : state) benchmark::DoNotOptimize(std::system(command.c_str()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFourMiB));
}
BENCHMARK(BM_CpWithSync4MiB)->Unit(benchmark::kMillisecond);

// Every page of a 4 MiB artifact, offset by offset, as the model would read it.
void BM_FetchOutputPages4MiB(benchmark::State& state) {
    const tools::artifacts::SessionArtifactStore store{scratch().dir / "paged"};
    // Saved once ahead of the loop, so only the paging is timed.
    auto id = tools::artifacts::store_output_artifact(store, sample_output(kFourMiB));
    if (!id) {
        state.SkipWithError("could not save the artifact");
        return;
    }
    for (auto _ : state) {
        // 4,194,304 / 65,536 gives 64 calls per iteration, the last at offset 4,128,768.
        for (std::size_t offset = 0; offset < kFourMiB; offset += 65536) {
            const std::string arguments =
                R"({"artifact_id":")" + *id + R"(","offset":)" + std::to_string(offset) + "}";
            auto page = tools::output_artifact::fetch_output_call(store, arguments);
            benchmark::DoNotOptimize(page.output.data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFourMiB));
}
BENCHMARK(BM_FetchOutputPages4MiB)->Unit(benchmark::kMillisecond);

void BM_Dd64KiBPages4MiB(benchmark::State& state) {
    // A block size of 65,536 gives the same 64 steps as the paging benchmark. The second redirect
    // drops the statistics dd prints to stderr.
    const std::string command = "dd if='" + sample_file(scratch()).string() + "' of=/dev/null bs=65536 2>/dev/null";
    for (auto _ : state) benchmark::DoNotOptimize(std::system(command.c_str()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFourMiB));
}
BENCHMARK(BM_Dd64KiBPages4MiB)->Unit(benchmark::kMillisecond);

// A 50,000-byte result passes the cut untouched: the counter is heap allocations per result.
void BM_UnderThresholdAllocations(benchmark::State& state) {
    const tools::artifacts::SessionArtifactStore store{scratch().dir / "unused"};
    std::string text = sample_output(50000);
    std::size_t allocations = 0;
    for (auto _ : state) {
        // Read inside the loop, right around the two calls, so allocations made elsewhere by this
        // thread stay out. Relaxed order is enough, since a thread sees its own increments.
        const std::size_t before = g_allocations.load(std::memory_order_relaxed);
        // The 50,000 bytes lie below the 51,200 that is passed as text.
        const std::uint64_t threshold = tools::output_artifact::output_threshold(std::string_view("51200"), 50000);
        tools::output_artifact::cut_oversized_output(store, text, threshold);
        allocations += g_allocations.load(std::memory_order_relaxed) - before;
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["allocations_per_result"] =
        benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_UnderThresholdAllocations);

}  // namespace
