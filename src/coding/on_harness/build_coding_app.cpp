// Assembly, registry check and start of a runtime's coding harness.
#include "coding/on_harness/build_coding_app.hpp"

#include "base/async/runtime.hpp"
#include "coding/on_harness/host_bindings.hpp"
#include "coding/runtime/config_strings.hpp"
#include "coding/runtime/delegated_providers.hpp"
#include "coding/runtime/startup_trace.hpp"
#include "harness/handle/agent_handle.hpp"
#include "plexus/service.hpp"

namespace quorvel::coding::on_harness {

namespace build_coding_app_detail {

// Turns a runtime's parts and configuration into a plexus App: the assembly object produces host
// bindings, then resolves them into an App whose enabled entries are checked against its own
// registry. The synchronous path stops there, while the asynchronous ones run assembly on the
// blocking pool, mount the rows and require an agent handle. Those share `compose_and_start`,
// which writes the tree into the caller's App and hands extra results out through `TreeOutputs`. A
// failing step returns its error, and the steps after it do not run.
class NoHostInterface final : public HostInterface {};

// What a composition hands out besides the tree: the live tree's provider table, and the
// handle's selection texts it rewrites.
struct TreeOutputs {
    // Either pointer may be null, and that output is then skipped. Both point at storage of the
    // caller, which must outlive the blocking job that writes through them.
    std::shared_ptr<host_rows::ProviderTable>* providers = nullptr;
    runtime::ConfigStringCell* strings = nullptr;
};

// Appends instead of assigning, so notices already in the caller's list stay. Null bindings or a
// null list make this a no-op.
void keep_notices(const std::shared_ptr<HostBindings>& bindings, std::vector<std::string>* notices) {
    if (!bindings || !notices) return;
    notices->insert(notices->end(), bindings->notices.begin(), bindings->notices.end());
}

// Assembly and resolution read permission and configuration files: they run on the blocking pool.
async::Task<Result<plexus::App>> assemble_and_resolve(CodingHarnessAssembly& assembly, const parts::RuntimeParts& parts,
                                                      const runtime::RuntimeConfig& config,
                                                      const runtime::StartOptions& options,
                                                      std::shared_ptr<capabilities::provider::Provider> provider,
                                                      std::vector<std::string>* notices, TreeOutputs outputs) {
    // Everything is captured by reference, so the referenced objects must outlive the job's run on
    // the pool; the `co_await` below keeps this frame suspended meanwhile.
    auto job = [&]() -> Result<plexus::App> {
        auto bindings = assembly.assemble_coding_harness(parts, config, options);
        if (!bindings) return std::move(bindings).error();
        keep_notices(*bindings, notices);
        // Published as soon as assembly has succeeded and before the tree is resolved; a failed
        // assembly leaves the handle's texts untouched.
        if (outputs.strings) {
            runtime::ConfigStrings selection = runtime::selection_strings(config);
            runtime::publish_config_strings(*outputs.strings, std::move(selection.model),
                                            std::move(selection.provider));
        }
        // A second owner is needed because the next call consumes the pointer, and
        // `CodingAssembly` fills `provider_table` only during that call. The table is therefore
        // read through `kept` afterwards.
        std::shared_ptr<HostBindings> kept = *bindings;
        auto app = assembly.mount_host_rows(std::move(*bindings), no_host_interface(), std::move(provider));
        if (app && outputs.providers && kept) *outputs.providers = kept->provider_table;
        return app;
    };
    co_return co_await async::spawn_blocking(job);
}

}  // namespace build_coding_app_detail

// A function-local static, initialised on first use, so the returned reference stays valid for
// later callers.
const HostInterface& no_host_interface() {
    static const build_coding_app_detail::NoHostInterface none;
    return none;
}

// Looks at enabled entries only: a disabled row may name a plugin the registry lacks without
// failing the check.
Result<void> check_registered_entries(const plexus::App& app) {
    for (const plexus::RowEntry& entry : plexus::enabled_entries(app)) {
        if (!plexus::plugin::find(app.core->registry, entry.plugin))
            return plexus::PlexusError::plugin_not_registered(entry.id, entry.plugin).to_error();
    }
    return ok();
}

Result<void> build_coding_app(CodingHarnessAssembly& assembly, const parts::RuntimeParts& parts,
                              const runtime::RuntimeConfig& config, const runtime::StartOptions& options,
                              plexus::App& app, std::vector<std::string>* notices) {
    auto bindings = assembly.assemble_coding_harness(parts, config, options);
    if (!bindings) return std::move(bindings).error();
    build_coding_app_detail::keep_notices(*bindings, notices);
    // No provider is passed, and `CodingAssembly` then puts the signed-out one in its place, so
    // the tree can be resolved without a model.
    auto resolved = assembly.mount_host_rows(std::move(*bindings), no_host_interface(), nullptr);
    if (!resolved) return std::move(resolved).error();
    // Assigned before the check, so `app` already holds the resolved tree when an unregistered
    // plugin makes the call fail.
    app = std::move(*resolved);
    return check_registered_entries(app);
}

namespace build_coding_app_detail {

async::Task<Result<void>> compose_and_start(CodingHarnessAssembly& assembly, const parts::RuntimeParts& parts,
                                            const runtime::RuntimeConfig& config, const runtime::StartOptions& options,
                                            std::shared_ptr<capabilities::provider::Provider> provider,
                                            plexus::App& app, const Clock& clock, std::vector<std::string>* notices,
                                            TreeOutputs outputs) {
    namespace startup = runtime::startup;
    // The phase covers assembly and resolution; `finish` is reached only once the tree is in
    // `app`.
    const auto compose = startup::phase_started("compose", clock);
    auto resolved =
        co_await build_coding_app_detail::assemble_and_resolve(assembly, parts, config, options, std::move(provider),
                                                                    notices, outputs);
    if (!resolved) co_return std::move(resolved).error();
    app = std::move(*resolved);
    compose.finish();
    // Checked ahead of mounting, so an entry with an unregistered plugin ends the start before any
    // row is mounted.
    if (auto checked = check_registered_entries(app); !checked) co_return checked;

    // Timed by hand because the phase is reported with its outcome, ok or error, before the early
    // return for a failed mount.
    const Clock::MonoTime started = clock.mono_now();
    auto mounted = co_await plexus::mount_rows(app, plexus::enabled_entries(app));
    // A successful mount is followed by a second test for unsatisfied rows. Its result replaces
    // `mounted`, so either failure gives the phase the error outcome and is returned to the
    // caller.
    if (mounted) mounted = plexus::plugin::unsatisfied_rows(app);
    startup::phase_finished("app_start", clock.mono_now() - started,
                            mounted ? startup::PhaseOutcome::ok : startup::PhaseOutcome::error);
    if (!mounted) co_return mounted;
    // Can only be asked after mounting, since the handle comes from a mounted row; it is looked up
    // in the root realm.
    if (!plexus::service::lookup<harness::handle::seams::AgentHandleSeam>(*app.core, plexus::kRootRealm))
        co_return Error("the `ui-handle` row must provide a handle");
    co_return ok();
}

}  // namespace build_coding_app_detail

async::Task<Result<void>> compose_and_start_app(CodingHarnessAssembly& assembly, const parts::RuntimeParts& parts,
                                                const runtime::RuntimeConfig& config,
                                                const runtime::StartOptions& options,
                                                std::shared_ptr<capabilities::provider::Provider> provider,
                                                plexus::App& app, const Clock& clock,
                                                std::vector<std::string>* notices,
                                                std::shared_ptr<host_rows::ProviderTable>* providers) {
    // The second output is null: this path leaves the handle's selection texts as they are.
    co_return co_await build_coding_app_detail::compose_and_start(assembly, parts, config, options, std::move(provider),
                                                                  app, clock, notices, {providers, nullptr});
}

async::Task<Result<ComposedApp>> compose_runtime_app(CodingHarnessAssembly& assembly, parts::RuntimeParts& parts,
                                                     runtime::RuntimeConfig& config,
                                                     const runtime::StartOptions& options,
                                                     std::shared_ptr<capabilities::provider::Provider> provider,
                                                     const Clock& clock, runtime::ConfigStringCell* strings) {
    // Comes before composing because assembly reads `parts`, which this call may change; the tree
    // then runs on the wrapped provider, not on the one passed in.
    auto wrapped = runtime::delegated_providers(parts, config, std::move(provider));
    // The App must exist before the start, which writes through `*composed.app`; the table pointer
    // stays null until the job fills it.
    ComposedApp composed{std::make_shared<plexus::App>(), nullptr};
    auto started = co_await build_coding_app_detail::compose_and_start(
        assembly, parts, config, options, std::move(wrapped), *composed.app, clock, nullptr,
        {&composed.providers, strings});
    // On failure `composed` is dropped with this frame, so the caller receives the error and no
    // partly started tree.
    if (!started) co_return std::move(started).error();
    co_return composed;
}

}  // namespace quorvel::coding::on_harness
