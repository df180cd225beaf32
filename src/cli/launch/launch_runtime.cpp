// Turns a launch's options into a started coding runtime.
#include "cli/launch/launch_runtime.hpp"

#include <memory>

#include "base/async/runtime.hpp"
#include "base/build_info.hpp"
#include "base/clock.hpp"
#include "base/uuid.hpp"
#include "capabilities/coding/gateway_signer.hpp"
#include "capabilities/coding/provider_factory.hpp"
#include "capabilities/session/fork_session.hpp"
#include "capabilities/session/locks.hpp"
#include "capabilities/session/paths.hpp"
#include "capabilities/session/store_error.hpp"
#include "coding/on_harness/coding_assembly.hpp"
#include "coding/runtime/runtime_limits.hpp"
#include "coding/runtime/runtime_task_spine.hpp"

// g++ 12 reports Asio's own coroutine frame allocator as mismatched; the pairing is Asio's and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvel::cli {

namespace launch_runtime_detail {

namespace session = capabilities::session;
namespace parts = coding::parts;
namespace rt = coding::runtime;

// The session a launch binds, and the copy's lease when it continues a busy session.
struct SessionPick {
    parts::SessionChoice choice;
    std::optional<parts::HandedSession> handed;
    std::optional<std::pair<std::string, std::string>> forked;
};

bool held_elsewhere(const Error& error) {
    const session::SessionStoreError* store = session::store_error(error);
    return (store && store->as<session::store_err::SessionInUse>()) || session::is_lock_contention(error);
}

// Blocking file work. A session that is free is only checked here: the start takes its lease
// itself, so that a turn a dead runtime left unfinished is repaired before it is loaded.
Result<SessionPick> pick_session(const LaunchRequest& request) {
    SessionPick pick;
    if (request.ephemeral) {
        pick.choice.value = parts::SessionChoice::Ephemeral{};
        return pick;
    }
    if (!request.session_id) return pick;
    const std::string& id = *request.session_id;
    const rt::RuntimeSettings& settings = request.settings;
    const std::filesystem::path dir = session::project_sessions_dir(settings.product_dirs, settings.working_dir);
    auto lease = session::acquire_lease(dir, id);
    if (lease) {
        pick.choice.value = parts::SessionChoice::Resume{id};
        return pick;
    }
    if (!request.fork_if_busy || !held_elsewhere(lease.error())) return std::move(lease).error();
    const std::string copy_id = new_uuid_v4();
    const auto forked_at = static_cast<std::int64_t>(now_unix_ms());
    session::ForkedSession copy = QV_TRY(session::fork_session(dir, id, copy_id, forked_at));
    pick.choice.value = parts::SessionChoice::Resume{copy_id};
    pick.handed = parts::HandedSession{parts::session_store_for(settings.working_dir, settings.product_dirs),
                                       std::move(copy.lease)};
    pick.forked = std::make_pair(id, copy_id);
    return pick;
}

// The start's hooks into the runtime's state machine hold no state and outlive every runtime.
rt::RuntimeSpine& launch_spine() {
    static rt::CodingRuntimeSpine spine;
    return spine;
}

std::optional<std::string> bound_id(const parts::SessionChoice& choice) {
    if (const auto* resume = std::get_if<parts::SessionChoice::Resume>(&choice.value)) return resume->id;
    return std::nullopt;
}

}  // namespace launch_runtime_detail

std::string launch_provider_name(const coding::runtime::RuntimeSettings& settings) {
    if (settings.model && !settings.model->provider.empty()) return settings.model->provider;
    return settings.provider_type;
}

coding::parts::PartsRequest launch_tool_options(const coding::runtime::RuntimeSettings& settings, bool no_tools) {
    coding::parts::PartsRequest options;
    options.with_subagent = true;
    if (no_tools) {
        options.with_tools = false;
        options.with_mcp = false;
        options.with_web = false;
        options.with_code_review = false;
        options.with_request_user_input = false;
        return options;
    }
    options.external_agents = settings.external_agents;
    return options;
}

async::Task<Result<PreparedLaunch>> prepare_launch_runtime(LaunchRequest request) {
    namespace d = launch_runtime_detail;
    namespace rt = coding::runtime;
    const EnvSnapshot& env = request.env ? *request.env : process_env();

    auto pick = [&]() { return d::pick_session(request); };
    Result<d::SessionPick> picked = co_await async::spawn_blocking(pick);
    if (!picked) co_return std::move(picked).error();

    rt::RuntimeConfig config = rt::resolve_runtime_limits(request.settings, env);
    rt::StartOptions options;
    options.request = launch_tool_options(request.settings, request.no_tools);
    options.request.session_choice = picked->choice;
    options.handed_session = std::move(picked->handed);
    options.provider = rt::ProviderRequest{/*required=*/request.launch_kind != 4};
    auto factory = std::make_shared<const capabilities::coding::ProviderFactory>(
        std::string(build::kProgramName) + "/" + std::string(build::kVersion),
        capabilities::coding::process_signer_factory(), request.settings.product_dirs, &env);
    options.provider_factory = rt::provider_builder(std::move(factory));
    options.attended = false;
    options.parts_env = &env;

    std::optional<std::string> session_id = d::bound_id(picked->choice);
    // Without tools the tree's own tool rows are left out too, not only the session's tool set.
    coding::on_harness::HarnessOptions harness;
    harness.prompt_overrides = std::move(request.prompt_overrides);
    harness.tools = !request.no_tools;
    harness.web = !request.no_tools;
    auto assembly = coding::on_harness::coding_assembly(std::move(harness));
    auto started =
        co_await rt::start_coding_runtime(std::move(config), std::move(options), d::launch_spine(), std::move(assembly));
    if (!started) co_return Error(ErrorKind::other, started.error().message());
    // A new session's id is made by the start; the live view names the session it bound.
    if (!session_id && !request.ephemeral) {
        std::string bound = started->handle.live_view->lock()->session_id;
        if (!bound.empty()) session_id = std::move(bound);
    }
    co_return PreparedLaunch{std::move(*started), std::move(session_id), std::move(picked->forked)};
}

}  // namespace quorvel::cli

#pragma GCC diagnostic pop
