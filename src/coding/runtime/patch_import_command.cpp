// The patch import command.
#include "coding/runtime/patch_import_command.hpp"

#include "base/async/clock_recv.hpp"
#include "capabilities/shell/sensitive_paths.hpp"
#include "capabilities/world/fs_seam.hpp"
#include "coding/runtime/patch_import_task.hpp"
#include "harness/agent.hpp"
#include "harness/input_artifacts.hpp"
#include "harness/seams.hpp"
#include "plexus/service.hpp"

namespace quorvel::coding::runtime {

namespace {

// Carries out one patch import for the runtime. import_patch turns away a command that comes at
// the wrong time, finds the top-level agent it names, and fills a PatchImportJob from that agent's
// file system and folders and the runtime's working directory. The job then runs as a separate
// task while await_import waits for its answer against the runtime's clock. Each path through
// import_patch sends one reply, and past the limit the job is told to stop through its cancel
// token.
harness::AgentRef top_level_agent(const harness::AgentRegistry& registry, const std::string& session_id) {
    for (const harness::AgentRef& agent : harness::agent::registry_list(registry)) {
        if (!agent->parent_session_id() && agent->session()->id() == session_id) return agent;
    }
    return nullptr;
}

// The import's result, or none when the limit passed first.
async::Task<std::optional<Result<std::string>>> await_import(const Clock& clock,
                                                             async::OneshotReceiver<Result<std::string>>& answer) {
    // The deadline is a point on the monotonic clock, ten seconds after this call. Only timed_out
    // becomes an empty optional; another receive error means that no answer is coming, and is
    // returned as an ordinary failed Result so that the caller does not report it as a timeout.
    auto got = co_await async::recv_by(clock, answer, clock.mono_now() + kPatchImportLimit);
    if (got) co_return std::move(*got);
    if (got.error().kind() == ErrorKind::timed_out) co_return std::nullopt;
    co_return Result<std::string>(Error("patch import ended without an answer"));
}

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
async::Task<void> import_patch(RuntimeState& state, command::ImportPatch& request) {
    if (request.generation != state.generation || state.active_turn || state.turn_in_flight ||
        !state.open_requests.empty()) {
        (void)request.reply.send(RuntimeError::busy());
        co_return;
    }
    // Without an app there is no core to ask, so the registry stays null and the check below
    // answers unavailable before anything dereferences state.app.
    std::shared_ptr<harness::AgentRegistry> registry =
        state.app ? harness::service::lookup_agents(*state.app->core, plexus::kRootRealm) : nullptr;
    if (!state.parts || !state.parts->session.session_id || !registry) {
        (void)request.reply.send(RuntimeError::unavailable());
        co_return;
    }
    // A session id that belongs to an agent with a parent finds nothing here, so it is refused
    // just like an unknown id.
    harness::AgentRef agent = top_level_agent(*registry, request.session_id);
    if (!agent) {
        (void)request.reply.send(RuntimeError::command_refused(std::string(kPatchOfOtherSession)));
        co_return;
    }
    plexus::PlexusCore& core = *state.app->core;
    const plexus::RealmId realm = agent->context().realm();
    auto fs = plexus::service::lookup<plexus::seams::Fs>(core, realm);
    auto dir = harness::input_artifacts::session_dir(core, *agent);
    if (!fs || !dir) {
        (void)request.reply.send(RuntimeError::unavailable());
        co_return;
    }
    auto dirs = harness::service::require_product_dirs(core, realm);
    if (!dirs) {
        (void)request.reply.send(RuntimeError::command_refused(dirs.error().message()));
        co_return;
    }

    PatchImportJob job;
    job.patch = std::move(request.patch);
    job.root = state.config.settings.working_dir;
    job.world = fs->backend();
    job.artifact_dir = std::move(*dir);
    job.gate = std::make_shared<const capabilities::shell::sensitive_path::SensitivePaths>(**dirs);
    // The job gets a copy of this token, and this function keeps its own so that it can still
    // cancel after the job has been moved away.
    const async::CancelToken import_token = async::CancelToken().child();
    job.cancel = import_token;
    auto answer = patch_import::run_blocking(std::move(job));
    auto outcome = co_await await_import(*state.clock, answer);
    // The outcome has two layers: an empty optional is the timeout, and a filled one holds the
    // import's own success or error. Cancelling does not wait for the task to end, so its later
    // answer goes unread.
    if (!outcome) {
        import_token.cancel();
        (void)request.reply.send(RuntimeError::command_refused(std::string(kPatchImportTimedOut)));
    } else if (*outcome) {
        (void)request.reply.send(std::move(**outcome));
    } else if (outcome->error().kind() == ErrorKind::cancelled) {
        (void)request.reply.send(RuntimeError::cancelled());
    } else {
        (void)request.reply.send(RuntimeError::command_refused(outcome->error().message()));
    }
}
#pragma GCC diagnostic pop

}  // namespace quorvel::coding::runtime
