// The coding row catalogue registered into a fresh registry, and the host layer built, with
// every host binding present: both run at every coding start.
#include <benchmark/benchmark.h>

#include <memory>

#include "coding/on_harness/host_layer.hpp"
#include "coding/on_harness/row_catalogue.hpp"
#include "kernel/hook.hpp"
#include "kernel/tool_middleware.hpp"
#include "plexus/registry.hpp"

namespace {

using namespace quorvel::coding;

// Builds one full set of host bindings and hands it to two benchmarks: one registers the coding
// rows into a plugin registry, the other builds the host layer. Both make the bindings before
// their timed loop, so filling them in is not part of the result.
on_harness::HostRowBindings every_binding() {
    on_harness::HostRowBindings b;
    // A reference into b, so the flags set through it travel with the returned value.
    on_harness::HostPresence& p = b.present;
    p.plan_mode = p.hooks_engine = p.project_instructions = p.host_tools = p.skills = true;
    p.tool_registry = p.capability_commands = p.mcp = p.mcp_telemetry = p.delegated_model_host = true;
    p.team_progress = p.native_compaction_checkpoint = p.compaction_replacement = p.config_file = true;
    p.keyed_web_search = p.front_end_feed = true;
    b.datalog = on_harness::DatalogBinding{"/var/datalog"};
    b.session_store.emplace();
    b.hooks = std::make_shared<host_rows::HookRegistry>();
    // Each name gets its own default-built Hook: an entry to be found by name, with no behaviour
    // added here.
    for (const char* name : {"native-snapshot", "status-reminder", "telemetry", "todo", "todo-eager"})
        b.hooks->insert(name, std::make_shared<quorvel::kernel::Hook>());
    b.middlewares = std::make_shared<host_rows::MiddlewareRegistry>();
    for (const char* name : {"git-push-label", "tool-telemetry"})
        b.middlewares->insert(name, std::make_shared<quorvel::kernel::ToolMiddleware>());
    return b;
}

void BM_RegisterCatalogue(benchmark::State& state) {
    const on_harness::HostRowBindings bindings = every_binding();
    auto providers = std::make_shared<host_rows::ProviderTable>();
    for (auto _ : state) {
        // Made anew on each pass, so no pass meets the rows of an earlier one; building and
        // destroying the registry is timed too.
        quorvel::plexus::PluginRegistry registry;
        on_harness::register_coding_rows(registry, {&bindings, providers, true});
        // Using the plugin count gives the optimizer a result it has to keep.
        benchmark::DoNotOptimize(registry.plugins.size());
    }
}
BENCHMARK(BM_RegisterCatalogue);

void BM_HostLayer(benchmark::State& state) {
    const on_harness::HostRowBindings bindings = every_binding();
    for (auto _ : state) benchmark::DoNotOptimize(on_harness::host_layer(bindings, "/home/dev/project", "model"));
}
BENCHMARK(BM_HostLayer);

}  // namespace
