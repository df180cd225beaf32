// The host layer: the edits that bind a coding tree's rows to the live objects of its runtime.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "coding/host_rows/capability_commands_row.hpp"
#include "coding/host_rows/config_file_row.hpp"
#include "coding/host_rows/hook_registry.hpp"
#include "coding/host_rows/init_row.hpp"
#include "coding/host_rows/middleware_registry.hpp"
#include "coding/host_rows/permission_state.hpp"
#include "coding/host_rows/skills_host_rows.hpp"
#include "coding/host_rows/usage_windows.hpp"
#include "coding/host_rows/worklog_row.hpp"
#include "coding/session_store/native_session_state.hpp"
#include "coding/session_store/session_native_row.hpp"
#include "coding/session_store/store_persistence.hpp"
#include "config/secret.hpp"
#include "plexus/row_tree.hpp"

namespace quorvel::coding::parts {
struct HooksEngine;
}
namespace quorvel::capabilities::provider {
class Provider;
}
namespace quorvel::coding::front_end {
struct FrontEndLink;  // coding/front_end/front_end_link.hpp
}
namespace quorvel::coding::team {
class TeamProgressSink;  // coding/team/team_progress.hpp
}
namespace quorvel::coding::host_rows {
struct ModelsHostBinding;      // coding/host_rows/models_host_row.hpp
struct SessionContextBinding;  // coding/host_rows/session_context_row.hpp
struct ToolsHostBinding;       // coding/host_rows/tools_host_row.hpp
}

namespace quorvel::coding::on_harness {

// Which runtime objects the host rows can bind; each host row is present exactly when its flag is.
struct HostPresence {
    bool plan_mode = false;  // the plan-mode state, with the runtime's modes and grants
    bool hooks_engine = false;
    bool project_instructions = false;  // the project instructions context
    bool host_tools = false;
    bool skills = false;
    bool tool_registry = false;
    bool capability_commands = false;
    bool mcp = false;
    bool mcp_telemetry = false;
    bool delegated_model_host = false;
    bool team_progress = false;
    bool native_compaction_checkpoint = false;
    bool compaction_replacement = false;
    bool config_file = false;  // the runtime holds a configuration file
    bool keyed_web_search = false;
    bool front_end_feed = false;
};

// The datalog configuration: present means the `datalog` row is inserted.
struct DatalogBinding {
    std::optional<std::string> dir;  // only when configured
};

// The part of the host bindings that the host layer and the host rows of the catalogue read.
struct HostRowBindings {
    HostPresence present;
    std::optional<session_store::SessionStoreRowConfig> session_store;  // none: the tree keeps no log
    std::optional<session_store::SessionNativeData> session_native;    // none: no id, nothing kept
    std::optional<DatalogBinding> datalog;
    std::shared_ptr<host_rows::HookRegistry> hooks;
    std::shared_ptr<host_rows::MiddlewareRegistry> middlewares;
    // The runtime's native session for `native-compaction-checkpoint`; null: a bare state.
    std::shared_ptr<session_store::NativeSessionState> native_session;
    // The runtime's switches, grants and rule store behind the rows `plan_mode` brings; null: fresh ones.
    std::shared_ptr<host_rows::PermissionBinding> permissions;
    // The host's Exa key, carried by `tool-web-keyed` (present with `keyed_web_search`).
    std::optional<config::Secret> web_search_key;
    // The runtime's skill registry and folders for `skills-host`; null: an empty registry.
    std::shared_ptr<const host_rows::SkillsHostBinding> skills_host;
    // The hooks engine the runtime loaded, for `cc-hooks-host` (present with `hooks_engine`).
    std::shared_ptr<parts::HooksEngine> hooks_engine;
    // The runtime's own tools for `host-tools` (present with `host_tools`).
    std::vector<kernel::ToolHandle> host_tools;
    // The runtime's command host and start directory for `capability-commands`.
    std::optional<host_rows::CapabilityCommandsBinding> capability_commands;
    // The file `config-file` describes (present with `config_file`).
    std::optional<host_rows::ConfigFileBinding> config_file;
    // The runtime's tool registry, permission settings and catalogue slot for `tools-host`.
    std::shared_ptr<const host_rows::ToolsHostBinding> tools_host;
    // The loaded context and the saved block for `session-context`.
    std::shared_ptr<const host_rows::SessionContextBinding> session_context;
    // The model catalogue's configuration, current model and subagent model state for `models-host`.
    std::shared_ptr<const host_rows::ModelsHostBinding> models_host;
    // The gateway's usage windows behind `rate-limit-coding`; null until accounts exist.
    std::shared_ptr<host_rows::UsageWindowSource> usage_windows;
    // The product name and output language of `worklog` (present with `session_store`).
    host_rows::WorklogBinding worklog;
    // The configuration file, output language and home directory of `init`.
    host_rows::InitBinding init;
    // The runtime's model for delegated agents, behind `llm-delegated-host`.
    std::shared_ptr<capabilities::provider::Provider> delegated_model;
    // Where `team-progress` reports the members' turns; null: nobody draws them.
    std::shared_ptr<team::TeamProgressSink> team_progress;
    // The front end outside the App that `front-end-feed` binds.
    std::shared_ptr<const front_end::FrontEndLink> front_end_link;
    std::vector<plexus::EntryOp> host_patches;  // appended unchanged, last
};

// The layer's edits in their fixed order; `working_dir` and `model` go to the `datalog` row.
std::vector<plexus::EntryOp> host_layer(const HostRowBindings& bindings, std::string_view working_dir,
                                        std::string_view model);

}  // namespace quorvel::coding::on_harness
