// The table of services behind the parts assembly; those not built yet register nothing.
#include "coding/parts/parts_services.hpp"

#include "capabilities/session/list_sessions_tool.hpp"
#include "capabilities/session/recall_tool.hpp"
#include "capabilities/skills/render_available.hpp"
#include "capabilities/skills/skill_registry.hpp"
#include "capabilities/skills/use_skill.hpp"
#include "capabilities/web/search_settings.hpp"
#include "capabilities/web/web_fetch_tool.hpp"
#include "capabilities/web/web_search_tool.hpp"
#include "config/home.hpp"
#include "config/offline_state.hpp"

namespace quorvel::coding::parts {

SkillDirsInput skill_dirs_input(const runtime::RuntimeConfig& config, const PartsRequest& request,
                                const EnvSnapshot& env) {
    const runtime::RuntimeSettings& settings = config.settings;
    SkillDirsInput input;
    if (settings.config) input.extra_dirs = settings.config->skills.extra_dirs;
    input.working_dir = settings.working_dir;
    input.product_dir_name = settings.product_dirs.project_dir_name;
    input.home = config::profile_dir(env);
    if (request.skills_dirs_override)
        input.explicit_roots = std::vector<std::filesystem::path>{std::filesystem::path(*request.skills_dirs_override)};
    return input;
}

bool AutomationCheck::operator()() const { return automation_approval && approved && *approved->lock(); }

PartsServices standin_services() {
    PartsServices s;
    // Stand-in: the schedule_create/list/update/delete tools.
    s.automation_tools = [](const std::shared_ptr<ScheduleService>&, AutomationCheck) {
        return std::vector<kernel::ToolHandle>{};
    };
    // Stand-in: the eight code-graph tools.
    s.code_graph_tools = [](const kernel::ToolRegistry&, std::string_view) {};
    // Stand-in: the `lsp` tool over the language-server manager.
    s.lsp_tool = [](const kernel::ToolRegistry&, const runtime::RuntimeLspSettings&) { return false; };
    // Stand-in: the `subagent_<name>` tools of external coding agents.
    s.external_agents = [](const kernel::ToolRegistry&, const std::vector<runtime::ExternalAgent>&) {
        return RegisteredAgents{};
    };
    // Stand-in: verrow_repo, verrow_pr, verrow_issue and verrow_api over one REST client.
    s.verrow_tools = [](const kernel::ToolRegistry&, const std::filesystem::path&) -> Result<std::vector<std::string>> {
        return std::vector<std::string>{};
    };
    s.web_fetch = [](const kernel::ToolRegistry& tools) {
        tools.insert(std::make_shared<capabilities::web::web_fetch::WebFetchTool>());
    };
    s.web_search = [](const kernel::ToolRegistry& tools, const std::optional<std::string>& provider) {
        tools.insert(std::make_shared<capabilities::web::WebSearchTool>(
            capabilities::web::web_search_settings(provider.value_or(""))));
    };
    // Stand-in: the code_review tool.
    s.code_review = [](const kernel::ToolRegistry&, ReviewSetup) {};
    s.skill_dirs = [](const runtime::RuntimeConfig& config, const PartsRequest& request) {
        return resolve_skill_extra_dirs(skill_dirs_input(config, request, process_env()));
    };
    // The registry holds no skill until skill files are read.
    s.load_skills = [](const SkillDirs& dirs) {
        return capabilities::skills::registry::load_dirs_checked(dirs.roots, dirs.extra_roots);
    };
    s.scan_plugin_skills = [](SkillRegistry& skills, const PluginSkillDir& dir) {
        capabilities::skills::registry::scan_dir(skills, dir.dir, dir.source, dir.flag);
    };
    s.take_skill_warnings = [](SkillRegistry& skills) { return capabilities::skills::registry::take_new_warnings(skills); };
    s.render_skills = [](const SkillRegistry& skills, const std::string& instructions) {
        return capabilities::skills::skills_render_available(skills, instructions);
    };
    s.skill_tools = [](const kernel::ToolRegistry& tools, const std::shared_ptr<SkillRegistry>& skills) {
        capabilities::skills::register_skill_tools(tools, skills);
    };
    // Stand-in: the MCP registry and its event channels.
    s.mcp_registry = [](const runtime::RuntimeConfig&, const PartsRequest&) { return std::shared_ptr<McpRegistry>{}; };
    s.session_tools = [](const kernel::ToolRegistry& tools, const SessionBinding& binding) {
        if (!binding.session_store) return;
        const SessionStoreBinding store = session_store_binding(binding.session_store->dir);
        tools.insert(std::make_shared<capabilities::session::RecallTool>(store.store_dir, store.ranker));
        tools.insert(std::make_shared<capabilities::session::ListSessionsTool>(store.store_dir));
    };
    // Stand-in: the workspace stores (the rewind store is unavailable).
    // Stand-in: the hooks engine (user, project and plugin hooks).
    s.hooks_engine = [](const runtime::RuntimeConfig&, const std::vector<std::shared_ptr<HookDefinition>>&,
                        const SessionBinding&) { return std::shared_ptr<HooksEngine>{}; };
    s.offline_on = [] { return config::offline_state() == config::OfflineState::on; };
    s.phase_finished = [](std::string_view) {};
    return s;
}

}  // namespace quorvel::coding::parts
