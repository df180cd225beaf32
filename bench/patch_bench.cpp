// Importing and applying a 256-file patch near the image limit, beside `git apply --check` and
// `patch --dry-run` on the same patch. Peak resident memory is reported per run as a counter.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/async/runtime.hpp"
#include "capabilities/shell/sensitive_paths.hpp"
#include "capabilities/tools/apply_patch_tool.hpp"
#include "capabilities/tools/artifact_store.hpp"
#include "capabilities/tools/builtin.hpp"
#include "capabilities/tools/import_patch_tool.hpp"
#include "config/product_dirs.hpp"

namespace {

namespace fs = std::filesystem;
namespace tl = quorvel::capabilities::tools;

// 256 files × 390 lines × 80 bytes is 7,987,200 bytes, about 7.6 MiB for each version of the tree.
constexpr int kFiles = 256;
constexpr int kLinesPerFile = 390;
constexpr int kLineWidth = 79;  // with its newline: 80 bytes

// Truncates an existing file, which lets the fixture write the changed version over the base one.
void write_file(const fs::path& at, const std::string& bytes) {
    fs::create_directories(at.parent_path());
    std::ofstream(at, std::ios::binary | std::ios::trunc) << bytes;
}

// Both versions of a file have the same length and differ only in the last letter of the changed
// lines.
std::string file_text(int file, bool changed) {
    std::string text;
    for (int line = 0; line < kLinesPerFile; ++line) {
        std::string row = "f" + std::to_string(file) + " l" + std::to_string(line) + " ";
        // Half three-digit, half two-digit bytes: the record lands just under its 64 MiB limit.
        row.resize(kLineWidth / 2, 'x');
        // The first resize fills up to byte 39 with 'x' (120), this one up to 79 with 'a' (97).
        // The longest prefix, "f255 l389 ", has 10 bytes, so neither resize cuts it.
        row.resize(kLineWidth, 'a');
        if (changed && line % 40 == 0) row[kLineWidth - 1] = 'b';
        text += row + "\n";
    }
    return text;
}

double peak_rss_mib() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    // Linux reports ru_maxrss in KiB, hence the division. It is a high-water mark that never
    // falls, so a later benchmark also shows the peak of earlier ones; child processes such as git
    // are not included.
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// A repository of 256 files and a `git diff` changing every fortieth line of each.
struct Fixture {
    fs::path dir;
    fs::path repo;
    fs::path patch;
    quorvel::async::Runtime runtime;
    std::shared_ptr<tl::ImportPatchTool> import_tool;
    std::shared_ptr<tl::ApplyPatchTool> apply_tool;
    std::shared_ptr<const tl::artifacts::ArtifactStoreProvider> store;
    std::string artifact_arguments;

    Fixture() {
        std::string pattern = (fs::temp_directory_path() / "quorvel-patch-bench-XXXXXX").string();
        dir = fs::path(::mkdtemp(pattern.data()));
        repo = dir / "repo";
        patch = dir / "change.patch";
        for (int i = 0; i < kFiles; ++i) write_file(repo / ("src/f" + std::to_string(i) + ".txt"), file_text(i, false));
        // The identity is given on the command line, so the commit works on a machine with no git
        // user configured.
        run("cd '" + repo.string() + "' && git init -q && git add -A && git -c user.name=b -c user.email=b@b commit -qm base");
        for (int i = 0; i < kFiles; ++i) write_file(repo / ("src/f" + std::to_string(i) + ".txt"), file_text(i, true));
        // The diff is taken while the changed files are in place; the checkout then restores the
        // base they were committed as, which the patch needs in order to apply. The patch file
        // lies outside the repository.
        run("cd '" + repo.string() + "' && git diff > '" + patch.string() + "' && git checkout -q -- .");
        // Both tools get this one store, so the apply tool can find the record that the import
        // tool saved.
        store = tl::artifacts::ArtifactStoreProvider::fixed(tl::artifacts::SessionArtifactStore{dir / "artifacts"});
        const quorvel::capabilities::shell::sensitive_path::SensitivePaths sensitive(quorvel::config::ProductDirs{});
        import_tool = std::make_shared<tl::ImportPatchTool>(sensitive, tl::new_unfenced_world(), store);
        apply_tool = std::make_shared<tl::ApplyPatchTool>(sensitive, tl::new_unfenced_world(), store);
    }
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // Ends the process on a non-zero exit status, so a failed setup or command does not yield a
    // time.
    static void run(const std::string& command) {
        if (std::system(command.c_str()) != 0) std::abort();
    }
    quorvel::kernel::ToolResult call(quorvel::kernel::AgentTool& tool, const std::string& arguments) {
        quorvel::kernel::ToolContext context{repo, nullptr, quorvel::async::CancelToken()};
        return runtime.block_on(tool.execute(arguments, context));
    }
    // Imports once and keeps the apply arguments (id and manifest) of the stored record.
    const std::string& imported() {
        // The empty string marks that no import has run yet; later calls return the kept
        // arguments.
        if (artifact_arguments.empty()) {
            auto result = call(*import_tool, R"({"file_path":")" + patch.string() + R"("})");
            if (result.is_error) std::abort();
            const std::string& out = result.output;
            // The searched key, with its quotes and colon, is 15 characters long, so this is the
            // position of the id's first character.
            const auto id_at = out.find("\"artifact_id\":\"") + 15;
            const auto paths_at = out.find("\"file_paths\":");
            const auto paths_end = out.find(']', paths_at) + 1;
            // Joins the 64-character id and the list up to its closing bracket, but leaves the
            // object open: callers append either a closing brace or the dry_run field and then the
            // brace.
            artifact_arguments = R"({"artifact_id":")" + out.substr(id_at, 64) + "\"," + out.substr(paths_at, paths_end - paths_at);
        }
        return artifact_arguments;
    }
    // Looks for files directly inside a directory named inputs. The size is assigned, not added,
    // so the result is that of the last such file visited, or 0 if there is none.
    std::uintmax_t record_bytes() {
        std::uintmax_t total = 0;
        for (const auto& entry : fs::recursive_directory_iterator(dir / "artifacts"))
            if (entry.is_regular_file() && entry.path().parent_path().filename() == "inputs") total = entry.file_size();
        return total;
    }
};

// Built on the first call, which the benchmarks make ahead of their loops, so the setup is not
// timed. They share one repository, so each has to leave it at the base commit.
Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_ImportPatch(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        auto result = f.call(*f.import_tool, R"({"file_path":")" + f.patch.string() + R"("})");
        if (result.is_error) state.SkipWithError(result.output.c_str());
    }
    state.counters["patch_MiB"] = static_cast<double>(fs::file_size(f.patch)) / (1 << 20);
    state.counters["record_MiB"] = static_cast<double>(f.record_bytes()) / (1 << 20);
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}

void BM_ApplyPatchDryRun(benchmark::State& state) {
    Fixture& f = fixture();
    std::string arguments = f.imported();
    // Appends to a copy, so the kept arguments stay open-ended for BM_ApplyPatchWrite.
    arguments += R"(,"dry_run":true})";
    for (auto _ : state) {
        auto result = f.call(*f.apply_tool, arguments);
        if (result.is_error) state.SkipWithError(result.output.c_str());
    }
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}

void BM_ApplyPatchWrite(benchmark::State& state) {
    Fixture& f = fixture();
    const std::string arguments = f.imported() + "}";
    for (auto _ : state) {
        auto result = f.call(*f.apply_tool, arguments);
        // Success takes more than the absence of an error: the output must also contain "applied".
        if (result.is_error || result.output.find("\"applied\"") == std::string::npos)
            state.SkipWithError(result.output.c_str());
        // The patch fits only the base files, so they are restored before the next round, with the
        // clock stopped.
        state.PauseTiming();
        Fixture::run("cd '" + f.repo.string() + "' && git checkout -q -- .");
        state.ResumeTiming();
    }
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}

void BM_GitApplyCheck(benchmark::State& state) {
    Fixture& f = fixture();
    // --check tests the patch without writing, so no restore is needed between rounds.
    for (auto _ : state) Fixture::run("cd '" + f.repo.string() + "' && git apply --check '" + f.patch.string() + "'");
}

void BM_PatchDryRun(benchmark::State& state) {
    Fixture& f = fixture();
    // -p1 strips the a/ and b/ prefixes that git puts before the paths, and --dry-run leaves the
    // files alone.
    for (auto _ : state)
        Fixture::run("cd '" + f.repo.string() + "' && patch -s -p1 --dry-run < '" + f.patch.string() + "' > /dev/null");
}

// The import is registered first, so its peak memory is read before the apply benchmarks can raise
// it. Five fixed iterations keep these heavy runs short.
BENCHMARK(BM_ImportPatch)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ApplyPatchDryRun)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ApplyPatchWrite)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_GitApplyCheck)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PatchDryRun)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
