// The parts of one coding session: tool set, prompt parts, session binding and shared slots.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/async/watch.hpp"
#include "base/guarded.hpp"
#include "capabilities/session/context_block.hpp"
#include "capabilities/session/locks.hpp"
#include "capabilities/session/meta.hpp"
#include "capabilities/session/open_session.hpp"
#include "coding/parts/session_binding.hpp"
#include "coding/parts/session_choice.hpp"
#include "coding/runtime/external_agents.hpp"
#include "harness/prompts.hpp"
#include "kernel/message.hpp"
#include "kernel/session/header.hpp"
#include "kernel/tool.hpp"

namespace quorvel::capabilities::provider {
class Provider;
}
namespace quorvel::capabilities::session {
struct UsageWarningSlot;  // capabilities/session/usage_provider.hpp
}

namespace quorvel::coding::runtime {
class RuntimeControl;  // runtime_control.hpp
class UserInputResponseStore;  // user_input_answer.hpp
}  // namespace quorvel::coding::runtime
namespace quorvel::coding::permission_settings {
class LiveWorkingDir;  // coding/permission_settings/live_working_dir.hpp
}

namespace quorvel::capabilities::skills {
class SkillRegistry;
}

namespace quorvel::coding::next_prompt_suggestion {
class SuggestionSource;  // next_prompt_suggestion/suggestion_source.hpp
}

namespace quorvel::coding::parts {

using SkillRegistry = capabilities::skills::SkillRegistry;

// Services whose subsystems do not exist yet: the assembly only carries their handles, which
// stay empty until those subsystems register something.
struct ScheduleService;
struct McpRegistry;
struct McpEvent;
struct HooksEngine;
struct WorkspaceStores;
struct RewindHandles;
struct BackgroundSessions;
struct HostExtension;
struct McpServerEntry;
struct HookDefinition;
class RateLimitSource;  // rate_limit_source.hpp

template <typename T>
using SharedSlot = std::shared_ptr<Guarded<std::optional<T>>>;
// A provider for delegated work (the code review, subagents), replaced whenever the runtime's
// provider or configuration changes.
using ProviderSlot = SharedSlot<std::shared_ptr<capabilities::provider::Provider>>;
using SharedFlag = std::shared_ptr<Guarded<bool>>;

// One tool set per runtime: every tool by name in `registry`, the names in registration order.
class ToolSet {
public:
    ToolSet() = default;

    std::vector<std::string> tool_names;
    std::vector<kernel::ToolHandle> added_tools;  // added after assembly, latest last
    kernel::ToolRegistry registry;
    // Registered tools the harness offers through its host rows, never the file, search, shell,
    // code-graph, web or skill tools.
    std::vector<std::string> host_tool_names;
    bool todo_enabled = false;

    // Adds (or replaces) a tool after assembly: its name is listed once, an older added tool of
    // the same name is dropped, and the registry entry is replaced.
    void add_tool(kernel::ToolHandle tool);
};

// A set of approved keys behind a lock, shared by the rows that ask and grant.
class ApprovalSet {
public:
    bool is_approved(std::string_view key) const;
    void approve(std::string key);

private:
    mutable Guarded<std::set<std::string>> keys_{"approval set poisoned"};
};

struct SubagentLimits {
    std::uint64_t max_concurrent = 1;  // at least 1
    std::uint32_t max_rounds = 0;
    bool operator==(const SubagentLimits&) const = default;
};

// The runner limits every subagent starts with.
struct SubagentRunLimits {
    std::uint64_t max_concurrent = 1;
    std::uint32_t max_output_chars = 12000;
    std::uint32_t max_depth = 32;
    std::uint32_t max_retries = 2;
    std::uint32_t reserved = 0;
    bool operator==(const SubagentRunLimits&) const = default;
};

// The subagent runner's shared state: counters and slots start empty.
struct SubagentState {
    SubagentRunLimits limits;
    std::uint64_t runtime_id = 0;
    Guarded<std::uint64_t> running{"subagent state poisoned", 0};
};

struct PluginSkillDir {
    std::filesystem::path dir;
    std::string source;
    bool flag = false;
};

struct SkillsPart {
    std::vector<std::string> plugin_skill_sources;
    std::vector<std::filesystem::path> plugin_skill_dirs;
    std::optional<std::string> skills_block;
    std::optional<std::pair<std::filesystem::path, std::filesystem::path>> native_skill_dirs;
    std::shared_ptr<SkillRegistry> skills;
};

struct RuntimeStateSeed {
    std::string text;
    std::uint8_t byte = 0;
};

// What the front end asks of this start.
struct PartsRequest {
    bool with_tools = true;
    bool with_mcp = true;
    bool with_web = true;
    bool with_code_review = true;
    bool with_subagent = true;
    bool with_request_user_input = true;
    std::vector<PluginSkillDir> plugin_skill_dirs;
    std::vector<runtime::ExternalAgent> external_agents;
    std::optional<std::vector<std::shared_ptr<McpServerEntry>>> driver_mcp_servers;
    std::optional<std::string> skills_dirs_override;
    SessionChoice session_choice;  // a new session unless chosen otherwise
    std::shared_ptr<BackgroundSessions> background_sessions;
    std::shared_ptr<HostExtension> host_extension;

    // Where a failure to book delegated usage into the session is reported.
    std::shared_ptr<capabilities::session::UsageWarningSlot> usage_warnings;
};

struct McpParts {
    std::shared_ptr<McpRegistry> registry;
    std::shared_ptr<Guarded<std::optional<std::shared_ptr<McpEvent>>>> events;
    std::shared_ptr<Guarded<std::optional<std::shared_ptr<McpEvent>>>> host_events;
};

struct RuntimeParts {
    ToolSet tools;
    std::vector<std::string> notices;

    std::optional<SubagentLimits> subagent_limits;
    std::shared_ptr<SubagentState> subagent_state;
    ProviderSlot conversation_provider;  // the provider the conversation's requests go through
    ProviderSlot subagent_slot;  // present exactly when subagents are on
    ProviderSlot review_slot;    // present exactly when code_review is registered

    std::optional<SkillsPart> skills_part;  // absent without tools
    std::shared_ptr<capabilities::session::context::SessionContext> session_context;
    std::shared_ptr<harness::PromptRegistry> prompt_registry;

    SessionBinding session;

    std::shared_ptr<WorkspaceStores> workspace_stores;
    std::shared_ptr<RewindHandles> rewind_handles;
    std::shared_ptr<HooksEngine> hooks_engine;  // only when it holds a hook

    McpParts mcp;
    // True exactly when no MCP registry was made.
    std::shared_ptr<async::WatchSender<bool>> mcp_status;
    std::shared_ptr<Guarded<std::vector<std::string>>> mcp_list;
    std::shared_ptr<Guarded<std::optional<std::string>>> mcp_record;
    SharedFlag mcp_flag;  // starts true
    std::shared_ptr<Guarded<std::uint64_t>> mcp_counter;
    SharedSlot<std::string> mcp_slot_a;
    SharedSlot<std::string> mcp_slot_b;

    std::shared_ptr<ApprovalSet> approvals;
    std::vector<std::shared_ptr<ApprovalSet>> approval_sets;  // five more
    SharedFlag automation_approved;                            // read by the automation tools
    SharedFlag tools_flag;                                     // created with the registry

    // What the person's latest input forbade the agent to run (restriction bits); written by the
    // runtime at every delivered input, read by the policy rows.
    std::shared_ptr<std::atomic<std::uint8_t>> execution_restriction = std::make_shared<std::atomic<std::uint8_t>>(0);
    // On: the runtime answers approval requests with "allow" at once.
    std::shared_ptr<std::atomic<bool>> auto_approve = std::make_shared<std::atomic<bool>>(false);

    // Filled by the start sequence once the runtime's handle exists.
    std::shared_ptr<runtime::RuntimeControl> runtime_control;
    // The runtime's working directory as it moves: one object for the runtime's life, handed on to
    // the parts of every rebuild and moved when one changes directory, so that an approval offered
    // in the directory before is seen as stale.
    std::shared_ptr<permission_settings::LiveWorkingDir> live_working_dir;

    // The session mode as three lock-free switches the permission rows read live (all off: build).
    std::shared_ptr<std::atomic<bool>> plan_mode = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> auto_mode = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> accept_edits_mode = std::make_shared<std::atomic<bool>>(false);
    SharedSlot<std::string> slot_a;
    std::shared_ptr<Guarded<RuntimeStateSeed>> runtime_state;
    SharedSlot<std::string> slot_b;
    std::shared_ptr<HostExtension> host_extension;

    // Where a failure to book delegated usage into the session is reported.
    std::shared_ptr<capabilities::session::UsageWarningSlot> usage_warnings;

    // The next-prompt suggestion after a turn that ended normally: offered only while the switch
    // is on, with the work the source gives for the bound session.
    std::shared_ptr<std::atomic<bool>> prompt_suggestions = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<next_prompt_suggestion::SuggestionSource> suggestion_source;
    // Prepares the responses of the person's answers to questions; none, or the switch set, and
    // answers go to the engine as given.
    std::shared_ptr<runtime::UserInputResponseStore> user_input_responses;
    bool user_input_answers_unprepared = false;

    // The account's call windows and usage, read only while it serves the provider in use; none
    // where no account client exists.
    std::shared_ptr<const RateLimitSource> rate_limit_source;
};

}  // namespace quorvel::coding::parts
