// The reconfiguration transaction: entry checks, the in-place retune, and the stop-and-compose
// path with its rollback.
#include "coding/runtime/reconfigure.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "base/async/runtime.hpp"
#include "coding/on_harness/harness_retune.hpp"
#include "coding/runtime/agent_stop.hpp"
#include "coding/runtime/config_secrets.hpp"
#include "coding/runtime/config_strings.hpp"
#include "coding/runtime/conversation_notices.hpp"
#include "coding/runtime/delegated_providers.hpp"
#include "coding/runtime/delegation_services.hpp"
#include "coding/runtime/runtime_task.hpp"
#include "coding/runtime/runtime_task_commands.hpp"
#include "coding/runtime/session_log.hpp"
#include "coding/runtime/session_mode.hpp"
#include "coding/runtime/shared_operations.hpp"
#include "coding/runtime/snapshot.hpp"
#include "coding/runtime/start_options.hpp"
#include "config/credentials.hpp"
#include "i18n/language.hpp"

namespace quorvel::coding::runtime {

namespace reconfigure_detail {

using capabilities::provider::ProviderPtr;

// Used word for word in the snapshot waiters' errors, the turn's end event, the notice and the
// command's reply, so all of them tell the same story.
constexpr std::string_view kUnsafeStop =
    "provider reconfiguration timed out while stopping the active agent; the latest conversation snapshot could not "
    "be verified";
constexpr std::string_view kUnsafeStopGoal = "ended: active agent did not stop safely";
constexpr std::string_view kRollbackFailed = "provider reconfigure rollback failed: ";
constexpr std::string_view kTemporarySelection =
    "Temporary model/effort selection; entering a configured mode reapplies its binding.";
constexpr std::string_view kTemporarySelectionChinese = "临时使用所选模型/强度；切换到已配置的模式时重新应用绑定。";

// The factory reads the stored login: it runs on the blocking pool.
async::Task<Result<ProviderPtr>> build_provider(const RuntimeState& state, const RuntimeConfig& config) {
    // Borrowed, not shared: the blocking pool reads through this pointer and through `config`
    // while the coroutine is suspended, so the state's options and the caller's configuration must
    // both outlive the await.
    const StartOptions* options = state.harness_kit.options.get();
    if (!options || !options->provider_factory) co_return Error("the front end gave no provider factory");
    // The factory is the front end's code: a throw from it is this reconfiguration's error.
    auto build = [&]() -> Result<ProviderOutcome> {
        try {
            return options->provider_factory(config);
        } catch (const std::exception& thrown) {
            return Error(std::string("the provider factory failed: ") + thrown.what());
        } catch (...) {
            return Error("the provider factory failed");
        }
    };
    // Failure comes in two layers: the Result holds what a throw became, and the outcome inside it
    // holds either a built provider or the factory's own ProviderFailure. Both leave here as a
    // plain Error.
    Result<ProviderOutcome> outcome = co_await async::spawn_blocking(build);
    if (!outcome) co_return std::move(outcome).error();
    ProviderOutcome built = std::move(*outcome);
    if (auto* made = std::get_if<capabilities::coding::BuiltProvider>(&built)) {
        // A BuiltProvider may carry a null pointer. Callers take success to mean a usable provider
        // and do not test it again, so null is turned into an error here.
        if (made->provider) co_return std::move(made->provider);
        co_return Error("the provider factory built no provider");
    }
    co_return Error(std::get<capabilities::coding::ProviderFailure>(built).display());
}

// Decides which of the two paths `reconfigure` takes. The retune needs a tree with entries, the
// provider slots inside it, and the assembly and options it was composed from. The parts are not
// tested, so a caller that goes on to retune checks `state.parts` itself.
bool can_retune_in_place(const RuntimeState& state) {
    return state.app && state.harness_kit.providers && state.harness_kit.assembly && state.harness_kit.options &&
           !state.app->entries.empty();
}

std::string configured_provider(const RuntimeConfig& config) {
    return config.settings.model ? config.settings.model->provider : std::string();
}

// The phase a running turn should show once the switch is over. One unanswered request is enough
// for AwaitingAnswer: with requests 4 and 7 open and only 4 answered, 7 decides; with both
// answered the turn counts as Running.
RuntimePhase phase_to_restore(const RuntimeState& state) {
    if (!state.active_turn) return RuntimePhase::Idle;
    for (const auto& [number, kind] : state.open_requests) {
        if (!state.answered_requests.contains(number)) return RuntimePhase::AwaitingAnswer;
    }
    return RuntimePhase::Running;
}

// Takes the tree away and publishes `phase`, but leaves `provider_reason`, the shared provider
// byte and `state.provider` alone; a caller that wants the reason reported sets it afterwards.
void set_provider_lost(RuntimeState& state, RuntimePhase phase) {
    state.agent_ready = false;
    state.app.reset();
    state.engine.reset();
    state.harness_kit.providers.reset();
    publish_phase(state, phase);
}

// The model is told about a new model or effort with its next input.
void note_model_change(RuntimeState& state, const RuntimeConfig& before, const RuntimeConfig& after) {
    if (auto notice = model_change_notice(before, after)) state.pending_notes.push_back(std::move(*notice));
}

void publish_selection(RuntimeState& state, const RuntimeConfig& config, const ProviderPtr& provider) {
    // The provider the conversation's requests go through names itself; a runtime without that
    // slot names the provider it built.
    std::optional<std::string> live = state.parts ? label_source_text(state.parts->conversation_provider) : std::nullopt;
    // Without a label and without a provider the event carries an empty model text.
    if (!live && provider) live = std::string(provider->model());
    emit(state, live::ProviderChanged{configured_provider(config), live.value_or(std::string())});
    // Effort counts as accepted only when the provider lists at least one level; a null provider
    // reports 0.
    const bool accepts = provider && !provider->reasoning_effort_levels().empty();
    emit(state, live::ModelSelection{configured_provider(config), reasoning_effort_byte(config),
                                     static_cast<std::uint8_t>(accepts ? 1 : 0)});
    // Closes the operation that both paths opened with OperationStarted, which is why this
    // function runs only after the new selection is in place.
    emit(state, live::OperationFinished{0});
}

// A model chosen here lasts until a mode bound to a model is entered again; the person is told so
// when the configuration binds one.
void note_temporary_selection(RuntimeState& state) {
    const auto& file = state.config.settings.config;
    // A binding for either mode is enough for the notice; only when plan and build are both empty
    // is there nothing that could replace the selection later.
    if (!state.parts || !file || (file->modes.plan.empty() && file->modes.build.empty())) return;
    const bool chinese = i18n::current_ui_language() == i18n::UiLanguage::Chinese;
    emit(state, live::Notice{std::string(chinese ? kTemporarySelectionChinese : kTemporarySelection)});
}

// Front ends that follow envelopes learn that the operation ended under the new generation.
void send_finished_envelope(RuntimeState& state) {
    // The generation is read at the moment of sending, so this has to follow `advance_generation`;
    // sent earlier, the envelope would carry the old number.
    auto& sink = state.ends.emitter.envelope_sink;
    if (!sink) return;
    (void)send_envelope(*sink, LiveEnvelope{std::nullopt, live::OperationFinished{0}, state.generation, 1, 0});
}

// What a checked request carries into either path. The state's configuration and provider take
// these values only once the new or retuned tree stands, so a failure still finds the old ones
// there. `refresh_shared` is the answer of `carry_shared_services`.
struct Transaction {
    RuntimeConfig next;
    ProviderPtr provider;
    bool refresh_shared = false;
};

// Changes provider and configuration under the live tree without stopping a running turn.
// Everything up to the retune can still be taken back; after it succeeds, configuration, provider
// and generation are replaced together and nothing further can fail the request.
async::Task<void> retune_in_place(RuntimeState& state, Transaction tx, Reply<std::uint64_t>& reply) {
    const bool running = state.active_turn.has_value();
    std::optional<TurnRecord> record;
    if (running) {
        // A running turn keeps the record it started with. If it has none, one is made from the
        // new configuration, so a turn in progress has a record to announce at the end.
        record = state.turn_record ? *state.turn_record
                                   : TurnRecord{selection_strings(tx.next).model, configured_provider(tx.next)};
    }
    // Worked out before the retune suspends, and used for success and failure alike, so front ends
    // return from Switching to the phase they saw before it.
    const RuntimePhase restore = phase_to_restore(state);
    publish_phase(state, RuntimePhase::Switching);
    emit(state, live::OperationStarted{0});

    // The tree's provider is the one that books usage, so the slots are refilled before the retune
    // and refilled from the old provider when it fails.
    ProviderPtr wrapped = delegated_providers(*state.parts, tx.next, tx.provider);
    on_harness::LiveHarness live{state.app, state.harness_kit.providers};
    auto retuned = co_await on_harness::retune_live_harness(*state.harness_kit.assembly, live, *state.parts, tx.next,
                                                            *state.harness_kit.options, wrapped);
    if (!retuned) {
        if (state.provider) (void)delegated_providers(*state.parts, state.config, state.provider);
        publish_phase(state, restore);
        (void)reply.send(RuntimeError::reconfigure_failed(retuned.error().message()));
        co_return;
    }
    if (tx.refresh_shared) apply_shared_services(tx.next);
    // `record` is set exactly when a turn is running, so the shared selection strings are replaced
    // here only between turns.
    if (!record && state.ends.config_strings) {
        ConfigStrings strings = selection_strings(tx.next);
        publish_config_strings(*state.ends.config_strings, std::move(strings.model), std::move(strings.provider));
    }
    // Compares the old configuration with the new one, so it must come before the move on the next
    // line; afterwards the two could no longer be told apart.
    note_model_change(state, state.config, tx.next);
    state.config = std::move(tx.next);
    // The bare provider is kept, not `wrapped`: the failure branch above passes `state.provider`
    // to `delegated_providers` again, which must start from the provider itself.
    state.provider = tx.provider;
    set_provider_ready(state);
    advance_generation(state);
    // A turn that goes on across the switch still needs its steered history; between turns it is
    // dropped.
    if (!running) state.steered_history.clear();
    publish_phase(state, restore);
    send_finished_envelope(state);
    // The turn continues under the new generation, so its record, possibly made only above, is
    // stored and announced again.
    if (running && record) {
        state.turn_record = record;
        emit(state, live::TurnInfo{record});
    }
    note_temporary_selection(state);
    publish_selection(state, state.config, tx.provider);
    (void)reply.send(state.generation);
}

// The unsafe stop: the turn's last state is unknown, so nothing is built on it.
void refuse_unverified_stop(RuntimeState& state, bool was_running, Reply<std::uint64_t>& reply) {
    const std::string message(kUnsafeStop);
    // No verified conversation exists to hand out, so each waiter gets the error. Clearing the
    // list afterwards keeps a later stop from answering them a second time.
    for (auto& waiter : state.snapshot_waiters) (void)waiter.send(RuntimeError::snapshot_unavailable(message));
    state.snapshot_waiters.clear();
    state.turn_in_flight = false;
    // `was_running` was taken before the stop, and the turn may have been closed since; the end
    // event goes out only if it is still open.
    if (was_running && state.active_turn) {
        // Copied out first because the event still needs the number after the reset.
        const std::uint64_t turn = *state.active_turn;
        state.active_turn.reset();
        // A turn a goal or loop held is the one ending here; ending the goal must not end it again.
        state.held_turn.reset();
        emit(state, live::TurnEnded{message, std::exchange(state.turn_record, std::nullopt), turn, 5,
                                    std::exchange(state.accounting.totals, {})});
    }
    (void)end_goal_and_loop(state, RuntimePhase::Stopped, kUnsafeStopGoal);
    state.active_turn.reset();
    state.turn_end_code = kNoTurnEndCode;
    state.agent_ready = false;
    publish_phase(state, RuntimePhase::Stopped);
    emit(state, transcript_event(harness::frontend::NoticeText{message}));
    (void)reply.send(RuntimeError::reconfigure_failed(message));
}

// Only places the tree. The engine is looked up in the app, so the app is assigned first; marking
// the provider ready is left to the caller.
void install(RuntimeState& state, on_harness::ComposedApp composed) {
    state.app = std::move(composed.app);
    state.harness_kit.providers = std::move(composed.providers);
    state.engine = engine_of_app(state.app);
}

// A failed composition: the old configuration on a tree built again, or, when the runtime had no
// provider or that fails too, no tree.
async::Task<void> roll_back(RuntimeState& state, bool was_ready, std::optional<std::uint8_t> reason_before) {
    // Nothing is composed for a runtime that was not ready before: it had no working provider to
    // return to.
    if (!was_ready) {
        // A runtime that had no provider goes back to saying why, not to a dead end.
        set_provider_lost(state, RuntimePhase::ProviderUnavailable);
        if (reason_before) state.provider_reason = *reason_before;
        // The shared byte is the reason plus one, because 0 means ready: reason 2 is stored as 3.
        // With no recorded reason it is 1, so the runtime never looks ready here.
        state.ends.provider_byte->store(
            static_cast<std::uint8_t>(state.provider_reason == kNoProviderReason ? 1 : state.provider_reason + 1),
            std::memory_order_release);
        // The event carries the plain reason, without the shift used for the byte, and falls back
        // to NotConfigured when none is recorded.
        emit(state, live::ProviderStatus{0, state.provider_reason == kNoProviderReason
                                                ? static_cast<std::uint8_t>(ProviderUnavailableReason::NotConfigured)
                                                : state.provider_reason});
        co_return;
    }
    // `state.config` still holds the old configuration, since the new one is stored only after a
    // successful composition. The rebuild therefore asks the factory for a provider for the old
    // selection.
    auto rebuilt = co_await rebuild_harness(state);
    if (!rebuilt) {
        set_provider_lost(state, RuntimePhase::Stopped);
        emit(state, transcript_event(harness::frontend::NoticeText{std::string(kRollbackFailed) +
                                                                   rebuilt.error().message()}));
    } else if (!*rebuilt) {
        // An empty answer is not an error: the assembly, the options or the provider factory is
        // absent, so no tree can be composed. This is where a stop that found no assembly ends up.
        set_provider_lost(state, RuntimePhase::Stopped);
    } else {
        // `rebuild_harness` has already stored the provider it built in the state, so only the
        // tree is left to put in place.
        install(state, std::move(**rebuilt));
        set_provider_ready(state);
        publish_phase(state, RuntimePhase::Idle);
    }
}

// The path for a runtime without a tree that can be retuned: stop the agent, keep its
// conversation, compose a new tree from the parts, then commit. A stop that cannot be settled is
// final; failures after that point go through `roll_back`, because the old agent is already gone.
async::Task<void> stop_and_compose(RuntimeState& state, Transaction tx, Reply<std::uint64_t>& reply) {
    publish_phase(state, RuntimePhase::Switching);
    emit(state, live::OperationStarted{0});
    // Read before the stop, together with the reason and the running turn, because the steps below
    // change what they are read from. `roll_back` depends on these earlier values.
    const bool was_ready = state.agent_ready && state.provider != nullptr;
    const std::optional<std::uint8_t> reason_before =
        state.provider_reason == kNoProviderReason ? std::nullopt : std::optional(state.provider_reason);
    const bool was_running = state.active_turn.has_value();
    cancel_open_work(state);
    StopOutcome outcome = co_await stop_active_agent(state);
    // A timeout alone is not fatal. An idle runtime goes on, and so does a turn that ended with a
    // verified snapshot; a timed-out turn that ended but whose snapshot is unverified is refused.
    if (outcome.timed_out && was_running && (!outcome.turn_ended || !outcome.snapshot_verified)) {
        refuse_unverified_stop(state, was_running, reply);
        co_return;
    }
    // Done ahead of the exits below, so none of them has to think of the waiters. The refusal
    // above answers them itself.
    co_await answer_snapshot_waiters(state, outcome);
    // There is no rollback here: the recorded stop reason ends the runtime instead of giving it a
    // new tree.
    if (auto failed = settle_stopped_agent(state, outcome)) {
        state.stop_reason = failed->text();
        (void)reply.send(*failed);
        co_return;
    }
    // Must precede both uses of the remembered conversation: the seeding below and the one inside
    // `rebuild_harness`, which the rollback reaches.
    refresh_memory_snapshot(state.parts->session, outcome, state.in_memory_conversation);
    if (!state.harness_kit.assembly || !state.harness_kit.options) {
        co_await roll_back(state, was_ready, reason_before);
        (void)reply.send(RuntimeError::reconfigure_failed("this runtime cannot compose a new harness"));
        co_return;
    }
    seed_memory_snapshot(state.parts->session, state.in_memory_conversation);
    // Composed from `tx.next` while the state still holds the old configuration, which is what
    // lets the failure branch rebuild the former tree.
    auto composed = co_await on_harness::compose_runtime_app(*state.harness_kit.assembly, *state.parts, tx.next,
                                                             *state.harness_kit.options, tx.provider, *state.clock,
                                                             state.ends.config_strings.get());
    if (!composed) {
        co_await roll_back(state, was_ready, reason_before);
        (void)reply.send(RuntimeError::reconfigure_failed(composed.error().message()));
        co_return;
    }
    if (tx.refresh_shared) apply_shared_services(tx.next);
    note_model_change(state, state.config, tx.next);
    // From here the switch is committed: no later step can fail, and the events below describe the
    // new configuration, tree and generation.
    state.config = std::move(tx.next);
    state.provider = tx.provider;
    install(state, std::move(*composed));
    advance_generation(state);
    state.steered_history.clear();
    set_provider_ready(state);
    state.cancellation_pending = false;
    // Sent after the configuration and generation have changed, because it reads the binding from
    // the state.
    emit_session_switched(state.ends.emitter, binding_identity(state.generation, state),
                          BoundParts{*state.parts, state.config, static_cast<std::uint8_t>(current_mode(*state.parts))});
    if (!state.active_turn) publish_phase(state, RuntimePhase::Idle);
    publish_selection(state, state.config, tx.provider);
    (void)reply.send(state.generation);
}

}  // namespace reconfigure_detail

// The provider alone, without a tree and without touching the state. Both arguments are held by
// reference across the await, so the caller keeps them alive until it ends.
async::Task<Result<std::shared_ptr<capabilities::provider::Provider>>> build_runtime_provider(
    const RuntimeState& state, const RuntimeConfig& config) {
    auto building = reconfigure_detail::build_provider(state, config);
    co_return co_await std::move(building);
}

bool can_retune_live_harness(const RuntimeState& state) { return reconfigure_detail::can_retune_in_place(state); }

// Keeps the three signs of readiness in step: the flag, the reason and the shared byte, where 0
// stands for ready.
void set_provider_ready(RuntimeState& state) {
    state.agent_ready = true;
    state.provider_reason = kNoProviderReason;
    state.ends.provider_byte->store(0, std::memory_order_release);
}

// The services shared with delegated work stay the runtime's: a request brings at most its own
// delegation record.
bool carry_shared_services(const RuntimeConfig& current, RuntimeConfig& next) {
    // A delegation record in the request wins; the services below are overwritten with the running
    // ones whatever the request held.
    if (!next.delegation) next.delegation = current.delegation;
    next.telemetry = current.telemetry;
    next.tier_config = current.tier_config;
    next.fast_tier = current.fast_tier;
    next.capable_tier = current.capable_tier;
    next.model_resolver = current.model_resolver;
    // Without a delegation record on either side there is nothing to refresh.
    if (!next.delegation) return false;
    // No tier provider or resolver was carried over, so the services are built anew into `next`,
    // and the false tells the caller to skip `apply_shared_services`.
    if (!next.fast_tier && !next.capable_tier && !next.model_resolver) {
        rebuild_shared_services(next);
        return false;
    }
    // At least one running service was carried over: the caller calls `apply_shared_services` once
    // its new tree stands. A request without a record, on a runtime with a record and just a fast
    // tier, ends here.
    return true;
}

// The one-based position of the effort in `kEffortWords`: the second word gives 2. Having no
// model, no effort or a word outside the list gives 0.
std::uint8_t reasoning_effort_byte(const RuntimeConfig& config) {
    if (!config.settings.model || !config.settings.model->reasoning_effort) return 0;
    const std::string_view effort = *config.settings.model->reasoning_effort;
    auto found = std::find(std::begin(config::kEffortWords), std::end(config::kEffortWords), effort);
    return found == std::end(config::kEffortWords) ? 0
                                                   : static_cast<std::uint8_t>(found - std::begin(config::kEffortWords) + 1);
}

namespace reconfigure_detail {

// `strings`: where the tree's selection texts go; none while the tree is not the runtime's yet.
async::Task<Result<std::optional<ComposedHarness>>> compose_over(RuntimeState& state, parts::RuntimeParts& parts,
                                                                 RuntimeConfig& config, ConfigStringCell* strings) {
    // An empty optional means that this runtime has nothing to compose with, which callers tell
    // apart from a composition that was tried and failed.
    if (!state.harness_kit.assembly || !state.harness_kit.options || !state.harness_kit.options->provider_factory) {
        co_return std::optional<ComposedHarness>();
    }
    auto provider = co_await build_provider(state, config);
    if (!provider) co_return std::move(provider).error();
    auto composed = co_await on_harness::compose_runtime_app(*state.harness_kit.assembly, parts, config,
                                                             *state.harness_kit.options, *provider, *state.clock,
                                                             strings);
    if (!composed) co_return std::move(composed).error();
    // Tree and provider are handed back together and neither is stored in the state, so the caller
    // decides when, or whether, they replace the running ones.
    co_return std::optional<ComposedHarness>(ComposedHarness{std::move(*composed), std::move(*provider)});
}

}  // namespace reconfigure_detail

async::Task<Result<std::optional<ComposedHarness>>> compose_harness_for(RuntimeState& state, parts::RuntimeParts& parts,
                                                                        RuntimeConfig& config) {
    co_return co_await reconfigure_detail::compose_over(state, parts, config, nullptr);
}

// Composes again from the runtime's own parts and configuration. On success the state already
// holds the new provider, but the tree is only returned: the caller still has to install it.
// Without parts the answer is empty.
async::Task<Result<std::optional<on_harness::ComposedApp>>> rebuild_harness(RuntimeState& state) {
    if (!state.parts) co_return std::optional<on_harness::ComposedApp>();
    seed_memory_snapshot(state.parts->session, state.in_memory_conversation);
    auto built = co_await reconfigure_detail::compose_over(state, *state.parts, state.config,
                                                           state.ends.config_strings.get());
    if (!built) co_return std::move(built).error();
    if (!*built) co_return std::optional<on_harness::ComposedApp>();
    // Replaced only after the composition succeeded; on an error or an empty answer the previous
    // provider stays.
    state.provider = std::move((*built)->provider);
    co_return std::optional<on_harness::ComposedApp>(std::move((*built)->composed));
}

async::Task<void> reconfigure(RuntimeState& state, command::Reconfigure& request) {
    namespace d = reconfigure_detail;
    // A stale generation means the sender acted on a binding that has since been replaced, so it
    // gets the same busy answer as one arriving during another transaction.
    if (request.generation != state.generation || state.transaction_in_progress) {
        (void)request.reply.send(RuntimeError::busy());
        co_return;
    }
    if (!state.parts) {
        (void)request.reply.send(RuntimeError::unavailable());
        co_return;
    }
    if (!request.config) {
        (void)request.reply.send(RuntimeError::reconfigure_failed("no configuration was given"));
        co_return;
    }
    // Works on a copy, so filling in secrets, directory and shared services does not alter the
    // configuration the request points to.
    d::Transaction tx{*request.config, nullptr, false};
    // A configuration copied from `CurrentConfig` comes back without keys.
    keep_running_secrets(state.config, tx.next);
    // The parts and their session stay bound to the running directory; only a rebuild moves them.
    tx.next.settings.working_dir = state.config.settings.working_dir;
    tx.refresh_shared = carry_shared_services(state.config, tx.next);
    // Built before anything is stopped or published: a failing factory costs only an error reply,
    // and the running agent carries on. The factory is given `tx.next`, so the secrets have to be
    // filled in by now.
    auto built = co_await d::build_provider(state, tx.next);
    if (!built) {
        (void)request.reply.send(RuntimeError::reconfigure_failed(built.error().message()));
        co_return;
    }
    tx.provider = std::move(*built);
    // Both paths suspend several times; while they do, another reconfiguration that reaches the
    // check above is answered busy.
    state.transaction_in_progress = true;
    if (d::can_retune_in_place(state)) {
        co_await d::retune_in_place(state, std::move(tx), request.reply);
    } else {
        co_await d::stop_and_compose(state, std::move(tx), request.reply);
    }
    // Reached after success and after an answered failure alike, since both paths report through
    // the reply and then return.
    state.transaction_in_progress = false;
}

}  // namespace quorvel::coding::runtime
