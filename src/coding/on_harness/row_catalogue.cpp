// The catalogue in registration order, with each row's constructor or its stand-in.
#include "coding/on_harness/row_catalogue.hpp"

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "base/guarded.hpp"
#include "capabilities/skills/skill_registry.hpp"
#include "coding/chat_options/chat_options_row.hpp"
#include "coding/compaction/compaction_coding_row.hpp"
#include "coding/context_maintenance/context_maintenance_row.hpp"
#include "coding/gates/gate_rows.hpp"
#include "coding/datalog/datalog_row.hpp"
#include "coding/delegated_model.hpp"
#include "coding/front_end/front_end_link.hpp"
#include "coding/host_rows/cc_hooks_rows.hpp"
#include "coding/host_rows/delegated_model_host_row.hpp"
#include "coding/host_rows/front_end_feed_row.hpp"
#include "coding/host_rows/team_progress_row.hpp"
#include "coding/host_rows/host_tools_row.hpp"
#include "coding/host_rows/kernel_hooks_row.hpp"
#include "coding/host_rows/kernel_middleware_row.hpp"
#include "coding/host_rows/llm_injected_row.hpp"
#include "coding/host_rows/models_host_row.hpp"
#include "coding/host_rows/native_checkpoint_row.hpp"
#include "coding/host_rows/permission_host_rows.hpp"
#include "coding/host_rows/session_context_row.hpp"
#include "coding/host_rows/rate_limit_coding_row.hpp"
#include "coding/host_rows/skills_host_rows.hpp"
#include "coding/host_rows/tools_host_row.hpp"
#include "coding/on_harness/row_catalogue_standins.hpp"
#include "coding/review_rows/review_rows.hpp"
#include "coding/tool_search/builtin_tool_search_row.hpp"
#include "coding/persona/persona_row.hpp"
#include "coding/policy_rows/execution_policy_row.hpp"
#include "coding/policy_rows/verify_cadence_row.hpp"
#include "coding/session_store/session_native_row.hpp"
#include "coding/session_reference/session_reference_row.hpp"
#include "coding/session_store/session_store_row.hpp"
#include "harness/handle/row.hpp"
#include "harness/plugins/agent_loop.hpp"
#include "harness/plugins/approval_interactive.hpp"
#include "harness/plugins/ask_row.hpp"
#include "harness/plugins/findings_row.hpp"
#include "harness/plugins/memory_row.hpp"
#include "harness/plugins/model_catalog_row.hpp"
#include "harness/plugins/model_rows.hpp"
#include "harness/plugins/persona_rows.hpp"
#include "harness/plugins/recall_row.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/plugins/product_dirs_row.hpp"
#include "harness/plugins/registries.hpp"
#include "harness/plugins/self_knowledge_row.hpp"
#include "harness/plugins/sensitive_paths_row.hpp"
#include "harness/plugins/session_projection_row.hpp"
#include "harness/plugins/session_row.hpp"
#include "harness/plugins/session_title_rows.hpp"
#include "harness/plugins/skill_permissions.hpp"
#include "harness/plugins/skills_rows.hpp"
#include "harness/plugins/task_specs_row.hpp"
#include "harness/plugins/todo_row.hpp"
#include "harness/plugins/unattended_questions_row.hpp"
#include "harness/plugins/tool_catalog.hpp"
#include "harness/plugins/tool_rows.hpp"
#include "harness/plugins/tool_web_row.hpp"
#include "harness/plugins/trace_printers.hpp"
#include "harness/session_log/persistence_row.hpp"

namespace quorvel::coding::on_harness {

namespace row_catalogue_detail {

using PluginPtr = std::shared_ptr<plexus::Plugin>;

// The generic rows, then the coding product's own rows.
constexpr std::array<std::string_view, 106> kCatalogueOrder{
    "product-dirs", "tools", "system-prompt", "operations", "commands", "agents", "session", "task-specifications",
    "session-projection", "session-persistence-jsonl", "llm-openai-compat", "llm-quorvel-config", "llm-replay",
    "fs-local", "fs-readonly", "bash-local", "tool-fs-world", "tool-search-world", "opener-local", "tool-open-file",
    "tool-bash-world", "tool-fs", "tool-patch", "tool-search", "tool-ast-grep", "tool-bash", "skills",
    "skills-advert", "codeintel", "code-graph", "tool-web", "model-catalog", "llm-utility-selected", "memory", "mcp",
    "tool-report-finding", "subagent-in-process", "team-in-process", "tool-ask", "todo-reminder", "recall",
    "self-knowledge", "project-instructions", "persona-coding", "persona-security", "agent-loop", "tool-args-repair",
    "delegation-bounds", "sensitive-paths", "approval", "tool-result-cap", "tool-open-file-workspace",
    "tool-output-artifact", "tool-exec-parallel", "round-cap", "llm-retry", "llm-rate-limit", "compaction-overflow",
    "llm-request-timeout", "truncation-recovery", "reasoning-filter", "llm-stream-recovery", "image-budget",
    "compaction-tail", "compaction-summary", "reasoning-effort", "tool-loop-guard", "repeat-fuse", "tool-todo",
    "permissions", "skill-permissions", "plan-mode", "session-title-first-prompt", "session-title-model",
    "session-title-on-first-prompt", "llm-utility-openai-compat", "llm-utility-replay", "user-questions-unattended",
    "approval-interactive", "telemetry", "token-budget", "ui-oneshot", "ui-repl", "user-questions-terminal",
    "ui-quiet", "ui-jsonrpc", "ui-handle", "ui-handle-questions", "ui-web", "trace",
    // the coding product's own rows
    "verify-cadence", "persona-quorvel", "execution-policy", "skill-catalog-inline", "skill-first", "datalog",
    "cc-hooks", "chat-options", "tool-session-reference", "tool-credential-shell", "tool-write-approval",
    "tool-bash-workspace", "tool-intent", "context-maintenance", "tool-code-review", "persona-review"};

// Pairs an id with the function that makes its plugin. The makers are lambdas without captures, so
// they convert to plain function pointers and the table holds no state; nothing is constructed
// until `catalogue_row` calls `make`. Each maker takes the clock, even where it ignores it, so
// that a single pointer type fits the whole table.
struct BuiltRow {
    std::string_view id;
    PluginPtr (*make)(Clock& clock);
};

namespace policy = harness::policy;
namespace tool_rows = harness::tool_rows;

// The catalogue rows that exist, by id.
const std::array<BuiltRow, 94> kBuiltRows{{
    {"product-dirs", [](Clock&) { return harness::product_dirs_row::plugin(); }},
    {"tools", [](Clock&) { return harness::tool_catalog::tools_row(); }},
    {"system-prompt", [](Clock&) { return harness::registries::system_prompt_row(); }},
    {"operations", [](Clock&) { return harness::registries::operations_row(); }},
    {"commands", [](Clock&) { return harness::registries::commands_row(); }},
    {"agents", [](Clock&) { return harness::registries::agents_row(); }},
    {"session", [](Clock&) { return harness::session_row::plugin(); }},
    {"task-specifications", [](Clock&) { return harness::task_specs::task_specifications_row(); }},
    {"session-projection", [](Clock&) { return harness::session_projection::plugin(); }},
    {"session-persistence-jsonl", [](Clock&) { return harness::session_log::persistence_row(); }},
    {"llm-openai-compat", [](Clock&) { return harness::llm::openai_compat_row(); }},
    {"llm-quorvel-config", [](Clock&) { return harness::llm::quorvel_config_row(); }},
    {"llm-replay", [](Clock&) { return harness::llm::replay_row(); }},
    {"fs-local", [](Clock&) { return tool_rows::fs_local_row(); }},
    {"fs-readonly", [](Clock&) { return tool_rows::fs_readonly_row(); }},
    {"bash-local", [](Clock&) { return tool_rows::bash_local_row(); }},
    {"tool-fs-world", [](Clock&) { return tool_rows::tool_fs_world_row(); }},
    {"tool-search-world", [](Clock&) { return tool_rows::tool_search_world_row(); }},
    {"opener-local", [](Clock&) { return tool_rows::opener_local_row(); }},
    {"tool-open-file", [](Clock&) { return tool_rows::tool_open_file_row(); }},
    {"tool-bash-world", [](Clock&) { return tool_rows::tool_bash_world_row(); }},
    {"tool-fs", [](Clock&) { return tool_rows::tool_fs_row(); }},
    {"tool-patch", [](Clock&) { return tool_rows::tool_patch_row(); }},
    {"tool-search", [](Clock&) { return tool_rows::tool_search_row(); }},
    {"tool-ast-grep", [](Clock&) { return tool_rows::tool_ast_grep_row(); }},
    {"tool-bash", [](Clock&) { return tool_rows::tool_bash_row(); }},
    {"skills", [](Clock&) { return harness::skills_rows::skills_row(); }},
    {"skills-advert", [](Clock&) { return harness::skills_rows::skills_advert_row(); }},
    {"model-catalog", [](Clock&) { return harness::model_catalog_row::plugin(); }},
    {"memory", [](Clock&) { return harness::memory_row::plugin(); }},
    {"tool-report-finding", [](Clock&) { return harness::findings_row::plugin(); }},
    {"tool-ask", [](Clock&) { return harness::ask_row::plugin(); }},
    {"self-knowledge", [](Clock&) { return harness::self_knowledge::plugin(); }},
    {"project-instructions", [](Clock&) { return harness::project_instructions::plugin(); }},
    {"persona-coding", [](Clock&) { return harness::persona_rows::coding_plugin(); }},
    {"persona-security", [](Clock&) { return harness::persona_rows::security_plugin(); }},
    {"agent-loop", [](Clock&) { return harness::agent_loop::plugin(); }},
    {"tool-args-repair", [](Clock&) { return policy::tool_args_repair_row(); }},
    {"tool-exec-parallel", [](Clock&) { return policy::tool_exec_parallel_row(); }},
    {"round-cap", [](Clock&) { return policy::round_cap_row(); }},
    {"llm-retry", [](Clock& clock) { return policy::llm_retry_row(clock); }},
    {"llm-rate-limit", [](Clock& clock) { return policy::llm_rate_limit_row(clock); }},
    {"llm-request-timeout", [](Clock& clock) { return policy::llm_request_timeout_row(clock); }},
    {"truncation-recovery", [](Clock&) { return policy::truncation_recovery_row(); }},
    {"reasoning-filter", [](Clock&) { return policy::reasoning_filter_row(); }},
    {"llm-stream-recovery", [](Clock& clock) { return policy::llm_stream_recovery_row(clock); }},
    {"compaction-overflow", [](Clock&) { return policy::compaction_overflow_row(); }},
    {"compaction-tail", [](Clock&) { return policy::compaction_tail_row(); }},
    {"compaction-summary", [](Clock& clock) { return policy::compaction_summary_row(clock); }},
    {"image-budget", [](Clock&) { return policy::image_budget_row(); }},
    {"reasoning-effort", [](Clock&) { return policy::reasoning_effort_row(); }},
    {"tool-loop-guard", [](Clock&) { return policy::tool_loop_guard_row(); }},
    {"repeat-fuse", [](Clock& clock) { return policy::repeat_fuse_row(clock); }},
    {"todo-reminder", [](Clock&) { return harness::todo_reminder::todo_reminder_row(); }},
    {"tool-todo", [](Clock&) { return harness::todo_row::tool_todo_row(); }},
    {"permissions", [](Clock&) { return policy::permissions_row(); }},
    {"skill-permissions", [](Clock&) { return harness::skill_permissions::plugin(); }},
    {"plan-mode", [](Clock&) { return policy::plan_mode_row(); }},
    {"session-title-first-prompt", [](Clock&) { return harness::session_title::first_prompt_row(); }},
    {"session-title-model", [](Clock& clock) { return harness::session_title::model_row(clock); }},
    {"session-title-on-first-prompt", [](Clock&) { return harness::session_title::on_first_prompt_row(); }},
    {"llm-utility-replay", [](Clock&) { return harness::llm::utility_replay_row(); }},
    {"user-questions-unattended", [](Clock&) { return harness::unattended_questions::plugin(); }},
    {"telemetry", [](Clock& clock) { return policy::telemetry_row(clock); }},
    {"token-budget", [](Clock&) { return policy::token_budget_row(); }},
    {"ui-handle", [](Clock&) { return harness::handle::handle_row::plugin(); }},
    {"ui-handle-questions", [](Clock&) { return harness::handle::handle_row::questions_plugin(); }},
    {"trace", [](Clock&) { return harness::trace::plugin(); }},
    {"persona-quorvel", [](Clock&) { return persona::persona_row(); }},
    {"skill-catalog-inline", [](Clock&) { return host_rows::skill_catalog_inline_row(); }},
    {"skill-first", [](Clock&) { return host_rows::skill_first_row(); }},
    {"builtin-tool-search", [](Clock&) { return tool_search::builtin_tool_search_row(); }},
    {"delegation-bounds", [](Clock&) { return policy::delegation_bounds_row(); }},
    {"approval", [](Clock&) { return policy::approval_row(); }},
    {"sensitive-paths", [](Clock&) { return policy::sensitive_paths_row(); }},
    {"approval-interactive", [](Clock&) { return policy::approval_interactive_row(); }},
    {"tool-open-file-workspace", [](Clock&) { return policy::open_file_workspace_row(); }},
    {"tool-output-artifact", [](Clock&) { return policy::tool_output_artifact_row(); }},
    {"tool-credential-shell", [](Clock&) { return gates::credential_shell_row(); }},
    {"tool-write-approval", [](Clock&) { return gates::write_approval_row(); }},
    {"tool-bash-workspace", [](Clock&) { return gates::bash_workspace_row(); }},
    {"tool-intent", [](Clock&) { return gates::tool_intent_row(); }},
    {"tool-session-reference", [](Clock&) { return session_reference::session_reference_row(); }},
    {"recall", [](Clock&) { return harness::recall_row::plugin(); }},
    {"context-maintenance", [](Clock&) { return context_maintenance::context_maintenance_row(); }},
    {"compaction-coding", [](Clock& clock) { return compaction::compaction_coding_row(nullptr, clock); }},
    {"tool-web", [](Clock&) { return harness::tool_web::plugin(); }},
    {"cc-hooks", [](Clock&) { return host_rows::cc_hooks_row(); }},
    {"chat-options", [](Clock&) { return chat_options::chat_options_row(); }},
    {"datalog",
     [](Clock& clock) {
         // The host struct carries the clock as a pointer, so the clock given to the catalogue has
         // to outlive the row's use of it. The other fields keep their defaults.
         datalog::DatalogHost host;
         host.clock = &clock;
         return datalog::datalog_row(std::move(host));
     }},
    // The review component is not part of this build: both rows register nothing.
    {"tool-code-review", [](Clock&) { return review_rows::tool_code_review_row(nullptr); }},
    {"persona-review", [](Clock&) { return review_rows::persona_review_row(nullptr); }},
    {"execution-policy", [](Clock&) { return policy_rows::execution_policy_row(); }},
    {"verify-cadence", [](Clock&) { return policy_rows::verify_cadence_row(); }},
}};

PluginPtr catalogue_row(std::string_view id, Clock& clock) {
    for (const BuiltRow& row : kBuiltRows) {
        if (row.id != id) continue;
        if (row_not_built_yet(id))
            die_poisoned("catalogue row `" + std::string(id) + "` is built but still listed as a stand-in");
        // The maker runs on each lookup and nothing is cached here, so asking twice for an id
        // calls its constructor twice.
        return row.make(clock);
    }
    // Ids such as `codeintel`, `mcp` and `ui-web` are in the catalogue order but not in
    // `kBuiltRows`, so they are resolved here.
    if (row_not_built_yet(id)) return standin_row(id);
    // A misspelt id in the order, or in a `host_row` call, ends up here. It stops the build of the
    // catalogue instead of putting a null plugin into the list.
    die_poisoned("catalogue row `" + std::string(id) + "` has neither its code nor a stand-in");
}

}  // namespace row_catalogue_detail

// Builds the whole list in two stages: first the fixed order, which does not depend on the host,
// then the rows that carry host objects or depend on what the host has. Some bindings decide by
// themselves whether their row is added; others only fill a row that a flag in `HostPresence` asks
// for. In the second case a missing binding is often replaced by an empty one, so that the row can
// be registered before the runtime supplies its part.
std::vector<std::shared_ptr<plexus::Plugin>> coding_catalogue(const CatalogueInputs& inputs) {
    using row_catalogue_detail::catalogue_row;
    // This is a reference and not a copy: rows that take a clock get the caller's own object, or
    // the system clock if the caller gave none.
    Clock& clock = inputs.clock ? *inputs.clock : system_clock();
    std::vector<std::shared_ptr<plexus::Plugin>> rows;
    // The extra 32 leaves room for the host rows below, which number 28 if every condition holds.
    // With 106 fixed ids that makes at most 134 rows in 138 reserved places, so the vector does
    // not reallocate. Raise the number when adding more host rows; a lower one would cost time but
    // not correctness.
    rows.reserve(row_catalogue_detail::kCatalogueOrder.size() + 32);
    for (std::string_view id : row_catalogue_detail::kCatalogueOrder) rows.push_back(catalogue_row(id, clock));

    // A default object takes the place of a null `inputs.host`, so the code below can read `host`
    // without null checks. It is static because `host` and `has` are references that need
    // something to refer to, and const because all calls share it.
    static const HostRowBindings kNoBindings;
    const HostRowBindings& host = inputs.host ? *inputs.host : kNoBindings;
    const HostPresence& has = host.present;
    auto host_row = [&](std::string_view id, bool present) {
        if (present) rows.push_back(catalogue_row(id, clock));
    };
    // Added without a condition, whatever `inputs.providers` holds. The native session, init, rate
    // limit and `builtin-tool-search` rows below are unconditional too.
    rows.push_back(host_rows::llm_injected_row(inputs.providers));
    if (host.session_store) rows.push_back(session_store::session_store_row(*host.session_store));
    // Unlike the store row above, this one is present even without data from the host and then
    // gets a default `SessionNativeData`.
    rows.push_back(session_store::session_native_row(host.session_native.value_or(session_store::SessionNativeData{})));
    // The worklog depends on the session store and not on its own binding: without a store there
    // is no worklog row, even if `host.worklog` is set.
    if (host.session_store) rows.push_back(host_rows::worklog_row(host.worklog, clock));
    rows.push_back(host_rows::init_row(host.init));
    // The flag alone decides here, and `host.tools_host` is passed on as it is, with no fallback.
    // The hooks and middleware rows below do the opposite: their own pointer is the condition.
    if (has.tool_registry) rows.push_back(host_rows::tools_host_row(host.tools_host));
    if (host.hooks) rows.push_back(host_rows::kernel_hooks_row(host.hooks));
    // The usage windows are handed over without a check, so this row is registered whether or not
    // the host tracks them.
    rows.push_back(host_rows::rate_limit_coding_row(host.usage_windows, clock));
    if (host.middlewares) rows.push_back(host_rows::kernel_middleware_row(host.middlewares));
    // `compaction-coding` has a constructor in `kBuiltRows` but no place in `kCatalogueOrder`, so
    // this line is the only one that adds it. Putting it in the order as well would register it
    // twice for hosts that set the flag.
    host_row("compaction-coding", has.compaction_replacement);
    // If the host has no link, a new one is made just for this row. The row then has something to
    // work with, but the host does not hold the other end.
    if (has.front_end_feed)
        rows.push_back(host_rows::front_end_feed_row(host.front_end_link ? *host.front_end_link
                                                                         : front_end::new_front_end_link()));
    if (has.delegated_model_host) {
        // Without the runtime's model the row fills a delegated model nobody is signed in to.
        capabilities::provider::ProviderPtr model = host.delegated_model;
        if (!model) model = std::make_shared<DelegatedModel>("delegated", std::make_shared<DelegatedWorkSlot>());
        rows.push_back(host_rows::llm_delegated_host_row(std::move(model)));
    }
    if (has.team_progress) rows.push_back(host_rows::team_progress_row(host.team_progress));
    // The row gets the host's session state if there is one, so both work on the same object. A
    // state created here belongs to this row, and the host does not see changes to it.
    if (has.native_compaction_checkpoint)
        rows.push_back(host_rows::native_compaction_checkpoint_row(
            host.native_session ? host.native_session : std::make_shared<session_store::NativeSessionState>()));
    // The constant `true` is deliberate: this id is not in `kCatalogueOrder`, so without this call
    // its constructor would go unused.
    host_row("builtin-tool-search", true);
    host_row("mcp-host", has.mcp);
    host_row("mcp-telemetry", has.mcp_telemetry);
    if (has.skills) {
        // Copies the host's pointer, so the fallback below changes only the local variable and
        // leaves `host` as it was.
        auto binding = host.skills_host;
        if (!binding) {
            auto empty = std::make_shared<host_rows::SkillsHostBinding>();
            // Loading from an empty list of directories gives the row a registry to query that has
            // no skills in it. It is set before the binding is handed on, so the row does not
            // receive a binding without a registry.
            empty->registry = capabilities::skills::registry::load_dirs({});
            binding = std::move(empty);
        }
        rows.push_back(host_rows::skills_host_row(std::move(binding)));
    }
    // As with the config file row below, the flag decides on the row and the optional only on its
    // contents: an unset optional turns into a default binding.
    if (has.capability_commands)
        rows.push_back(host_rows::capability_commands_row(
            host.capability_commands.value_or(host_rows::CapabilityCommandsBinding{})));
    if (has.config_file) rows.push_back(host_rows::config_file_row(host.config_file.value_or(host_rows::ConfigFileBinding{})));
    // The fixed order has already added a `tool-web` row from the same constructor without a key.
    // With the flag set, the list therefore holds two such rows, and the one with the host's key
    // comes later.
    if (has.keyed_web_search) rows.push_back(harness::tool_web::plugin(host.web_search_key.value_or(config::Secret())));
    if (has.host_tools) rows.push_back(host_rows::host_tools_row(host.host_tools));
    // Without an engine from the host, one is built from an empty set of records, so the row has
    // an engine but no hooks to run.
    if (has.hooks_engine)
        rows.push_back(host_rows::cc_hooks_host_row(host.hooks_engine ? host.hooks_engine
                                                                      : cc_hooks::engine_from_records({})));
    // The flag and the row differ in name: `project_instructions` switches on the session context
    // row. The `project-instructions` row itself comes from the fixed order and does not depend on
    // this flag.
    if (has.project_instructions) rows.push_back(host_rows::session_context_row(host.session_context));
    // The plan mode flag brings in three rows together, and all of them receive the same
    // permission object. Resolve it once, before the rows: calling `standin()` separately for each
    // would give them separate state, and a switch made through one row would not reach the
    // others.
    if (has.plan_mode) {
        // Until the runtime holds its switches and grants, a tree without them gets fresh ones.
        auto permissions = host.permissions ? host.permissions : host_rows::PermissionBinding::standin();
        rows.push_back(host_rows::modes_host_row(permissions));
        rows.push_back(host_rows::plan_mode_live_row(permissions));
        rows.push_back(host_rows::grants_host_row(permissions));
    }
    // This condition comes from `inputs` and not from `HostPresence`, so the row can be asked for
    // without a host. It then gets the `models_host` of the empty bindings.
    if (inputs.with_models_host) rows.push_back(host_rows::models_host_row(host.models_host));
    return rows;
}

// Builds a new catalogue and registers its rows in list order: the fixed ids first, then the host
// rows. Nothing is kept here afterwards.
void register_coding_rows(plexus::PluginRegistry& registry, const CatalogueInputs& inputs) {
    // The range expression is a temporary vector that lives until the loop ends. Taking each
    // element by non-const reference lets its pointer be moved into the registry, which saves a
    // change of the reference count and leaves only empty pointers behind.
    for (std::shared_ptr<plexus::Plugin>& row : coding_catalogue(inputs))
        plexus::plugin::register_plugin(registry, std::move(row));
}

}  // namespace quorvel::coding::on_harness
