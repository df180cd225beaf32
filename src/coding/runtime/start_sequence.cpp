// The ten steps of starting a coding runtime, each traced as a start-up phase.
#include "coding/runtime/start_sequence.hpp"

#include "base/async/runtime.hpp"
#include "base/log.hpp"
#include "coding/parts/build_runtime_parts.hpp"
#include "coding/parts/new_session_records.hpp"
#include "coding/on_harness/build_coding_app.hpp"
#include "coding/on_harness/coding_assembly.hpp"
#include "coding/runtime/config_strings.hpp"
#include "coding/runtime/delegation_services.hpp"
#include "coding/runtime/runtime_control.hpp"
#include "coding/runtime/runtime_provider.hpp"
#include "coding/runtime/startup_trace.hpp"
#include "coding/runtime/stored_snapshot.hpp"

// g++ 12 reports Asio's own coroutine frame allocator as mismatched; the pairing is Asio's and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvel::coding::runtime {

namespace start_sequence_detail {

using capabilities::coding::ProviderFailureKind;

// Brings a coding runtime from configuration and options to a spawned main task and a handle for
// the front end. The long start_coding_runtime runs the steps in order, and each step fills or
// reads the same parts value until the runtime record takes it over. Slow work goes to the
// blocking pool through lambdas that borrow from the suspended coroutine. Preparation failures
// return at once, while failures of the provider, the harness or the event log pass through
// abandon_start, which removes a session written by this start. Once the main task is spawned, no
// failure exit remains.
struct ProviderStep {
    std::shared_ptr<capabilities::provider::Provider> provider;
    // Says why the start goes on without a provider; empty when one was built. Step 10 hands it to
    // the spawn together with the phase.
    std::optional<ProviderUnavailableReason> reason;
};

// Step 6's verdict on what the factory built: a provider, a reason to go on without one, or the
// failure that ends the start.
Result<ProviderStep, RuntimeStartError> provider_verdict(bool required, ProviderOutcome built) {
    if (auto* ok_provider = std::get_if<capabilities::coding::BuiltProvider>(&built))
        return ProviderStep{std::move(ok_provider->provider), std::nullopt};
    const auto& failure = std::get<capabilities::coding::ProviderFailure>(built);
    // Only an optional provider may be missing. A login failure with required false gives a null
    // provider and AuthenticationRequired; the same failure with required true falls through and
    // ends the start.
    if (!required) {
        if (failure.kind == ProviderFailureKind::login)
            return ProviderStep{nullptr, ProviderUnavailableReason::AuthenticationRequired};
        if (failure.kind == ProviderFailureKind::gateway_unavailable)
            return ProviderStep{nullptr, ProviderUnavailableReason::UnsupportedBuild};
    }
    return RuntimeStartError::provider_failed(failure.display());
}

// The factory reads the stored login and prepares its dump folder: it runs on the blocking pool.
async::Task<Result<ProviderStep, RuntimeStartError>> start_provider(const StartOptions& options,
                                                                    const RuntimeConfig& config) {
    // A reason given by the front end settles the step before the factory is looked at, so no
    // factory is needed and no provider_build phase is traced.
    if (const auto* reason = std::get_if<ProviderUnavailableReason>(&options.provider))
        co_return ProviderStep{nullptr, *reason};
    const bool required = std::get<ProviderRequest>(options.provider).required;
    // This ends the start for an optional provider too: a missing factory is not one of the
    // failures the verdict lets pass.
    if (!options.provider_factory)
        co_return RuntimeStartError::provider_failed("the front end gave no provider factory");
    const auto timer = startup::phase_started("provider_build", *options.clock);
    auto build = [&]() { return options.provider_factory(config); };
    ProviderOutcome built = co_await async::spawn_blocking(build);
    // Finished before the verdict, so the phase covers the build alone and is closed for a failed
    // build as well.
    timer.finish();
    co_return provider_verdict(required, std::move(built));
}

// Step 9: the picture a front end takes the session over with; a snapshot that does not load
// leaves the view without one rather than failing the start.
async::Task<void> write_initial_view(LiveViewCell& cell, const parts::RuntimeParts& parts, const RuntimeConfig& config,
                                     bool has_provider, std::uint64_t generation, std::uint8_t mode) {
    const auto& binding = parts.session;
    // Loaded before the view is locked, so the lock is not held while the coroutine is suspended.
    std::shared_ptr<const kernel::SessionSnapshot> snapshot = co_await load_stored_snapshot(binding);
    auto view = cell.lock();
    view->state = snapshot != nullptr;
    view->session_id = binding.session_id.value_or(std::string());
    view->working_dir = config.settings.working_dir;
    view->recent.clear();
    view->model_label = std::nullopt;
    // The label needs both a provider and a configured model; a runtime started without a provider
    // shows none even when its configuration names a model.
    if (has_provider && config.settings.model) view->model_label = config.settings.model->model;
    view->slot_a = view->slot_b = view->slot_c = view->slot_d = std::nullopt;
    view->snapshot = std::move(snapshot);
    view->generation = generation;
    view->items.clear();
    view->recording = true;
    view->mode = mode;
}

async::Task<Result<parts::RuntimeParts>> run_parts_assembly(const StartOptions& options,
                                                            std::vector<std::shared_ptr<parts::HookDefinition>> hooks,
                                                            const RuntimeConfig& config) {
    const EnvSnapshot& env = options.parts_env ? *options.parts_env : process_env();
    // Lives in the coroutine frame because services may refer to it throughout the awaited
    // assembly; it is filled only when the options bring no services.
    std::optional<parts::PartsServices> standins;
    if (!options.parts_services) standins = parts::standin_services();
    const parts::PartsServices& services = options.parts_services ? *options.parts_services : *standins;
    co_return co_await parts::build_runtime_parts(options.handed_session, options.request, std::move(hooks), config,
                                                  options.defer_session_files, env, services);
}

bool is_resume(const parts::PartsRequest& request) {
    return std::holds_alternative<parts::SessionChoice::Resume>(request.session_choice.value);
}

// The new session's files this start wrote in step 3 (none when they were deferred or the choice
// opened an existing session).
bool wrote_new_session(const StartOptions& options, const parts::RuntimeParts& parts) {
    // The checks on session_id, session_store and event_session are also the precondition of
    // abandon_start, which dereferences all three without testing them again.
    const parts::SessionBinding& binding = parts.session;
    return std::holds_alternative<parts::SessionChoice::New>(options.request.session_choice.value) &&
           !options.defer_session_files && binding.session_id && binding.session_store && binding.event_session &&
           !binding.pending_session;
}

// A start failing after step 3 takes back the new session it wrote, while it still holds the
// lease: every failed attempt would otherwise add an empty session to the lists.
async::Task<RuntimeStartError> abandon_start(const parts::RuntimeParts& parts, bool wrote_new,
                                             RuntimeStartError error) {
    if (!wrote_new) co_return error;
    const parts::SessionBinding& binding = parts.session;
    auto discard = [&]() { return parts::discard_new_session(binding.session_store->dir, *binding.event_session); };
    auto discarded = co_await async::spawn_blocking(discard);
    // A failed discard is only logged: the caller still gets the error that ended the start, not
    // the one from cleaning up.
    if (!discarded) {
        QV_WARN(startup::kTarget, "the new session of a failed start was left in the store",
                {"session", *binding.session_id}, {"error", discarded.error().to_string()});
    }
    co_return error;
}

}  // namespace start_sequence_detail

// Config and options are taken by value so that they live in the coroutine frame across
// suspensions. The spine is borrowed and must outlive the start.
async::Task<Result<StartedRuntime, RuntimeStartError>> start_coding_runtime(
    RuntimeConfig config, StartOptions options, RuntimeSpine& spine,
    std::shared_ptr<on_harness::CodingHarnessAssembly> assembly) {
    // The reference stays valid after step 10 moves assembly into the kit, because moving a shared
    // pointer leaves the object it owns in place.
    on_harness::CodingHarnessAssembly& harness = *assembly;
    namespace st = startup;
    const Clock& clock = *options.clock;

    // 1. Services shared with delegated work, those of an earlier runtime; the wake-up channel and
    // the loop flag.
    if (!config.tier_config)
        config.tier_config = tier_config_for(config, delegate_provider_build(options.provider_factory, config));
    // Runs on every start, after the tier configuration has been filled in if the caller left it
    // out; the spine's call follows only when an earlier runtime handed services on.
    rebuild_shared_services(config);
    if (options.shared_services) spine.rebuild_shared_services(config, *options.shared_services);
    auto [wakeup_sender, wakeup_receiver] = async::make_unbounded_channel<WakeupRequest>();
    // The wake-up tool and the runtime record share this one flag, just as they hold the two ends
    // of the wake-up channel.
    auto loop_active = std::make_shared<std::atomic<bool>>(false);

    // 2. Plugin hooks.
    const auto prepare = st::phase_started("prepare", clock);
    std::vector<std::shared_ptr<parts::HookDefinition>> hooks;
    if (options.plugin_hooks) {
        const Clock::MonoTime started = clock.mono_now();
        auto loader = options.plugin_hooks;
        auto loaded = co_await async::spawn_blocking(loader);
        // Reported before the result is checked, so a loader that failed is traced with the error
        // outcome rather than missing from the trace.
        st::phase_finished("plugin_hooks", clock.mono_now() - started,
                           loaded ? st::PhaseOutcome::ok : st::PhaseOutcome::error);
        if (!loaded) co_return startup_result(loaded.error());
        hooks = std::move(*loaded);
    }

    // 3. Parts.
    const bool resumed = start_sequence_detail::is_resume(options.request);
    auto built = co_await start_sequence_detail::run_parts_assembly(options, std::move(hooks), config);
    if (!built) co_return startup_result(built.error());
    parts::RuntimeParts parts = std::move(*built);
    prepare.finish();
    // Fixed here once the parts exist; every failure exit of steps 6 to 8 hands it to
    // abandon_start.
    const bool wrote_new = start_sequence_detail::wrote_new_session(options, parts);

    // 4. Mode switches and the wake-up tool.
    spine.set_mode_switches(parts, config);
    // The tool has to be in the parts before step 7 builds the app from them; a null tool is left
    // out.
    if (auto tool = spine.schedule_wakeup_tool(wakeup_sender, loop_active)) parts.tools.add_tool(std::move(tool));

    // 5. The handle, reachable from the parts as the runtime's control.
    RuntimeChannels channels = new_runtime_channels();
    parts.runtime_control = runtime_control_over(channels.handle);
    {
        ConfigStrings selection = selection_strings(config);
        publish_config_strings(*channels.handle.config_strings, std::move(selection.model),
                               std::move(selection.provider));
    }

    // 6. Provider.
    auto provider = co_await start_sequence_detail::start_provider(options, config);
    if (!provider) {
        co_return co_await start_sequence_detail::abandon_start(parts, wrote_new, std::move(provider).error());
    }

    // 7. Harness.
    auto app = std::make_shared<plexus::App>();
    // Filled by the branch that has a provider; without one it stays null and goes into the kit
    // that way.
    std::shared_ptr<host_rows::ProviderTable> provider_table;
    if (provider->provider) {
        const auto mount = st::phase_started("mount", clock);
        // The app gets what delegated_providers makes of the provider, while the runtime record in
        // step 10 receives the provider itself.
        auto wrapped = spine.delegated_providers(parts, config, provider->provider);
        auto started = co_await on_harness::compose_and_start_app(harness, parts, config, options, std::move(wrapped),
                                                                  *app, clock, &parts.notices, &provider_table);
        if (!started) {
            co_return co_await start_sequence_detail::abandon_start(
                parts, wrote_new, RuntimeStartError::assemble_failed(started.error().to_string()));
        }
        mount.finish();
    } else {
        // Without a provider the app is built on the blocking pool, and the compose-and-start path
        // with its mount phase is skipped.
        auto build = [&]() { return on_harness::build_coding_app(harness, parts, config, options, *app, &parts.notices); };
        auto assembled = co_await async::spawn_blocking(build);
        if (!assembled) {
            co_return co_await start_sequence_detail::abandon_start(
                parts, wrote_new, RuntimeStartError::assemble_failed(assembled.error().to_string()));
        }
    }

    // 8. The session's event log.
    const auto publish = st::phase_started("session_publish", clock);
    auto open = [&]() { return spine.event_session(parts, config); };
    auto opened = co_await async::spawn_blocking(open);
    if (!opened) {
        // Mapped by startup_result, so a session held by another runtime comes back as
        // SessionInUse with its id, as a preparation failure would.
        co_return co_await start_sequence_detail::abandon_start(parts, wrote_new, startup_result(opened.error()));
    }
    publish.finish();
    // A resumed session is relisted only after its event log has opened, so a start refused at
    // that point does not relist it.
    if (resumed) spine.relist_resumed_session(parts);

    // 9. The live view.
    const bool has_provider = provider->provider != nullptr;
    // Written before the main task is spawned and the handle returned, so the front end's first
    // look already finds the session.
    co_await start_sequence_detail::write_initial_view(*channels.handle.live_view, parts, config, has_provider,
                                        channels.handle.status().generation, spine.mode_switch_state(parts));

    // 10. The main task.
    std::vector<std::string> notices = std::move(parts.notices);
    RuntimeHandle handle = channels.handle;
    RuntimeFrontEnds front_end = std::move(channels.front_end);
    // Phase and reason are read before the provider is moved into the record; afterwards the
    // pointer would be null and the phase would come out wrong.
    const RuntimePhase phase = provider->provider ? RuntimePhase::Idle : RuntimePhase::ProviderUnavailable;
    const auto reason = provider->reason;
    // Options become shared and constant here, where a later skill reload reads its request and
    // services from.
    HarnessKit kit{std::move(assembly), std::make_shared<const StartOptions>(std::move(options)),
                   std::move(provider_table)};
    RuntimeRecord record{std::move(parts),           std::move(config),          std::move(channels.runtime),
                         handle.live_view,           std::move(wakeup_receiver), std::move(loop_active),
                         std::move(provider->provider), std::move(app),
                         std::move(kit)};
    RuntimeJoin task = spawn_coding_runtime(std::move(record), phase, reason, spine);
    // The handle is moved only now, since the record above still copied its live view from it.
    co_return StartedRuntime{std::move(handle), std::move(task), std::move(notices), std::move(front_end)};
}

async::Task<Result<StartedRuntime, RuntimeStartError>> start_coding_runtime(RuntimeConfig config, StartOptions options,
                                                                            RuntimeSpine& spine) {
    // Callers without an assembly of their own get one made with default harness options; the
    // start itself is the same.
    std::shared_ptr<on_harness::CodingHarnessAssembly> assembly = on_harness::coding_assembly(on_harness::HarnessOptions{});
    co_return co_await start_coding_runtime(std::move(config), std::move(options), spine, std::move(assembly));
}

}  // namespace quorvel::coding::runtime

#pragma GCC diagnostic pop
