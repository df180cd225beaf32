// The configuration store on a 5,000-provider file: the everyday load (with and without the
// pricing check taking the lock), the pricing migration, one provider edited in place and saved, and the whole-file
// writer, beside python3's tomllib reading and writing the same file.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "base/env.hpp"
#include "config/load_config.hpp"
#include "config/provider_edit.hpp"
#include "config/writer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvel;

constexpr int kProviders = 5000;

// Builds the file text for providers p0 to p4999. `pricing_word` adds the word in a comment only,
// so the pricing check is set off although no provider has a pricing table to remove.
std::string providers_file(bool pricing_word) {
    std::string text = "# a large configuration\ndefault_provider = \"p0\"\n\n";
    if (pricing_word) text += "# pricing notes are kept elsewhere\n\n";
    for (int i = 0; i < kProviders; ++i) {
        const std::string n = std::to_string(i);
        // The `# provider` comment right under each table header is also the anchor where the
        // migration benchmark inserts its pricing line; the two must change together.
        text += "[providers.p" + n + "]\n# provider " + n + "\ntype = \"openai\"\nmodel = \"m" + n +
                "\"\nbase_url = \"https://example.invalid/v1\"\napi_key = \"sk-" + n + "\"\n\n";
    }
    return text;
}

fs::path bench_file(const std::string& name, const std::string& text) {
    // A function-local static, so the environment is captured once, on the first call, before any
    // configuration is loaded.
    static const bool captured = (capture_process_env(), true);
    (void)captured;
    fs::path dir = fs::temp_directory_path() / "quorvel-config-bench";
    fs::create_directories(dir);
    fs::path file = dir / name;
    // The stream is a temporary, closed at the end of this statement, so the text is written out
    // before the path is returned. An existing file of that name is replaced.
    std::ofstream(file, std::ios::binary) << text;
    return file;
}

// Runs a shell command and reads the number on its first output line. Gives nothing if the pipe
// cannot be opened, the command exits with an error or it prints nothing.
std::optional<double> seconds_printed_by(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    char buf[128] = {};
    const bool read = std::fgets(buf, sizeof buf, pipe) != nullptr;
    // `pclose` stands first in the condition so that it runs even when the read failed; the other
    // way round, a failed read would leave the pipe open and the child not waited for.
    if (::pclose(pipe) != 0 || !read) return std::nullopt;
    return std::strtod(buf, nullptr);
}

void BM_LoadWithoutLock(benchmark::State& state) {
    const fs::path file = bench_file("plain.toml", providers_file(false));
    for (auto _ : state) {
        auto config = config::Config::load(file);
        if (!config) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(config);
    }
    state.SetLabel("5,000 providers, no pricing check needed");
}
BENCHMARK(BM_LoadWithoutLock)->Unit(benchmark::kMillisecond);

void BM_LoadWithPricingCheck(benchmark::State& state) {
    // Apart from the added comment the text is the same as in the benchmark above, so the
    // difference in time is the cost of the check.
    const fs::path file = bench_file("pricing.toml", providers_file(true));
    for (auto _ : state) {
        auto config = config::Config::load(file);
        if (!config) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(config);
    }
    state.SetLabel("the word occurs: locked re-read and document parse");
}
BENCHMARK(BM_LoadWithPricingCheck)->Unit(benchmark::kMillisecond);

// The one-time migration of a file whose every provider still holds a `pricing` table.
void BM_PricingMigration(benchmark::State& state) {
    std::string text = providers_file(false);
    const std::string line = "pricing = { input = 1, output = 2 }\n";
    // Puts the pricing line between each table header and its comment, then steps past it. The
    // line is 36 characters: for a match at 100 it fills 101 to 136, and the search resumes at
    // 138. Resuming at 101 would match the newline at 136 again and never end.
    for (std::size_t at = 0; (at = text.find("\n# provider ", at)) != std::string::npos; at += line.size() + 2) {
        text.insert(at + 1, line);
    }
    const fs::path file = bench_file("migrate.toml", "");
    for (auto _ : state) {
        state.PauseTiming();
        // The migration changes the file, so the old text is put back before each iteration, with
        // the clock paused. Without this the second iteration would find nothing to drop and
        // report an error.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
        state.ResumeTiming();
        auto dropped = config::drop_legacy_pricing(config::ConfigFile(file));
        // Two things are checked: that the call succeeded, and that it reports having dropped
        // something.
        if (!dropped || !*dropped) state.SkipWithError("nothing migrated");
    }
    state.SetLabel("5,000 pricing tables removed in one rewrite");
}
BENCHMARK(BM_PricingMigration)->Unit(benchmark::kMillisecond);

void BM_EditOneProviderInPlace(benchmark::State& state) {
    const fs::path file = bench_file("edit.toml", providers_file(false));
    config::provider_edit::ProviderAccountUpdate update;
    update.preset = "openai";
    int n = 0;
    for (auto _ : state) {
        // A new key on each iteration makes every save a real change. The file is not restored in
        // between, since each edit replaces the value left by the last.
        update.api_key = "sk-new-" + std::to_string(n++);
        auto done = config::provider_edit::update_provider_account(config::ConfigFile(file), "p2500", update);
        if (!done) state.SkipWithError(done.error().detail.c_str());
    }
}
BENCHMARK(BM_EditOneProviderInPlace)->Unit(benchmark::kMillisecond);

void BM_WriteWholeFile(benchmark::State& state) {
    const fs::path source = bench_file("source.toml", providers_file(false));
    const config::Config config = *config::Config::load(source);
    // `bench_file` has already created this folder for the source, so the target can be written
    // beside it.
    const fs::path target = fs::temp_directory_path() / "quorvel-config-bench" / "written.toml";
    for (auto _ : state) {
        auto saved = config::write_config_document(target, config);
        if (!saved) state.SkipWithError("write failed");
    }
}
BENCHMARK(BM_WriteWholeFile)->Unit(benchmark::kMillisecond);

// python3's tomllib parses the same file (it has no writer, so that is its whole share).
void BM_PythonTomllibLoad(benchmark::State& state) {
    const fs::path file = bench_file("python.toml", providers_file(false));
    // The clock starts inside Python after the import and the file read, and the printed figure is
    // the mean of five parses. Interpreter start-up is therefore left out.
    const std::string cmd = "python3 -c 'import tomllib,time,sys; s=open(sys.argv[1]).read(); t=time.perf_counter(); "
                            "[tomllib.loads(s) for _ in range(5)]; print((time.perf_counter()-t)/5)' " +
                            file.string();
    for (auto _ : state) {
        auto secs = seconds_printed_by(cmd);
        if (!secs) {
            state.SkipWithError("python3 tomllib not available");
            // Without a figure there is no time to set for this iteration, so the loop ends.
            break;
        }
        state.SetIterationTime(*secs);
    }
}
// Manual time takes the seconds Python printed in place of the time spent in `popen`. Three
// iterations of five parses make 15 in all.
BENCHMARK(BM_PythonTomllibLoad)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
