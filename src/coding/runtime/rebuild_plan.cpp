// Planning a rebuild and building the candidate's parts.
#include "coding/runtime/rebuild_plan.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "base/async/clock_recv.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/runtime.hpp"
#include "capabilities/session/ids.hpp"
#include "capabilities/session/paths.hpp"
#include "coding/parts/build_runtime_parts.hpp"
#include "coding/runtime/reconfigure.hpp"
#include "coding/runtime/start_options.hpp"
#include "coding/runtime/startup_trace.hpp"

namespace quorvel::coding::runtime {

namespace rebuild_plan_detail {

namespace fs = std::filesystem;
namespace session = capabilities::session;

using Planned = Result<std::variant<RebuildPlan, RebuildUnchanged>, RuntimeError>;

// Works out what a rebuild request means for the running runtime and builds the matching parts,
// only reading the runtime's state. plan_rebuild picks a planner by the request's type; the plans
// start from plan_from, which copies the running configuration, and then set the session choice
// and, where a lease is already held, hand it over. preflight_parts copies the plan's inputs and
// passes them to run_preflight, directly or, for a session switch, through race_preflight. The
// planners read state.parts without checking it, so the caller must make sure it is set first.
constexpr std::string_view kDataDirsChanged =
    "cannot change product data directories while keeping an active session; restart with the intended data "
    "directory and explicitly resume the session";
// The text spells out the limit, so it has to change together with kSwitchPreflightDeadline.
constexpr std::string_view kPreflightTimedOut = "session resume preflight timed out after 30 seconds";

bool same_data_dirs(const config::ProductDirs& a, const config::ProductDirs& b) {
    return a.user_data_dir == b.user_data_dir && a.project_dir_name == b.project_dir_name &&
           a.home_dir_name == b.home_dir_name;
}

// What a rebuild starts from: the start's request, bound anew below.
RebuildPlan plan_from(const RuntimeState& state, RebuildKind kind) {
    RebuildPlan plan;
    plan.kind = kind;
    plan.config = state.config;
    // Without start options the request keeps its default value; rebuild_runtime later refuses
    // such a plan before any parts are built.
    if (state.harness_kit.options) plan.request = state.harness_kit.options->request;
    return plan;
}

// The running session again, under the lease the runtime holds; a session whose files were never
// written cannot be opened, so its binding moves over instead.
void rebind_current(const RuntimeState& state, RebuildPlan& plan) {
    const parts::SessionBinding& binding = state.parts->session;
    // All three are needed to reopen a session. If one is missing the candidate gets an ephemeral
    // session and same_session stays false, which is what lets rebuild_runtime reload such a
    // runtime during an active turn.
    if (!binding.session_id || !binding.session_store || !binding.event_session) {
        plan.request.session_choice.value = parts::SessionChoice::Ephemeral{};
        return;
    }
    // Set before the index is looked for, so a session that is adopted because its files are not
    // written yet also counts as kept and is protected from a rebuild in mid-turn.
    plan.same_session = true;
    const std::string stored = session::storage_id(*binding.session_id);
    // The index decides whether the session exists on disk. Without one, a Resume would find
    // nothing to open, so the candidate is built as ephemeral and take_over_shared later puts the
    // running session in its place.
    if (!session::has_index(binding.session_store->dir, stored)) {
        plan.adopt_binding = true;
        plan.request.session_choice.value = parts::SessionChoice::Ephemeral{};
        return;
    }
    plan.request.session_choice.value = parts::SessionChoice::Resume{*binding.session_id};
    // Handing over the store and the event session spares the build from seeking a second lease on
    // a session this runtime already holds.
    plan.handed = parts::HandedSession{binding.session_store, binding.event_session};
}

// Turns the validator's error into a RuntimeError, so planners can return it unchanged. They call
// this before the id is put to any other use.
Result<void, RuntimeError> checked_session_id(const std::string& id) {
    if (auto valid = session::validate_session_id(id); !valid) {
        return RuntimeError::reconfigure_failed(valid.error().to_string());
    }
    return {};
}

Planned plan_resume(const RuntimeState& state, const rebuild::ResumeSession& resume) {
    if (auto valid = checked_session_id(resume.session_id); !valid) return std::move(valid).error();
    RebuildPlan plan = plan_from(state, RebuildKind::Rebind);
    plan.request.session_choice.value = parts::SessionChoice::Resume{resume.session_id};
    // The runtime's own lease is the only one it can get for its own session.
    const parts::SessionBinding& binding = state.parts->session;
    // An empty session_id never equals the requested text, so a runtime without a session hands
    // nothing over. Resuming a different session also leaves handed empty, and the build must then
    // obtain the lease itself.
    if (binding.session_id == resume.session_id && binding.event_session) {
        plan.handed = parts::HandedSession{binding.session_store, binding.event_session};
    }
    return plan;
}

Planned plan_switch(const RuntimeState& state, const rebuild::SwitchSession& to) {
    if (auto valid = checked_session_id(to.session_id); !valid) return std::move(valid).error();
    // A switch depends on the lease its requester prepared; unlike plan_resume it does not fall
    // back to the runtime's own.
    if (!to.lease) return RuntimeError::reconfigure_failed("no prepared session lease was given for " + to.session_id);
    // Leases are named by storage id, so the requested id is converted before comparing. A lease
    // for another session is refused here, before anything is built on it.
    if (to.lease->id != session::storage_id(to.session_id)) {
        return RuntimeError::reconfigure_failed("prepared session lease is for " + to.lease->id + ", not " +
                                                to.session_id);
    }
    const std::string shown = to.working_dir.string();
    if (!to.working_dir.is_absolute()) {
        return RuntimeError::invalid_working_directory("session working directory is not absolute: " + shown);
    }
    std::error_code ec;
    // The overload with an error code does not throw: a missing path and one that cannot be
    // examined both yield false and are refused alike.
    if (!fs::is_directory(to.working_dir, ec)) {
        return RuntimeError::invalid_working_directory("session working directory is not a directory: " + shown);
    }
    RebuildPlan plan = plan_from(state, RebuildKind::Rebind);
    // Only the plan's configuration takes the new directory. The running configuration keeps the
    // old one until the swap, so a failed switch has nothing to undo.
    plan.config.settings.working_dir = to.working_dir;
    plan.request.session_choice.value = parts::SessionChoice::Resume{to.session_id};
    // The store is left null because the requester supplies only a lease, whereas plan_resume can
    // pass on the running store as well.
    plan.handed = parts::HandedSession{nullptr, to.lease};
    // Having this token is what makes preflight_parts race the build against the deadline and the
    // cancellation.
    plan.switch_cancel = to.cancel;
    return plan;
}

Planned plan_change_directory(const RuntimeState& state, const rebuild::ChangeDirectory& change) {
    const fs::path& current = state.config.settings.working_dir;
    // A relative path starts from the runtime's directory, not the process's. From /work/app,
    // "../lib" gives /work/app/../lib, which canonical reduces to /work/lib if it exists.
    const fs::path asked = change.path.is_absolute() ? change.path : current / change.path;
    std::error_code ec;
    // Also resolves symbolic links, so two spellings of one directory compare equal below. It
    // fails if the path does not exist.
    const fs::path resolved = fs::canonical(asked, ec);
    if (ec) {
        return RuntimeError::invalid_working_directory("cannot change directory to " + asked.string() + ": " +
                                                       ec.message());
    }
    if (!fs::is_directory(resolved, ec)) {
        return RuntimeError::invalid_working_directory("working directory is not a directory: " + asked.string());
    }
    // Uses its own error code because failing to resolve the current directory, perhaps since
    // deleted, is no reason to refuse. The comparison is then skipped and the change goes ahead.
    std::error_code current_ec;
    const fs::path current_resolved = fs::canonical(current, current_ec);
    if (!current_ec && current_resolved == resolved) return RebuildUnchanged{};
    RebuildPlan plan = plan_from(state, RebuildKind::ChangeDirectory);
    plan.config.settings.working_dir = resolved;
    // A real change of directory starts a new session; the running one is not carried into the new
    // directory.
    plan.request.session_choice.value = parts::SessionChoice::New{};
    return plan;
}

Planned plan_apply_config(const RuntimeState& state, const rebuild::ApplyConfig& apply) {
    if (!apply.config) return RuntimeError::reconfigure_failed("no configuration was given");
    const bool bound = state.parts->session.session_id.has_value();
    // The data directories are compared only when a session is bound. A runtime without one may
    // change them, as no stored session would be left behind.
    if (bound && !same_data_dirs(apply.config->settings.product_dirs, state.config.settings.product_dirs)) {
        return RuntimeError::reconfigure_failed(std::string(kDataDirsChanged));
    }
    RebuildPlan plan = plan_from(state, RebuildKind::Reload);
    // Replaces the copy made by plan_from as a whole, so carrying over the shared services has to
    // come after this assignment or it would be overwritten.
    plan.config = *apply.config;
    (void)carry_shared_services(state.config, plan.config);
    rebind_current(state, plan);
    return plan;
}

// The preflight's inputs, owned by the preflight itself: a switch that gives up on it leaves it
// running to its end with nothing of the rebuild's.
struct PreflightInputs {
    std::shared_ptr<const StartOptions> options;
    RuntimeConfig config;
    parts::PartsRequest request;
    std::optional<parts::HandedSession> handed;
    // Borrowed, not owned: the clock must outlive a preflight that was given up on and is still
    // running.
    const Clock* clock = &system_clock();
};

async::Task<Result<parts::RuntimeParts, RuntimeError>> run_preflight(std::shared_ptr<PreflightInputs> in) {
    // A static table is built once, on first use, and stays valid for any preflight that takes a
    // reference to it below.
    static const parts::PartsServices standin_table = parts::standin_services();
    const StartOptions* options = in->options.get();
    std::vector<std::shared_ptr<parts::HookDefinition>> hooks;
    if (options && options->plugin_hooks) {
        const Clock::MonoTime started = in->clock->mono_now();
        auto loader = options->plugin_hooks;
        auto loaded = co_await async::spawn_blocking(loader);
        // The duration is recorded before the result is checked, so a failed load appears in the
        // startup trace too.
        startup::phase_finished("plugin_hooks", in->clock->mono_now() - started,
                                loaded ? startup::PhaseOutcome::ok : startup::PhaseOutcome::error);
        if (!loaded) co_return RuntimeError::reconfigure_failed(loaded.error().to_string());
        hooks = std::move(*loaded);
    }
    // These references may point into the options, which stay alive across the awaits because this
    // coroutine owns the inputs.
    const EnvSnapshot& env = options && options->parts_env ? *options->parts_env : process_env();
    const parts::PartsServices& services = options && options->parts_services ? *options->parts_services : standin_table;
    const bool defer = options && options->defer_session_files;
    // The handed session and the request are moved out, so one set of inputs serves a single
    // preflight.
    auto built = co_await parts::build_runtime_parts(std::move(in->handed), std::move(in->request), std::move(hooks),
                                                     in->config, defer, env, services);
    if (!built) co_return RuntimeError::reconfigure_failed(built.error().to_string());
    co_return std::move(*built);
}

using PreflightAnswer = Result<parts::RuntimeParts, RuntimeError>;

// Owns both the inputs and the sender, so it can run to its end after the race is over. The result
// of send is dropped because the receiver may be gone by then.
async::Task<void> preflight_into(std::shared_ptr<PreflightInputs> in, async::OneshotSender<PreflightAnswer> out) {
    PreflightAnswer answer = co_await run_preflight(std::move(in));
    (void)out.send(std::move(answer));
}

// Whichever comes first: the preflight's answer, the deadline on the runtime's clock, or the
// requester's cancellation.
async::Task<PreflightAnswer> race_preflight(std::shared_ptr<PreflightInputs> in, const async::CancelToken& cancel) {
    // Bound before the inputs are moved into the spawned task. The reference stays good because it
    // names the clock itself, not the pointer inside the inputs.
    const Clock& clock = *in->clock;
    const Clock::MonoTime deadline = clock.mono_now() + kSwitchPreflightDeadline;
    auto [sender, receiver] = async::make_oneshot<PreflightAnswer>();
    async::spawn(preflight_into(std::move(in), std::move(sender)), "rebuild-preflight");
    const bool real_clock = &clock == &system_clock();
    for (;;) {
        // Recomputed on each pass against a fixed deadline, so repeated short waits cannot stretch
        // the total limit.
        const auto remaining = deadline - clock.mono_now();
        if (remaining <= Clock::MonoTime::duration::zero()) {
            co_return RuntimeError::reconfigure_failed(std::string(kPreflightTimedOut));
        }
        // The wait below runs on the steady clock, which does not follow an injected clock. With
        // 30 seconds left, the system clock allows one wait of 30 seconds, while an injected clock
        // is read again after at most kInjectedClockSlice.
        const auto slice =
            real_clock ? remaining : std::min<Clock::MonoTime::duration>(remaining, async::kInjectedClockSlice);
        auto got = co_await receiver.recv_until(
            std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(slice),
            cancel);
        // Tested first, so an answer that has arrived is used even if the requester cancels at the
        // same moment.
        if (got) co_return std::move(*got);
        if (cancel.is_cancelled()) co_return RuntimeError::cancelled();
        // A timeout only means that the slice has ended; the loop goes round and the check at its
        // top decides whether the deadline has passed. Any other error ends the race.
        if (got.error().kind() != ErrorKind::timed_out) {
            co_return RuntimeError::reconfigure_failed(got.error().to_string());
        }
    }
}

}  // namespace rebuild_plan_detail

Result<std::variant<RebuildPlan, RebuildUnchanged>, RuntimeError> plan_rebuild(const RuntimeState& state,
                                                                               const RebuildRequest& request) {
    namespace d = rebuild_plan_detail;
    // The explicit return type is needed because the branches return different types, a plain
    // RebuildPlan in some and a full Planned in others.
    return std::visit(
        [&](const auto& asked) -> d::Planned {
            using Asked = std::decay_t<decltype(asked)>;
            if constexpr (std::is_same_v<Asked, rebuild::Reload>) {
                RebuildPlan plan = d::plan_from(state, RebuildKind::Reload);
                // Changes only this text in the copied configuration; the session is then rebound
                // as for a reload without an override.
                if (asked.binding_override) plan.config.settings.runtime_state_text = *asked.binding_override;
                d::rebind_current(state, plan);
                return plan;
            } else if constexpr (std::is_same_v<Asked, rebuild::ApplyConfig>) {
                return d::plan_apply_config(state, asked);
            } else if constexpr (std::is_same_v<Asked, rebuild::NewSession>) {
                RebuildPlan plan = d::plan_from(state, RebuildKind::NewSession);
                plan.request.session_choice.value = parts::SessionChoice::New{};
                return plan;
            } else if constexpr (std::is_same_v<Asked, rebuild::ResumeSession>) {
                return d::plan_resume(state, asked);
            } else if constexpr (std::is_same_v<Asked, rebuild::SwitchSession>) {
                return d::plan_switch(state, asked);
            } else {
                // Takes whatever the branches above did not, at present ChangeDirectory alone. A
                // new request type needs its own branch before this one.
                return d::plan_change_directory(state, asked);
            }
        },
        request.request);
}

async::Task<Result<parts::RuntimeParts, RuntimeError>> preflight_parts(const RuntimeState& state,
                                                                       const RebuildPlan& plan) {
    namespace d = rebuild_plan_detail;
    // The inputs are copied into shared storage rather than borrowed from the plan, because a
    // switch that times out or is cancelled returns while its preflight is still using them.
    auto inputs = std::make_shared<d::PreflightInputs>();
    inputs->options = state.harness_kit.options;
    inputs->config = plan.config;
    inputs->request = plan.request;
    inputs->handed = plan.handed;
    inputs->clock = state.clock;
    // Only a switch can be abandoned early. Other requests wait for the build however long it
    // takes.
    if (plan.switch_cancel) co_return co_await d::race_preflight(std::move(inputs), *plan.switch_cancel);
    co_return co_await d::run_preflight(std::move(inputs));
}

}  // namespace quorvel::coding::runtime
