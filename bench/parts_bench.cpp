// The runtime parts assembly over a temporary project with instruction files, ephemeral and with a
// new session (written now or deferred), against the instruction discovery alone.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/async/runtime.hpp"
#include "capabilities/session/context_block.hpp"
#include "coding/parts/build_runtime_parts.hpp"
#include "coding/parts/prompt_sources.hpp"

namespace {

using namespace quorvel;
namespace fs = std::filesystem;

// Initialized before main, so the environment is captured before a benchmark runs. The comma
// expression drops the call's result and yields true; the variable exists just to trigger the
// call.
[[maybe_unused]] const bool parts_bench_env_captured = (capture_process_env(), true);

// Owns a temporary tree with a home and a work directory, one instruction file in each, and a
// config that points at both. Removed with the object.
struct PartsBenchProject {
    fs::path root;
    coding::runtime::RuntimeConfig config;

    PartsBenchProject() {
        std::string pattern = (fs::temp_directory_path() / "quorvel-parts-bench-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
        // Creates work along with src, which the AGENTS.md stream below depends on.
        fs::create_directories(root / "work" / "src");
        fs::create_directories(root / "home");
        std::ofstream(root / "home" / "QUORVEL.md") << "Answer briefly.\n";
        std::ofstream agents(root / "work" / "AGENTS.md");
        // 200 rules make about 8 KB of instructions. The stream closes when the constructor ends,
        // so the file is complete before the project is used.
        for (int i = 0; i < 200; ++i) agents << "- project rule " << i << ": keep the tests green\n";
        // Both directories lie inside the temporary tree, so files put under them are deleted with
        // it.
        config.settings.working_dir = root / "work";
        config.settings.product_dirs.user_data_dir = root / "home";
    }
    ~PartsBenchProject() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

// Times the whole assembly for one session choice. The project, runtime and services are set up
// once and shared by the iterations.
void run_assembly(benchmark::State& state, coding::parts::SessionChoice choice, bool defer) {
    PartsBenchProject project;
    // Declared after the project and therefore destroyed before it, so the runtime is gone when
    // the directory is removed.
    async::Runtime rt(async::RuntimeOptions{2});
    const coding::parts::PartsServices services = coding::parts::standin_services();
    // An empty snapshot, so variables of the calling shell do not reach the assembly through env.
    const EnvSnapshot env = EnvSnapshot::from_map({});
    for (auto _ : state) {
        // The call takes the request by move, so each iteration builds its own; choice is copied
        // into it and stays usable.
        coding::parts::PartsRequest request;
        request.session_choice = choice;
        auto parts = rt.block_on(coding::parts::build_runtime_parts(std::nullopt, std::move(request), {}, project.config,
                                                                     defer, env, services));
        if (!parts) state.SkipWithError(parts.error().to_string().c_str());
        benchmark::DoNotOptimize(parts);
    }
}

void BM_PartsEphemeral(benchmark::State& state) {
    run_assembly(state, coding::parts::SessionChoice{coding::parts::SessionChoice::Ephemeral{}}, false);
}
BENCHMARK(BM_PartsEphemeral)->Unit(benchmark::kMicrosecond);

void BM_PartsNewSessionWritten(benchmark::State& state) {
    run_assembly(state, coding::parts::SessionChoice{}, false);
}
BENCHMARK(BM_PartsNewSessionWritten)->Unit(benchmark::kMicrosecond);

void BM_PartsNewSessionDeferred(benchmark::State& state) {
    // Differs from BM_PartsNewSessionWritten in the defer flag alone, so the gap between them is
    // what deferring saves.
    run_assembly(state, coding::parts::SessionChoice{}, true);
}
BENCHMARK(BM_PartsNewSessionDeferred)->Unit(benchmark::kMicrosecond);

// The instruction discovery the assembly does once, on its own.
void BM_InstructionDiscoveryAlone(benchmark::State& state) {
    PartsBenchProject project;
    for (auto _ : state) {
        // Source and cache wrapper are made anew each time, so an iteration cannot reuse what the
        // wrapper before it held.
        auto context = capabilities::session::context::with_cached_instructions(coding::parts::session_context_source(
            project.config.settings.working_dir, project.config.settings.product_dirs.user_data_dir,
            EnvSnapshot::from_map({})));
        benchmark::DoNotOptimize(context);
    }
}
BENCHMARK(BM_InstructionDiscoveryAlone)->Unit(benchmark::kMicrosecond);

}  // namespace
