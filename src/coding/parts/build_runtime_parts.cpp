// Builds the parts of one coding session: tools, instructions, skills, session binding, notices.
#include "coding/parts/build_runtime_parts.hpp"

#include <algorithm>

#include "base/async/runtime.hpp"
#include "capabilities/session/instructions.hpp"
#include "capabilities/tools/builtin.hpp"
#include "coding/parts/part_switches.hpp"
#include "coding/parts/prompt_sources.hpp"
#include "coding/parts/session_binding.hpp"
#include "coding/parts/subagent_parts.hpp"
#include "coding/parts/workspace_stores.hpp"
#include "coding/permission_settings/live_working_dir.hpp"
#include "capabilities/session/rewind_recover.hpp"
#include "config/env_text.hpp"
#include "config/switches.hpp"
#include "coding/runtime/startup_trace.hpp"

namespace quorvel::coding::parts {

namespace assembly {

// Names the built-in registration may provide, in the order they are listed.
constexpr std::string_view kBuiltinToolNames[] = {
    "read_file", "write_file",     "edit_file", "list_directory", "open_file",    "bash",   "grep",
    "glob",      "search_replace", "ast_grep",  "todowrite",      "fetch_output", "memory", "request_user_input"};

// Looked up after the code-graph service has run. A name it did not register is skipped, so this
// list may be longer than what a session really gets.
constexpr std::string_view kCodeGraphToolNames[] = {"list_symbols",  "read_symbol",   "find_references",
                                                    "trace_callers", "trace_callees", "trace_chain",
                                                    "blast_radius",  "file_dependencies"};

// Length of parts.approval_sets. The set in parts.approvals is separate and not counted, so
// create_shared_objects makes 1 + 5 = 6 sets.
constexpr std::size_t kApprovalSetCount = 5;

// A name is listed only once its tool is in the registry: a service that registered nothing
// leaves no name the model would be offered without a tool behind it.
bool list_if_registered(ToolSet& tools, std::string_view name, bool host) {
    if (!tools.registry.find(name)) return false;
    std::string owned(name);
    if (std::find(tools.tool_names.begin(), tools.tool_names.end(), owned) == tools.tool_names.end())
        tools.tool_names.push_back(owned);
    // The host list has its own duplicate check: a name already in tool_names is still added here
    // when `host` is true. This is the last use of `owned`, which is why it may be moved.
    if (host && std::find(tools.host_tool_names.begin(), tools.host_tool_names.end(), owned) ==
                    tools.host_tool_names.end())
        tools.host_tool_names.push_back(std::move(owned));
    return true;
}

// Takes a name off a list only; the tool itself stays in the registry. A name that is not there is
// no error.
void drop_name(std::vector<std::string>& names, std::string_view name) {
    std::erase_if(names, [&](const std::string& n) { return n == name; });
}

// A shared optional that starts without a value. The text is the guard's only argument, so the
// optional inside is default-constructed, and each holder of the pointer sees what another one
// puts in.
template <typename T>
SharedSlot<T> empty_slot(std::string_view poisoned) {
    return std::make_shared<Guarded<std::optional<T>>>(poisoned);
}

SharedFlag new_flag(bool value) { return std::make_shared<Guarded<bool>>("runtime flag poisoned", value); }


// Steps of the "tools" phase: registration, switches and the subagent settings.
Result<void> assemble_tools(RuntimeParts& parts, const PartsRequest& request, const runtime::RuntimeConfig& config,
                            const EnvSnapshot& env, const PartsServices& services, bool& subagents_on) {
    const runtime::RuntimeSettings& settings = config.settings;
    ToolSet& tools = parts.tools;
    // Both flags are made with or without tools. The automation check below is built from the
    // first one, so it has to exist by then.
    parts.automation_approved = new_flag(false);
    parts.tools_flag = new_flag(false);

    if (request.with_tools) {
        if (settings.schedule_service) {
            AutomationCheck check{parts.automation_approved, settings.automation_approval};
            for (kernel::ToolHandle& tool : services.automation_tools(settings.schedule_service, check)) {
                // The name is taken out before the handle is moved into the registry; after the
                // move the handle can no longer be asked for it.
                std::string name = tool->name();
                tools.registry.insert(std::move(tool));
                list_if_registered(tools, name, /*host=*/true);
            }
        }
        capabilities::tools::register_builtin_tools(tools.registry, settings.allow_images, settings.product_dirs);
        for (std::string_view name : kBuiltinToolNames) list_if_registered(tools, name, /*host=*/false);
    }

    // with_tools is part of all three switches, so a session without tools has them off whatever
    // the environment or the settings say.
    const bool ask_user_on = request.with_tools && request.with_request_user_input && request_user_input_enabled(env);
    tools.todo_enabled = request.with_tools && todo_tool_setting(settings.todo_default, env);
    subagents_on = request.with_tools && subagent_switch(request.with_subagent, config::env_text(env, "QUORVEL_SUBAGENT"));

    if (!tools.todo_enabled) drop_name(tools.tool_names, "todowrite");
    // The built-in loop has already put the name in tool_names, so an enabled tool only needs the
    // host list as well. In the other cases, including a switch that is on with no tool
    // registered, the name is dropped.
    if (ask_user_on && tools.registry.find("request_user_input"))
        tools.host_tool_names.emplace_back("request_user_input");
    else
        drop_name(tools.tool_names, "request_user_input");

    if (request.with_tools) {
        services.code_graph_tools(tools.registry, settings.product_dirs.project_dir_name);
        for (std::string_view name : kCodeGraphToolNames) list_if_registered(tools, name, /*host=*/false);

        // Two conditions guard the name: the service must report success and the registry must
        // hold the tool.
        if (services.lsp_tool(tools.registry, settings.lsp)) list_if_registered(tools, "lsp", /*host=*/true);

        if (!request.external_agents.empty()) {
            RegisteredAgents agents = services.external_agents(tools.registry, request.external_agents);
            // The notices are kept for whatever the service returned, even when an agent's name
            // fails the registry check on the next line and is not listed.
            parts.notices.insert(parts.notices.end(), agents.notices.begin(), agents.notices.end());
            for (const std::string& name : agents.names) list_if_registered(tools, name, /*host=*/true);
        }

        if (config::parse_flag(config::env_text(env, "QUORVEL_VERROW"), settings.verrow_tools)) {
            auto names = services.verrow_tools(tools.registry, settings.product_dirs.user_data_dir);
            // The only error this function returns. It ends the whole build: build_runtime_parts
            // hands it on before the instructions are read or a session is bound.
            if (!names) return std::move(names.error()).context("Verrow tool setup failed");
            for (const std::string& name : *names) list_if_registered(tools, name, /*host=*/true);
        }

        // Offline mode keeps both web tools out of the registry itself, not merely off the list of
        // names.
        if (request.with_web && !services.offline_on()) {
            services.web_fetch(tools.registry);
            services.web_search(tools.registry, web_search_provider(settings.web_search.provider, env));
            list_if_registered(tools, "web_fetch", /*host=*/false);
            list_if_registered(tools, "web_search", /*host=*/false);
        }

        if (request.with_code_review) {
            // parts and the review setup share this slot, which is still empty when the tool is
            // registered. A provider placed in it later through parts is seen through the setup's
            // pointer too.
            parts.review_slot = empty_slot<std::shared_ptr<capabilities::provider::Provider>>("review slot poisoned");
            ReviewSetup review;
            review.slot = parts.review_slot;
            review.provider.model = settings.model ? settings.model->model : std::string();
            review.provider.stream_idle_timeout = config.stream_idle_timeout;
            review.provider.first_token_timeout = config.first_token_timeout;
            review.provider.interaction_timeout = config.interaction_timeout.value_or(runtime::kInteractionTimeout);
            review.provider.context_window = settings.context_window;
            review.product_dirs = settings.product_dirs;
            review.tool_loop_thresholds = config.tool_loop_thresholds;
            review.background_sessions = request.background_sessions;
            services.code_review(tools.registry, std::move(review));
            // With no tool in the registry nothing would read the slot, so parts lets go of it. A
            // null review_slot then looks the same as a session started without code review.
            if (!list_if_registered(tools, "code_review", /*host=*/true)) parts.review_slot.reset();
        }
    }

    // The limits are worked out even when subagents are off, because the subagent state is built
    // from them in either case. Without a configuration the section's defaults are the starting
    // point, and the environment text may override the round limit.
    config::SubAgentConfig section = settings.config ? settings.config->subagent : config::SubAgentConfig{};
    SubagentLimits limits = round_limit_override(section.max_concurrent, section.max_rounds,
                                                 config::env_text(env, "QUORVEL_SUBAGENT_MAX_ROUNDS"));
    parts.subagent_state = new_subagent_state(limits);
    parts.conversation_provider =
        empty_slot<std::shared_ptr<capabilities::provider::Provider>>("conversation provider slot poisoned");
    // Only these two members depend on the switch; the state and the conversation provider slot
    // above are made for each session.
    if (subagents_on) {
        parts.subagent_slot = empty_slot<std::shared_ptr<capabilities::provider::Provider>>("subagent slot poisoned");
        parts.subagent_limits = limits;
    }
    return {};
}

// The "skills" phase: directories, instruction notices, the catalogue and the skill tools.
async::Task<void> assemble_skills(RuntimeParts& parts, const PartsRequest& request,
                                  const runtime::RuntimeConfig& config, const std::string& instructions,
                                  const PartsServices& services) {
    const runtime::RuntimeSettings& settings = config.settings;
    SkillDirs dirs = services.skill_dirs(config, request);
    parts.notices.insert(parts.notices.end(), dirs.notices.begin(), dirs.notices.end());
    // Dereferences session_context, so the instructions phase must have set it before this phase
    // starts.
    auto instruction_notices =
        capabilities::session::context::instruction_file_warnings(
            capabilities::session::context::instructions_once(*parts.session_context).files);
    parts.notices.insert(parts.notices.end(), instruction_notices.begin(), instruction_notices.end());

    // Runs on the blocking pool and captures by reference. That holds because the coroutine awaits
    // it at once, which keeps `dirs` and the request alive until it returns. Plugin folders are
    // scanned into the same registry after the ordinary ones, and only when tools are on.
    auto load = [&] {
        std::shared_ptr<SkillRegistry> skills = services.load_skills(dirs);
        if (request.with_tools) {
            for (const PluginSkillDir& dir : request.plugin_skill_dirs) services.scan_plugin_skills(*skills, dir);
        }
        return skills;
    };
    std::shared_ptr<SkillRegistry> skills = co_await async::spawn_blocking(load);
    // Collected once the load has finished, when the plugin folders have been scanned too.
    std::vector<std::string> warnings = services.take_skill_warnings(*skills);
    parts.notices.insert(parts.notices.end(), warnings.begin(), warnings.end());
    std::optional<std::string> block = services.render_skills(*skills, instructions);

    // Without tools skills_part stays unset, although the notices and warnings gathered above have
    // already been added to parts.notices.
    if (request.with_tools) {
        SkillsPart part;
        // The two vectors run in parallel: entry i of the sources belongs to entry i of the
        // directories, so they must be filled in step.
        for (const PluginSkillDir& dir : request.plugin_skill_dirs) {
            part.plugin_skill_sources.push_back(dir.source);
            part.plugin_skill_dirs.push_back(dir.dir);
        }
        part.skills_block = block;
        // An override leaves native_skill_dirs unset. Otherwise the user's folder comes first and
        // the project's second: with working directory /w and project directory name .p, the
        // second is /w/.p/skills.
        if (!request.skills_dirs_override)
            part.native_skill_dirs.emplace(settings.product_dirs.user_data_dir / "skills",
                                           settings.working_dir / settings.product_dirs.project_dir_name / "skills");
        part.skills = skills;
        services.skill_tools(parts.tools.registry, skills);
        list_if_registered(parts.tools, "use_skill", /*host=*/false);
        list_if_registered(parts.tools, "list_skills", /*host=*/false);
        parts.skills_part = std::move(part);
    }
}

// Fills in the shared state that needs no service call. It runs after the MCP registry has been
// decided, since the first value of the MCP status is derived from it.
void create_shared_objects(RuntimeParts& parts, const PartsRequest& request, const runtime::RuntimeSettings& settings) {
    parts.prompt_registry = harness::seams::new_prompt_registry();
    parts.approvals = std::make_shared<ApprovalSet>();
    // A new set on each pass. Filling the vector with copies of one pointer would make an approval
    // in one set appear in all of them.
    for (std::size_t i = 0; i < kApprovalSetCount; ++i)
        parts.approval_sets.push_back(std::make_shared<ApprovalSet>());
    // Starts as true when there is no MCP registry and as false when there is one. Only the sender
    // is kept, and the receiver made with it is dropped.
    auto [status, unused_receiver] = async::make_watch<bool>(parts.mcp.registry == nullptr);
    parts.mcp_status = std::make_shared<async::WatchSender<bool>>(std::move(status));
    parts.mcp_list = std::make_shared<Guarded<std::vector<std::string>>>("mcp list poisoned");
    parts.mcp_record = std::make_shared<Guarded<std::optional<std::string>>>("mcp record poisoned");
    parts.mcp_flag = new_flag(true);
    parts.mcp_counter = std::make_shared<Guarded<std::uint64_t>>("mcp counter poisoned", 0);
    parts.mcp_slot_a = empty_slot<std::string>("mcp slot poisoned");
    parts.mcp_slot_b = empty_slot<std::string>("mcp slot poisoned");
    parts.plan_mode = std::make_shared<std::atomic<bool>>(false);
    parts.auto_mode = std::make_shared<std::atomic<bool>>(false);
    parts.accept_edits_mode = std::make_shared<std::atomic<bool>>(false);
    parts.slot_a = empty_slot<std::string>("runtime slot poisoned");
    parts.runtime_state = std::make_shared<Guarded<RuntimeStateSeed>>(
        "runtime state poisoned", RuntimeStateSeed{settings.runtime_state_text, settings.runtime_state_byte});
    parts.slot_b = empty_slot<std::string>("runtime slot poisoned");
    parts.host_extension = request.host_extension;
}

// The session's workspace stores, then whatever rewind an earlier run left half-done settled.
WorkspaceStores open_and_settle_stores(const RuntimeParts& parts, const runtime::RuntimeSettings& settings,
                                       const EnvSnapshot& env) {
    namespace s = capabilities::session;
    WorkspaceStoresRequest request;
    // Dereferences the session store, so this function is for a session that has been bound and is
    // not ephemeral.
    request.session_dir = parts.session.session_store->dir;
    request.session_id = parts.session.session_id.value_or(std::string());
    request.lease = parts.session.event_session;
    request.working_dir = settings.working_dir;
    request.product_dirs = settings.product_dirs;
    // A plain pointer: parts keeps ownership, and the context must stay alive while the request is
    // in use.
    request.context = parts.session_context.get();
    request.env = env;
    WorkspaceStores stores = parts::open_workspace_stores(request);
    // Uses the directory, id and lease the stores were opened with. The stores are returned only
    // afterwards, so no caller works on them before recovery has been attempted.
    s::rewind::recover_pending(*stores.rewind, {{request.session_dir, request.session_id, request.lease},
                                                settings.product_dirs.user_data_dir,
                                                settings.product_dirs.project_dir_name,
                                                settings.working_dir,
                                                env});
    return stores;
}

}  // namespace assembly

// `config`, `env` and `services` are references that are used after suspension points, so the
// caller must keep them alive until the task has finished. The handed session, the request and the
// plugin hooks are held by value in the coroutine.
async::Task<Result<RuntimeParts>> build_runtime_parts(std::optional<HandedSession> handed, PartsRequest request,
                                                      std::vector<std::shared_ptr<HookDefinition>> plugin_hooks,
                                                      const runtime::RuntimeConfig& config, bool defer_session_files,
                                                      const EnvSnapshot& env, const PartsServices& services) {
    const runtime::RuntimeSettings& settings = config.settings;
    RuntimeParts parts;
    // The notices from the settings come first; each later phase appends its own, so their order
    // follows the order of the phases.
    parts.notices = settings.notices;
    parts.live_working_dir = std::make_shared<permission_settings::LiveWorkingDir>(settings.working_dir);

    const runtime::startup::PhaseTimer tools_phase = runtime::startup::phase_started("tools");
    bool subagents_on = false;
    // A failure returns from here, so services.phase_finished is not called for this phase.
    if (auto built = assembly::assemble_tools(parts, request, config, env, services, subagents_on); !built)
        co_return built.error();
    tools_phase.finish();
    services.phase_finished("tools");

    const runtime::startup::PhaseTimer instructions_phase = runtime::startup::phase_started("instructions");
    auto read_instructions = [&] {
        return capabilities::session::context::with_cached_instructions(
            session_context_source(settings.working_dir, settings.product_dirs.user_data_dir, env));
    };
    auto context = co_await async::spawn_blocking(read_instructions);
    // Shared because the session binding below receives the same context object and the workspace
    // stores are later opened with it.
    parts.session_context = std::make_shared<capabilities::session::context::SessionContext>(std::move(context));
    std::string instructions = capabilities::session::context::instructions_text(*parts.session_context);
    instructions_phase.finish();
    services.phase_finished("instructions");

    const runtime::startup::PhaseTimer skills_phase = runtime::startup::phase_started("skills");
    co_await assembly::assemble_skills(parts, request, config, instructions, services);
    skills_phase.finish();
    services.phase_finished("skills");

    // Stays null unless both switches are on. It has to be settled before create_shared_objects,
    // which reads it for the MCP status.
    if (request.with_tools && request.with_mcp) parts.mcp.registry = services.mcp_registry(config, request);

    const runtime::startup::PhaseTimer binding_phase = runtime::startup::phase_started("session_binding");
    // Asked before the choice is moved into the binding request; after that move the request's
    // variant no longer reliably tells which choice it held.
    const bool ephemeral = std::holds_alternative<SessionChoice::Ephemeral>(request.session_choice.value);
    SessionBindingRequest binding;
    binding.choice = std::move(request.session_choice);
    binding.working_dir = settings.working_dir;
    binding.product_dirs = settings.product_dirs;
    binding.handed = std::move(handed);
    binding.defer_session_files = defer_session_files;
    binding.session_context = parts.session_context;
    auto bound = co_await bind_session(std::move(binding));
    if (!bound) co_return bound.error();
    parts.session = std::move(*bound);
    parts.notices.insert(parts.notices.end(), std::make_move_iterator(parts.session.notices.begin()),
                         std::make_move_iterator(parts.session.notices.end()));
    // The entries were moved from, so what is left in them means nothing. Clearing keeps
    // parts.notices the one place to read them.
    parts.session.notices.clear();
    binding_phase.finish();
    services.phase_finished("session_binding");

    // An ephemeral session gets no session tools, workspace stores or rewind handles, so
    // workspace_stores and rewind_handles are left as they were.
    if (!ephemeral) {
        services.session_tools(parts.tools.registry, parts.session);
        assembly::list_if_registered(parts.tools, "recall", /*host=*/true);
        assembly::list_if_registered(parts.tools, "list_sessions", /*host=*/true);
        auto open_stores = [&] {
            return assembly::open_and_settle_stores(parts, settings, env);
        };
        WorkspaceStores stores = co_await async::spawn_blocking(open_stores);
        // The chosen model names the provider when there is one. Otherwise the provider type from
        // the settings is used and the model name is empty.
        const std::string provider = settings.model ? settings.model->provider : settings.provider_type;
        const std::string model = settings.model ? settings.model->model : std::string();
        parts.workspace_stores = std::make_shared<WorkspaceStores>(parts::stamp_snapshot_store(std::move(stores), provider, model));
        // Reads the slots from the stores just created, so it must follow the line above.
        parts.rewind_handles = std::make_shared<RewindHandles>(RewindHandles{parts.workspace_stores->rewind_slots});
    }

    // Needs the bound session, so it cannot move ahead of the binding phase. The references it
    // captures stay valid because it is awaited directly.
    auto load_hooks = [&] { return services.hooks_engine(config, plugin_hooks, parts.session); };
    parts.hooks_engine = co_await async::spawn_blocking(load_hooks);

    // The session tools above are listed even when tools are off, so the names are cleared here.
    // This must stay after the last call to list_if_registered.
    if (!request.with_tools) parts.tools.tool_names.clear();
    if (auto notice = todo_eager_notice(settings.todo_eager, settings.provider_type)) parts.notices.push_back(*notice);
    assembly::create_shared_objects(parts, request, settings);
    co_return parts;
}

async::Task<Result<RuntimeParts>> build_runtime_parts(std::optional<HandedSession> handed, PartsRequest request,
                                                      std::vector<std::shared_ptr<HookDefinition>> plugin_hooks,
                                                      const runtime::RuntimeConfig& config, bool defer_session_files) {
    // One table for the whole process, built on the first call. Its static lifetime keeps the
    // reference valid while the inner coroutine is suspended, and a temporary from process_env()
    // lives until the co_await expression ends.
    static const PartsServices services = standin_services();
    co_return co_await build_runtime_parts(std::move(handed), std::move(request), std::move(plugin_hooks), config,
                                           defer_session_files, process_env(), services);
}

}  // namespace quorvel::coding::parts
