// The host layer: the edits that bind a coding tree's rows to the live objects of its runtime.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "coding/host_rows/hook_registry.hpp"
#include "coding/host_rows/middleware_registry.hpp"
#include "coding/host_rows/permission_state.hpp"
#include "coding/host_rows/skills_host_rows.hpp"
#include "coding/host_rows/usage_windows.hpp"
#include "coding/session_store/native_session_state.hpp"
#include "coding/session_store/session_native_row.hpp"
#include "coding/session_store/store_persistence.hpp"
#include "config/secret.hpp"
#include "plexus/row_tree.hpp"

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
    // The gateway's usage windows behind `rate-limit-coding`; null until accounts exist.
    std::shared_ptr<host_rows::UsageWindowSource> usage_windows;
    std::vector<plexus::EntryOp> host_patches;  // appended unchanged, last
};

// The layer's edits in their fixed order; `working_dir` and `model` go to the `datalog` row.
std::vector<plexus::EntryOp> host_layer(const HostRowBindings& bindings, std::string_view working_dir,
                                        std::string_view model);

}  // namespace quorvel::coding::on_harness
