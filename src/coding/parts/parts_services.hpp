// The services the parts assembly registers tools and stores through, and their stand-ins.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.hpp"
#include "base/result.hpp"
#include "coding/parts/runtime_parts.hpp"
#include "coding/parts/skill_dirs.hpp"
#include "coding/runtime/runtime_limits.hpp"
#include "config/product_dirs.hpp"
#include "kernel/tool.hpp"

namespace quorvel::coding::parts {

// Whether an automation tool may act without asking: only with `automation_approval` set and
// the session's flag currently on.
struct AutomationCheck {
    SharedFlag approved;
    bool automation_approval = false;

    bool operator()() const;
};

struct RegisteredAgents {
    std::vector<std::string> names;
    std::vector<std::string> notices;
};

// The reviewer's own provider limits: the runtime's model and time-outs with fixed round caps.
struct ReviewProviderSettings {
    std::string model;
    std::chrono::seconds stream_idle_timeout{0};
    std::chrono::seconds first_token_timeout{0};
    std::chrono::seconds interaction_timeout{0};
    std::uint32_t max_rounds = 20;
    std::uint32_t max_tool_rounds = 40;
    std::uint32_t max_output_tokens = 4000;
    std::uint64_t max_tool_output_bytes = 262'144;
    std::uint64_t context_window = 0;
};

struct ReviewSetup {
    ProviderSlot slot;
    ReviewProviderSettings provider;
    config::ProductDirs product_dirs;
    std::optional<runtime::ToolLoopThresholds> tool_loop_thresholds;
    std::shared_ptr<BackgroundSessions> background_sessions;
};

// Each member registers into `registry` or opens a store; a member that finds its service
// unusable registers nothing. `standin_services()` is the table used until the services exist.
struct PartsServices {
    std::function<std::vector<kernel::ToolHandle>(const std::shared_ptr<ScheduleService>&, AutomationCheck)>
        automation_tools;
    std::function<void(const kernel::ToolRegistry&, std::string_view project_dir_name)> code_graph_tools;
    // True when the `lsp` tool was registered.
    std::function<bool(const kernel::ToolRegistry&, const runtime::RuntimeLspSettings&)> lsp_tool;
    std::function<RegisteredAgents(const kernel::ToolRegistry&, const std::vector<runtime::ExternalAgent>&)>
        external_agents;
    // The Verrow tool names registered over one client, or why the client could not be made.
    std::function<Result<std::vector<std::string>>(const kernel::ToolRegistry&, const std::filesystem::path& user_data_dir)>
        verrow_tools;
    std::function<void(const kernel::ToolRegistry&)> web_fetch;
    // `provider`: a named search back end; none: the environment's settings.
    std::function<void(const kernel::ToolRegistry&, const std::optional<std::string>& provider)> web_search;
    std::function<void(const kernel::ToolRegistry&, ReviewSetup)> code_review;
    std::function<SkillDirs(const runtime::RuntimeConfig&, const PartsRequest&)> skill_dirs;
    // Loads the skills under the roots and the plugin folders; the block is absent without skills.
    std::function<std::shared_ptr<SkillRegistry>(const SkillDirs&)> load_skills;
    std::function<void(SkillRegistry&, const PluginSkillDir&)> scan_plugin_skills;
    std::function<std::vector<std::string>(SkillRegistry&)> take_skill_warnings;
    std::function<std::optional<std::string>(const SkillRegistry&, const std::string& instructions)> render_skills;
    std::function<void(const kernel::ToolRegistry&, const std::shared_ptr<SkillRegistry>&)> skill_tools;
    // None when MCP is not available.
    std::function<std::shared_ptr<McpRegistry>(const runtime::RuntimeConfig&, const PartsRequest&)> mcp_registry;
    std::function<void(const kernel::ToolRegistry&, const SessionBinding&)> session_tools;
    // The engine with the user's, the project's and the plugins' hooks; none when it holds none.
    std::function<std::shared_ptr<HooksEngine>(const runtime::RuntimeConfig&, const std::vector<std::shared_ptr<HookDefinition>>&,
                                               const SessionBinding&)>
        hooks_engine;
    // The process-wide offline mode has been decided and is on.
    std::function<bool()> offline_on;
    // Called at the end of each start-up phase with its name.
    std::function<void(std::string_view phase)> phase_finished;
};

// The skill directory inputs of this start: the [skills] entries, the project, the user's home
// and the request's explicit folder.
SkillDirsInput skill_dirs_input(const runtime::RuntimeConfig& config, const PartsRequest& request, const EnvSnapshot& env);

// The table of every service: the ones not built yet are stand-ins that register nothing.
PartsServices standin_services();

}  // namespace quorvel::coding::parts
