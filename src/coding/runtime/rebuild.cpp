// The rebuild transaction: entry checks, the candidate's parts, event session and harness, the
// agent stop, and the swap.
#include "coding/runtime/rebuild.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "base/async/runtime.hpp"
#include "base/log.hpp"
#include "coding/parts/relist_session.hpp"
#include "coding/permission_settings/live_working_dir.hpp"
#include "coding/runtime/agent_stop.hpp"
#include "coding/runtime/config_strings.hpp"
#include "coding/runtime/conversation_notices.hpp"
#include "coding/runtime/rebuild_plan.hpp"
#include "coding/runtime/reconfigure.hpp"
#include "coding/runtime/runtime_task.hpp"
#include "coding/runtime/runtime_task_commands.hpp"
#include "coding/runtime/session_log.hpp"
#include "coding/runtime/session_mode.hpp"
#include "coding/runtime/session_upkeep.hpp"
#include "coding/runtime/shared_operations.hpp"
#include "coding/runtime/skill_reload.hpp"
#include "coding/runtime/snapshot.hpp"
#include "coding/runtime/start_options.hpp"
#include "coding/runtime/startup_trace.hpp"

namespace quorvel::coding::runtime {

namespace rebuild_detail {

// Carries out one rebuild of a live runtime as a transaction. rebuild_runtime turns away commands
// it cannot serve, obtains a plan and gives it to Rebuilding, whose run builds candidate parts
// beside the running ones; with_candidate then opens the session and composes the harness, and
// swap installs both. The running agent is stopped only once the candidate is complete, so an
// earlier failure just discards the candidate and restores the saved phase. The generation and
// transaction_in_progress guard the shared state: a command with an outdated generation, or one
// arriving during a transaction, is answered as busy.
constexpr std::string_view kReloaded =
    "The person reloaded plugins, skills and MCP servers; the tools and skills available to you may have changed.";
constexpr std::string_view kReconfigured = "runtime reconfigured";
constexpr std::string_view kCannotCompose = "this runtime cannot compose a new harness";

// This byte goes out in OperationStarted and OperationFinished, so renumbering RebuildKind changes
// what readers of those events receive.
std::uint8_t kind_byte(RebuildKind kind) { return static_cast<std::uint8_t>(kind); }

// Only the presence of an override counts: a Reload carrying an empty override text is not plain
// and takes the full rebuild.
bool is_plain_reload(const RebuildRequest& request) {
    const auto* reload = std::get_if<rebuild::Reload>(&request.request);
    return reload && !reload->binding_override;
}

// What the runtime keeps across a rebuild: its control handle and the tools it added after the
// start. A reload shares the live mode switches; a new binding starts from copies of their values.
void take_over_shared(const parts::RuntimeParts& old, parts::RuntimeParts& candidate, const RebuildPlan& plan) {
    candidate.runtime_control = old.runtime_control;
    if (old.live_working_dir) candidate.live_working_dir = old.live_working_dir;
    for (const kernel::ToolHandle& tool : old.tools.added_tools) candidate.tools.add_tool(tool);
    // An adopted binding belongs to a candidate built with an ephemeral choice, so its session is
    // replaced here with the running one. with_candidate relies on this when it skips
    // event_session for such a plan.
    if (plan.adopt_binding) candidate.session = old.session;
    if (plan.kind == RebuildKind::Reload) {
        // The pointers themselves are copied, so both sets of parts refer to the same switches,
        // and a mode toggled while the rebuild is under way holds for whichever set ends up
        // running.
        candidate.plan_mode = old.plan_mode;
        candidate.auto_mode = old.auto_mode;
        candidate.accept_edits_mode = old.accept_edits_mode;
        candidate.execution_restriction = old.execution_restriction;
        candidate.auto_approve = old.auto_approve;
        // A reload that names a new binding text keeps the seed the candidate was built with.
        if (!plan.new_binding_text) candidate.runtime_state = old.runtime_state;
        return;
    }
    // Here the candidate keeps its own switches and receives only the values of this moment;
    // storing into them later does not touch the old parts.
    candidate.plan_mode->store(old.plan_mode->load());
    candidate.auto_mode->store(old.auto_mode->load());
    candidate.accept_edits_mode->store(old.accept_edits_mode->load());
    candidate.execution_restriction->store(old.execution_restriction->load());
    candidate.auto_approve->store(old.auto_approve->load());
}

// Rows keep one another alive through the framework core (and the session's lease with them):
// taking them down is what lets the tree go.
void take_down(const std::shared_ptr<plexus::App>& app) {
    // A null app is normal: run calls this even when the fault came before with_candidate had
    // composed a tree.
    if (!app) return;
    try {
        app->unmount_all();
    } catch (const std::exception& e) {
        QV_WARN(startup::kTarget, "taking a coding tree down failed", {"error", std::string(e.what())});
    }
}

// The first error stays in front. For example, "open failed" with the cleanup error "disk full"
// becomes "open failed; candidate cleanup failed: disk full"; without a cleanup error the text is
// unchanged.
std::string with_cleanup(std::string error, const std::optional<std::string>& cleanup) {
    if (!cleanup) return error;
    return error + "; candidate cleanup failed: " + *cleanup;
}

// Borrows the state and the command by reference, so it must live within the rebuild_runtime call
// that made it. The plan is owned, and swap moves its configuration out.
struct Rebuilding {
    RuntimeState& state;
    command::Rebuild& command;
    RebuildPlan plan;
    RuntimePhase saved_phase = RuntimePhase::Idle;

    // A failure before the stop: the candidate goes, the running parts and phase stay.
    async::Task<void> fail_before_swap(std::string error, parts::RuntimeParts& candidate) {
        auto discard = [&]() { return discard_uncommitted_session(plan.kind, candidate); };
        // Discarding runs as a blocking task, off the runtime's own task. The lambda borrows the
        // candidate, which outlives it because the coroutine waits here for the result.
        std::optional<std::string> cleanup = co_await async::spawn_blocking(discard);
        publish_phase(state, saved_phase);
        (void)command.reply.send(RuntimeError::reconfigure_failed(with_cleanup(std::move(error), cleanup)));
    }

    void publish_new_notices(const parts::RuntimeParts& old, const parts::RuntimeParts& candidate) {
        for (const std::string& notice : candidate.notices) {
            // Notices are matched by exact text. With old notices A and B and candidate notices B
            // and C, only C is emitted, so a reload does not repeat warnings the person has
            // already seen.
            if (std::find(old.notices.begin(), old.notices.end(), notice) != old.notices.end()) continue;
            emit(state, live::Notice{notice});
        }
    }

    void tell_agent(const RuntimeConfig& before) {
        // The request is examined rather than the plan's kind, because ApplyConfig and Reload both
        // plan as RebuildKind::Reload but need different notes. Other requests queue nothing. It
        // must run after state.config is replaced, since the model notice compares the earlier
        // configuration with the current one.
        if (std::holds_alternative<rebuild::ApplyConfig>(command.request->request)) {
            if (auto notice = model_change_notice(before, state.config)) state.pending_notes.push_back(std::move(*notice));
        } else if (std::holds_alternative<rebuild::Reload>(command.request->request)) {
            state.pending_notes.push_back(system_reminder(kReloaded));
        }
    }

    void forget_old_binding() {
        state.turn_record.reset();
        state.in_memory_conversation.reset();
        // The field is emptied before the event is emitted, and the event carries the id of the
        // intervention that was waiting. Nothing is emitted when none was.
        if (std::optional<kernel::session::Intervention> pending = std::exchange(state.pending_intervention, std::nullopt))
            emit(state, live::PolicyInterventionCleared{pending->id});
    }

    async::Task<void> swap(parts::RuntimeParts candidate, ComposedHarness harness, const StopOutcome& outcome) {
        const std::uint8_t kind = kind_byte(plan.kind);
        // Must precede the exchange of state.parts below, because the snapshot is taken for the
        // session that is ending.
        refresh_memory_snapshot(state.parts->session, outcome, state.in_memory_conversation);
        publish_new_notices(*state.parts, candidate);
        // Worked out while state.parts still holds the old session. A rebind from session A to B
        // gives true and leads to a relisting; resuming A while A is running gives false.
        const bool other_session = plan.kind == RebuildKind::Rebind &&
                                   candidate.session.session_id != state.parts->session.session_id;
        // The old tree and parts are held in locals instead of being destroyed at once, so they
        // stay alive until the new engine, provider and configuration are in place.
        std::shared_ptr<plexus::App> old_app = std::exchange(state.app, std::move(harness.composed.app));
        std::optional<parts::RuntimeParts> old_parts = std::exchange(state.parts, std::move(candidate));
        if (other_session) {
            auto relist = [&]() { parts::relist_resumed_session(*state.parts); };
            co_await async::spawn_blocking(relist);
        }
        state.harness_kit.providers = std::move(harness.composed.providers);
        // The engine is looked up in the new app, so this has to follow the exchange of state.app.
        state.engine = engine_of_app(state.app);
        state.provider = std::move(harness.provider);
        RuntimeConfig before = std::exchange(state.config, std::move(plan.config));
        // Only now is the runtime in the new directory: a rebuild that fails before the swap leaves
        // the approvals of the serving tree valid.
        if (state.parts->live_working_dir) state.parts->live_working_dir->set(state.config.settings.working_dir);
        // From here on, commands that carry the previous generation fail the check in
        // rebuild_runtime. If the generation goes from 4 to 5, a rebuild still naming 4 gets busy.
        advance_generation(state);
        set_provider_ready(state);
        state.turn_record.reset();
        state.cancellation_pending = false;
        tell_agent(before);
        // A reload, which includes an applied configuration, keeps the in-memory conversation and
        // any pending intervention; every other kind leaves the old binding, to which they
        // belonged.
        if (plan.kind != RebuildKind::Reload) forget_old_binding();
        if (state.ends.config_strings) {
            ConfigStrings strings = selection_strings(state.config);
            publish_config_strings(*state.ends.config_strings, std::move(strings.model), std::move(strings.provider));
        }
        // The old tree goes before the answer, so that the session it held is free again.
        take_down(old_app);
        old_app.reset();
        old_parts.reset();
        publish_phase(state, RuntimePhase::Idle);
        // Read after the generation has advanced, so the envelope and the reply both name the new
        // generation, which the requester needs for its next command.
        const RuntimeBinding binding = binding_identity(state.generation, state);
        emit_binding_envelope(state.ends.emitter, binding, BoundParts{*state.parts, state.config, static_cast<std::uint8_t>(current_mode(*state.parts))});
        if (plan.kind == RebuildKind::ChangeDirectory)
            emit(state, live::OperationDetails{{state.config.settings.working_dir.string()}});
        emit(state, live::OperationFinished{kind});
        (void)command.reply.send(binding);
    }

    async::Task<void> run() {
        // Must be saved before Switching is published, or a failed rebuild would restore Switching
        // and the runtime would appear stuck in it.
        saved_phase = state.phase;
        publish_phase(state, RuntimePhase::Switching);
        emit(state, live::OperationStarted{kind_byte(plan.kind)});

        // The old parts stay in place throughout this wait. On failure there is no candidate to
        // discard, so restoring the phase and replying is enough.
        auto built = co_await preflight_parts(state, plan);
        if (!built) {
            publish_phase(state, saved_phase);
            (void)command.reply.send(std::move(built).error());
            co_return;
        }
        parts::RuntimeParts candidate = std::move(*built);
        // Has to come before composing, because the harness is built from the candidate and must
        // see the carried-over tools, session and mode switches.
        take_over_shared(*state.parts, candidate, plan);
        // A callee that throws or a cancellation must not leave the candidate's session files or
        // its tree (which holds the candidate's lease) behind; once swapped in, they are the runtime's.
        std::shared_ptr<plexus::App> candidate_app;
        bool swapped = false;
        std::exception_ptr fault;
        try {
            co_await with_candidate(candidate, candidate_app, swapped);
        } catch (...) {
            // A coroutine cannot await inside a catch handler, so the exception is only stored
            // there and dealt with below.
            fault = std::current_exception();
        }
        // Without an exception with_candidate has finished its own work: it either swapped or
        // discarded the candidate and replied.
        if (!fault) co_return;
        if (!swapped) {
            // The tree goes before the session files, because it holds the candidate's lease on
            // them.
            take_down(candidate_app);
            (void)discard_uncommitted_session(plan.kind, candidate);
        }
        std::rethrow_exception(fault);
    }

    async::Task<void> with_candidate(parts::RuntimeParts& candidate, std::shared_ptr<plexus::App>& candidate_app,
                                     bool& swapped) {
        // The candidate's deferred session files are written before its tree is composed: the tree's
        // persistence would otherwise try to create them a second time at its first write.
        if (!plan.adopt_binding) {
            auto open = [&]() { return event_session(candidate); };
            Result<void> opened = co_await async::spawn_blocking(open);
            if (!opened) {
                std::string error = opened.error().to_string();
                co_await fail_before_swap(std::move(error), candidate);
                co_return;
            }
        }
        auto composed = co_await compose_harness_for(state, candidate, plan.config);
        // Two outcomes count as failure: an error, which brings its own text, and a success
        // holding no harness, which is reported with kCannotCompose.
        if (!composed || !*composed) {
            std::string error =
                composed ? std::string(kCannotCompose) : composed.error().to_string();
            co_await fail_before_swap(std::move(error), candidate);
            co_return;
        }
        ComposedHarness harness = std::move(**composed);
        // This second reference lets run take the tree down if any later step throws before the
        // swap.
        candidate_app = harness.composed.app;

        // From here the running agent is being stopped. Everything that can fail while building
        // the candidate lies above, so such a failure never costs the person a turn in progress.
        const bool ended = end_goal_and_loop(state, RuntimePhase::Switching, kReconfigured);
        cancel_open_work(state);
        StopOutcome outcome = co_await stop_active_agent(state, MemberStop::CancelFirst);
        // If a goal or loop was ended but the stop reported no turn end code, the outcome is
        // recorded as cancelled, so that later steps do not see it as having no ending.
        if (ended && outcome.end_code == kNoTurnEndCode) outcome.end_code = static_cast<std::uint8_t>(kernel::StopReason::Cancelled);
        // Waiters are answered while state.parts still describes the session they asked about;
        // after the swap it would describe the candidate.
        co_await answer_snapshot_waiters(state, outcome);
        // By now the agent has been stopped, so unlike fail_before_swap this branch does not
        // republish the saved phase; it records the reason in stop_reason and discards the
        // candidate, tree first.
        if (auto failed = settle_stopped_agent(state, outcome)) {
            state.stop_reason = failed->text();
            take_down(harness.composed.app);
            auto discard = [&]() { return discard_uncommitted_session(plan.kind, candidate); };
            std::optional<std::string> cleanup = co_await async::spawn_blocking(discard);
            (void)command.reply.send(RuntimeError::reconfigure_failed(with_cleanup(failed->text(), cleanup)));
            co_return;
        }
        // Set before swap is entered because the candidate is moved from on the next line. An
        // exception inside swap must not make run discard files the runtime now owns.
        swapped = true;
        co_await swap(std::move(candidate), std::move(harness), outcome);
    }
};

}  // namespace rebuild_detail

async::Task<void> rebuild_runtime(RuntimeState& state, command::Rebuild& command) {
    namespace d = rebuild_detail;
    // Both conditions give busy: the requester either saw an older binding or came while another
    // rebuild was under way.
    if (command.generation != state.generation || state.transaction_in_progress) {
        (void)command.reply.send(RuntimeError::busy());
        co_return;
    }
    if (!state.parts) {
        (void)command.reply.send(RuntimeError::unavailable());
        co_return;
    }
    if (!command.request) {
        (void)command.reply.send(RuntimeError::reconfigure_failed("no rebuild was asked for"));
        co_return;
    }
    const RebuildRequest& request = *command.request;
    // With no turn active, held or in flight and an engine present, a plain reload may be met by
    // reloading skills alone. A false result falls through to the full rebuild.
    if (d::is_plain_reload(request) && !state.active_turn && !state.held_turn && !state.turn_in_flight && state.engine) {
        const bool done = co_await reload_skills_only(state, command.reply);
        if (done) co_return;
    }
    auto planned = plan_rebuild(state, request);
    if (!planned) {
        (void)command.reply.send(std::move(planned).error());
        co_return;
    }
    // Counts as success: the requester gets the current binding, and the generation stays as it is
    // because nothing was replaced.
    if (std::holds_alternative<RebuildUnchanged>(*planned)) {
        (void)command.reply.send(binding_identity(state.generation, state));
        co_return;
    }
    RebuildPlan plan = std::get<RebuildPlan>(std::move(*planned));
    // During an active turn only a reload without a kept session may go on. A reload of a stored
    // session has same_session set and is refused, as are new sessions, rebinds and directory
    // changes.
    if (state.active_turn && (plan.same_session || plan.kind != RebuildKind::Reload)) {
        (void)command.reply.send(RuntimeError::busy());
        co_return;
    }
    // Without the start's options, assembly and factory nothing like the running parts can be built,
    // and nothing is written for a candidate that could never run.
    const StartOptions* options = state.harness_kit.options.get();
    if (!state.harness_kit.assembly || !options || !options->provider_factory) {
        (void)command.reply.send(RuntimeError::reconfigure_failed(std::string(d::kCannotCompose)));
        co_return;
    }
    // Raised after the last early return, so no refusal above has to lower it, and before run
    // first suspends, so a command handled during that wait finds it set.
    state.transaction_in_progress = true;
    d::Rebuilding transaction{state, command, std::move(plan)};
    co_await transaction.run();
    state.transaction_in_progress = false;
}

}  // namespace quorvel::coding::runtime
