// Moving a mounted coding tree onto a new model: the in-place retune (only changed rows mounted
// again) against assembling and mounting the whole tree. Rows are inert, so the figures measure
// assembly, planning and mounting, not what real rows do when they start.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

#include "base/async/runtime.hpp"
#include "base/env.hpp"
#include "coding/host_rows/provider_table.hpp"
#include "coding/on_harness/build_coding_app.hpp"
#include "coding/on_harness/coding_assembly.hpp"
#include "coding/on_harness/harness_retune.hpp"
#include "coding/runtime/runtime_limits.hpp"
#include "coding/runtime/start_options.hpp"
#include "plexus/registry.hpp"

namespace {

using namespace quorvel;
using namespace quorvel::coding;

class BenchModel final : public capabilities::provider::Provider {
public:
    explicit BenchModel(std::string name) : name_(std::move(name)) {}
    std::string_view model() const override { return name_; }
    std::uint32_t context_window() const override { return 0; }
    bool supports_vision() const override { return false; }
    std::vector<std::string> reasoning_effort_levels() const override { return {}; }
    void set_session_id(std::string_view) override {}
    async::Task<std::variant<capabilities::provider::EventStreamPtr, capabilities::provider::ProviderError>> request(
        const std::vector<kernel::Message>&, const std::vector<kernel::ToolDef>&,
        const capabilities::provider::RequestOptions&) override {
        co_return capabilities::provider::ProviderError{};
    }

private:
    std::string name_;
};

class BenchInertRow final : public plexus::Plugin {
public:
    explicit BenchInertRow(std::string name) : name_(std::move(name)) {}
    std::string_view id() const override { return name_; }
    std::string_view description() const override { return "inert"; }
    // Reports success without touching the context or the configuration, so mounting a row costs
    // just what the framework itself does.
    plexus::Async<Result<void>> mount(plexus::Context, const plexus::RowConfig&) override { co_return ok(); }

private:
    std::string name_;
};

// The destructor's body deletes the scratch directories first. The members go after it in reverse
// order, so the runtime ends before the assembly and the configuration it worked with.
struct BenchTree {
    BenchTree() {
        // start keeps a bare pointer to this snapshot, so it is static and outlives each
        // BenchTree.
        static const EnvSnapshot& env = capture_process_env();
        start.parts_env = &env;
        root = std::filesystem::temp_directory_path() / "quorvel-retune-bench";
        config.settings.working_dir = root / "wd";
        config.settings.product_dirs.user_data_dir = root / "home";
        std::filesystem::create_directories(config.settings.working_dir);
        on_harness::CodingAssembly bare(on_harness::HarnessOptions{}, nullptr, nullptr);
        plexus::App names;
        (void)on_harness::build_coding_app(bare, parts, config, start, names);
        std::vector<std::string> plugins;
        for (const auto& entry : names.entries) plugins.push_back(entry.plugin);
        // Captures the names by value, because the assembly keeps this callback after the
        // constructor's locals are gone. The lookup before registering leaves existing plugins
        // alone and lets a name that occurs in several entries be registered once.
        auto inert = [plugins](plexus::PluginRegistry& registry, const on_harness::HostBindings&, auto, bool) {
            for (const auto& name : plugins)
                if (!plexus::plugin::find(registry, name))
                    plexus::plugin::register_plugin(registry, std::make_shared<BenchInertRow>(name));
        };
        assembly = std::make_unique<on_harness::CodingAssembly>(on_harness::HarnessOptions{}, inert, nullptr);
    }
    ~BenchTree() { std::filesystem::remove_all(root); }

    // Assembled and every enabled row mounted.
    on_harness::LiveHarness compose(const std::string& model) {
        auto bindings = assembly->assemble_coding_harness(parts, config, start);
        auto resolved =
            assembly->mount_host_rows(*bindings, on_harness::no_host_interface(), std::make_shared<BenchModel>(model));
        // The live harness takes over the resolved app but shares the provider table with the
        // bindings it was assembled from.
        on_harness::LiveHarness live{std::make_shared<plexus::App>(std::move(*resolved)), (*bindings)->provider_table};
        (void)runtime.block_on(plexus::mount_rows(*live.app, plexus::enabled_entries(*live.app)));
        return live;
    }

    std::filesystem::path root;
    runtime::RuntimeConfig config;
    runtime::StartOptions start;
    parts::RuntimeParts parts;
    std::unique_ptr<on_harness::CodingAssembly> assembly;
    async::Runtime runtime;
};

void BM_FullComposition(benchmark::State& state) {
    BenchTree tree;
    std::size_t rows = 0;
    for (auto _ : state) {
        auto live = tree.compose("m");
        // Counts the rows of the last tree composed. Each tree is also torn down inside the loop,
        // so its destruction is part of the time.
        rows = live.app->mounted.size();
    }
    state.counters["rows_mounted"] = static_cast<double>(rows);
}
BENCHMARK(BM_FullComposition)->Unit(benchmark::kMicrosecond);

void BM_InPlaceRetune(benchmark::State& state) {
    BenchTree tree;
    auto live = tree.compose("m0");
    std::size_t rows = 0;
    int n = 0;
    for (auto _ : state) {
        // The live tree starts on "m0" and ++n % 2 yields 1, 0, 1 and so on, so each retune asks
        // for a different model than the one before. With a constant name there would be no change
        // of model to plan for.
        auto plan = tree.runtime.block_on(on_harness::retune_live_harness(
            *tree.assembly, live, tree.parts, tree.config, tree.start,
            std::make_shared<BenchModel>("m" + std::to_string(++n % 2))));
        // Takes the number of rows the plan mounts again, not the size of the tree; a failed
        // retune leaves the previous count.
        if (plan) rows = plan->mount.size();
    }
    state.counters["rows_mounted"] = static_cast<double>(rows);
}
BENCHMARK(BM_InPlaceRetune)->Unit(benchmark::kMicrosecond);

}  // namespace
