// Starting a coding runtime to its handle in a temporary project, with the real parts assembly, a
// new session written to disk and a provider for the scripted model server; beside the parts
// assembly alone, the floor the start sequence builds on.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/async/runtime.hpp"
#include "base/env.hpp"
#include "coding/parts/build_runtime_parts.hpp"
#include "coding/runtime/start_fake_rows.hpp"
#include "coding/runtime/start_sequence.hpp"
#include "peers/scripted_model_server.hpp"
#include "plexus/service.hpp"

namespace {

using namespace quorvel;
using namespace quorvel::coding;
namespace fs = std::filesystem;

// A project of a few source files and an instruction file, and a user data folder beside it.
struct Project {
    Project() {
        // Clears what an earlier process with the same id may have left behind.
        fs::remove_all(root);
        fs::create_directories(work / "src");
        // The stream is a temporary that closes at the end of the statement, so each file is
        // complete before the next is opened.
        for (int i = 0; i < 20; ++i) std::ofstream(work / "src" / ("f" + std::to_string(i) + ".cpp")) << "int f();\n";
        std::ofstream(work / "QUORVEL.md") << "Build with make; run the tests before committing.\n";
    }
    ~Project() { fs::remove_all(root); }

    // The process id keeps benchmarks running side by side apart. Two Project objects alive in one
    // process would share the folder, and the first to go would delete it for both. root must stay
    // declared before work, which is built from it.
    fs::path root = fs::temp_directory_path() / ("runtime-start-bench-" + std::to_string(::getpid()));
    fs::path work = root / "project";
};

// The harness assembly is not part of this measure: a tree of one row that hands out the driver handle.
class EmptyAssembly final : public on_harness::CodingHarnessAssembly {
public:
    // Reports success with a null pointer; mount_host_rows below ignores the bindings, so nothing
    // here needs them.
    Result<std::shared_ptr<on_harness::HostBindings>> assemble_coding_harness(const parts::RuntimeParts&,
                                                                              const runtime::RuntimeConfig&,
                                                                              const runtime::StartOptions&) override {
        return std::shared_ptr<on_harness::HostBindings>();
    }
    Result<plexus::App> mount_host_rows(std::shared_ptr<on_harness::HostBindings>, const on_harness::HostInterface&,
                                        std::shared_ptr<capabilities::provider::Provider>) override {
        plexus::PluginRegistry registry;
        // The row has to be registered before the root context is made, because the registry is
        // moved into it together with the one entry that names the row.
        plexus::plugin::register_plugin(registry, std::make_shared<start_testing::StartUiHandleRow>());
        return plexus::context::new_root_context(std::move(registry), {{"ui", "fake-ui-handle", {}, false}});
    }
};

// A main task that ends at once, so each runtime lets go of its session.
class BenchSpine final : public runtime::RuntimeSpine {
public:
    // The overrides up to main_task do as little as their return types allow: nothing, zero, a
    // null tool or plain success. What remains in the measured time is therefore the start
    // sequence's own work.
    void rebuild_shared_services(runtime::RuntimeConfig&, runtime::SharedServices&) override {}
    void set_mode_switches(parts::RuntimeParts&, const runtime::RuntimeConfig&) override {}
    std::uint8_t mode_switch_state(const parts::RuntimeParts&) override { return 0; }
    kernel::ToolHandle schedule_wakeup_tool(async::Sender<runtime::WakeupRequest>,
                                            std::shared_ptr<std::atomic<bool>>) override {
        return nullptr;
    }
    // Hands the given provider back unwrapped, so delegation adds no layer.
    std::shared_ptr<capabilities::provider::Provider> delegated_providers(
        parts::RuntimeParts&, runtime::RuntimeConfig&,
        std::shared_ptr<capabilities::provider::Provider> provider) override {
        return provider;
    }
    Result<void> event_session(parts::RuntimeParts&, const runtime::RuntimeConfig&) override { return ok(); }
    void relist_resumed_session(const parts::RuntimeParts&) override {}
    // The record is taken by value, so what it owns is released when the finished coroutine's
    // frame is destroyed.
    async::Task<void> main_task(runtime::RuntimeRecord) override { co_return; }
};

runtime::RuntimeConfig bench_config(const Project& project, const test_peers::ScriptedModelServer& server) {
    runtime::RuntimeConfig config;
    config.settings.working_dir = project.work;
    // Beside the project and not inside it, so files written there do not become part of the
    // project; both lie under root and are removed together.
    config.settings.product_dirs.user_data_dir = project.root / "data";
    config::ResolvedModel model;
    model.protocol = "openai";
    model.model = "bench-model";
    // Points the model at the local scripted server, which must therefore outlive whatever is
    // started from this configuration.
    model.base_url = server.url("/v1");
    model.api_key = config::Secret("sk-bench");
    config.settings.model = model;
    return config;
}

// The benchmark's environment, read once, as a process's start does.
const EnvSnapshot& bench_env() {
    // The local static makes the capture run on the first call only; later calls return the same
    // snapshot.
    static const EnvSnapshot& env = capture_process_env();
    return env;
}

void BM_StartToHandle(benchmark::State& state) {
    Project project;
    test_peers::ScriptedModelServer server;
    const runtime::RuntimeConfig config = bench_config(project, server);
    // One factory serves all passes, so building it is not timed.
    auto factory = std::make_shared<const capabilities::coding::ProviderFactory>(
        "quorvel-bench/1", capabilities::coding::SignerFactory{}, config.settings.product_dirs, &bench_env());
    BenchSpine spine;
    auto assembly = std::make_shared<EmptyAssembly>();
    // Declared last and so destroyed first, while the assembly, spine, server and project that its
    // tasks may use still exist.
    async::Runtime rt;
    for (auto _ : state) {
        // Made anew on each pass because the start call takes the options by move.
        runtime::StartOptions options;
        options.provider = runtime::ProviderRequest{true};
        options.provider_factory = runtime::provider_builder(factory);
        options.parts_env = &bench_env();
        auto started = rt.block_on(runtime::start_coding_runtime(config, std::move(options), spine, assembly));
        if (!started) {
            state.SkipWithError(started.error().message().c_str());
            // SkipWithError does not leave a pass that is already running, so the break is needed,
            // and it also keeps the failed result from being read below.
            break;
        }
        // started goes out of scope at the end of the pass, so letting go of the runtime's handle
        // is part of the measured time.
        benchmark::DoNotOptimize(started->handle.status());
    }
}
BENCHMARK(BM_StartToHandle)->Unit(benchmark::kMillisecond)->UseRealTime();

// Uses the same project and configuration as BM_StartToHandle, so the difference between the two
// is roughly what the start sequence adds to the assembly.
void BM_PartsAssemblyAlone(benchmark::State& state) {
    Project project;
    test_peers::ScriptedModelServer server;
    const runtime::RuntimeConfig config = bench_config(project, server);
    const parts::PartsServices standins = parts::standin_services();
    async::Runtime rt;
    for (auto _ : state) {
        auto parts = rt.block_on(parts::build_runtime_parts(std::nullopt, parts::PartsRequest{}, {}, config, false,
                                                            bench_env(), standins));
        if (!parts) {
            state.SkipWithError(parts.error().to_string().c_str());
            break;
        }
        benchmark::DoNotOptimize(parts->tools.tool_names.size());
    }
}
BENCHMARK(BM_PartsAssemblyAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
