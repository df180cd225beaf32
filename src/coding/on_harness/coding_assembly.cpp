// The coding tree's assembly: layers, registries, the runtime patches and the resolved App.
#include "coding/on_harness/coding_assembly.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "base/toml/value.hpp"
#include "capabilities/session/status_reminder.hpp"
#include "capabilities/session/turn_checkpoint_hook.hpp"
#include "coding/parts/workspace_stores.hpp"
#include "capabilities/shell/permission_rules.hpp"
#include "capabilities/session/event_log.hpp"
#include "coding/delegated_model.hpp"
#include "coding/host_rows/models_host_row.hpp"
#include "coding/subagent_tiers/subagent_tiers.hpp"
#include "coding/host_rows/session_context_row.hpp"
#include "coding/host_rows/tools_host_row.hpp"
#include "coding/signed_out_provider.hpp"
#include "coding/host_rows/hook_registry.hpp"
#include "coding/todo/todo_hooks.hpp"
#include "coding/host_rows/llm_injected_row.hpp"
#include "coding/host_rows/middleware_registry.hpp"
#include "coding/host_rows/permission_rules_middleware.hpp"
#include "coding/host_rows/permission_state.hpp"
#include "coding/host_rows/provider_table.hpp"
#include "coding/on_harness/config_patches.hpp"
#include "coding/on_harness/fs_fence.hpp"
#include "coding/on_harness/host_layer.hpp"
#include "coding/on_harness/layers/embedded_layers.hpp"
#include "coding/on_harness/placeholders.hpp"
#include "coding/on_harness/row_catalogue.hpp"
#include "coding/on_harness/row_catalogue_standins.hpp"
#include "coding/on_harness/turn_telemetry_binding.hpp"
#include "coding/permission_settings/load_permission_settings.hpp"
#include "coding/permission_settings/project_permission_settings.hpp"
#include "config/config.hpp"
#include "config/home.hpp"
#include "i18n/language.hpp"
#include "plexus/plugin.hpp"
#include "plexus/registry.hpp"

namespace quorvel::coding::on_harness {

namespace assembly_detail {

// Builds the coding tree in two stages. Assembly loads the permission settings and gathers hooks,
// middlewares, session state and the caller's layers into one `HostBindings`; mounting registers a
// provider, stacks the layers and folds them into row entries, from which a root context is made.
// Later layers act on what earlier ones left, so their order decides the result. `CodingAssembly`
// joins both stages to a runtime and keeps the provider table in the bindings, and the same
// bindings can yield new entries when the provider changes.
plexus::RowConfig row_config(toml::Value table) {
    return plexus::RowConfig(std::make_shared<const toml::Value>(std::move(table)));
}

// Copies the strings in order; an empty list gives an empty array, not a missing key.
toml::Value string_array(const std::vector<std::string>& items) {
    std::vector<toml::Value> values;
    values.reserve(items.size());
    for (const auto& item : items) values.push_back(toml::Value::make_string(item));
    return toml::Value::make_array(std::move(values));
}

// Carries only the aspects it is given. `patch("models-host", std::nullopt, false)` sets just the
// disabled flag, and `patch("llm", std::nullopt, std::nullopt, "llm-injected")` just the name.
plexus::EntryOp patch(std::string id, std::optional<plexus::RowConfig> config, std::optional<bool> disabled = {},
                      std::optional<std::string> name = {}) {
    return plexus::EntryOp{plexus::EntryOp::Patch{std::move(id), std::move(config), disabled, std::move(name)}};
}

// A persistent session records every turn: its prompt checkpointed, the work tree captured before
// it, and its rewind point saved at its end.
void bind_turn_checkpoints(HostRowBindings& host, const parts::RuntimeParts& parts) {
    // The id, the session store and the workspace stores are all required; if one is missing, the
    // hook is not inserted and this binding records no turns.
    if (!parts.session.session_id || !parts.session.session_store || !parts.workspace_stores) return;
    namespace snapshot = capabilities::session::snapshot;
    snapshot::TurnCheckpointBinding binding;
    binding.session_id = *parts.session.session_id;
    binding.session_dir = parts.session.session_store->dir;
    binding.lease = parts.session.event_session;
    binding.store = parts.workspace_stores->store;
    // The runtime publishes what the hook leaves here; a slot of its own would never be read.
    binding.warning_slot = parts.session.write_slots ? parts.session.write_slots->checkpoint
                                                     : capabilities::session::new_turn_notice_slot();
    host.hooks->insert("turn-checkpoint", std::make_shared<snapshot::TurnCheckpointHook>(std::move(binding)));
}

Layer persona_layer(const CodingAgentConfig& config, const HarnessOptions& options) {
    toml::Value table = toml::Value::make_inline_table();
    // No configured model: the persona names the model the tree runs on.
    if (!config.model.empty()) table.insert("model", toml::Value::make_string(config.model));
    table.insert("product", toml::Value::make_string(options.product));
    table.insert("provider", toml::Value::make_string(options.provider));
    // A layer's TOML cannot hold null: an absent prompt or override is left out, which the persona
    // row reads as null, and the patch replaces the row's whole configuration so nothing older shows.
    if (config.system_prompt) table.insert("system_prompt", toml::Value::make_string(*config.system_prompt));
    // Inserted even when neither override is set, so the row then gets an empty table instead of a
    // missing key. With only `append` given, the table holds that single key.
    toml::Value overrides = toml::Value::make_inline_table();
    if (options.prompt_overrides.replace)
        overrides.insert("replace", toml::Value::make_string(*options.prompt_overrides.replace));
    if (options.prompt_overrides.append)
        overrides.insert("append", toml::Value::make_string(*options.prompt_overrides.append));
    table.insert("prompt_overrides", std::move(overrides));
    return {patch("persona-quorvel", row_config(std::move(table)))};
}

// Excludes by wildcard through the `tools` row's configuration and does not touch the row's
// disabled flag.
Layer tools_off_layer() {
    toml::Value table = toml::Value::make_inline_table();
    table.insert("exclude", string_array({"*"}));
    return {patch("tools", row_config(std::move(table)))};
}

// Returns four layers in a fixed order: the base tree, the first coding layer, `runtime`, and the
// second coding layer. The runtime patches come after the first two so that they can change rows
// laid down there, and the second coding layer then acts on the patched result. The first text
// that does not parse ends the call with its error.
Result<std::vector<Layer>> parse_embedded(const HostBindings& bindings, const std::string& model, Layer runtime) {
    // Only a path is computed here: working directory `/w` and project directory name `.p` give
    // `/w/.p/artifacts`.
    const std::filesystem::path artifacts =
        bindings.working_dir / bindings.product_dirs.project_dir_name / "artifacts";
    const PlaceholderValues values{bindings.working_dir, artifacts,           model, bindings.product,
                                   bindings.provider,    bindings.unattended};
    std::vector<Layer> out;
    for (std::string_view text : {layers::base_tree_text(), layers::coding_layer_first_text()}) {
        auto parsed = plexus::row_tree::parse_layer(text);
        if (!parsed) return std::move(parsed).error();
        out.push_back(std::move(*parsed));
    }
    out.push_back(std::move(runtime));
    // Filled in before parsing, so the substituted values are read as part of the layer's TOML.
    // The two earlier texts are parsed as they stand.
    auto second = plexus::row_tree::parse_layer(fill_placeholders(layers::coding_layer_second_text(), values));
    if (!second) return std::move(second).error();
    out.push_back(std::move(*second));
    return out;
}

Result<void> register_extra_rows(plexus::PluginRegistry& registry, const HostBindings& bindings,
                                 const std::set<std::string, std::less<>>& catalogue) {
    // Works in two passes: every name is checked before the first row is registered, so a clash
    // leaves the registry without any of the extra rows. `seen` finds a repeat among the host's
    // own rows, `catalogue` a name that is already taken. With `x` in the catalogue, extra rows
    // `a`, `x` fail at `x` and `a` is not registered either.
    std::set<std::string, std::less<>> seen;
    for (const auto& row : bindings.extra_rows) {
        const std::string name(row->id());
        if (seen.contains(name))
            return Error("host plugin `" + name +
                         "` is registered twice; each plugin name is registered once and mounted on as many rows "
                         "as the layers insert");
        if (catalogue.contains(name))
            return Error("host plugin `" + name +
                         "` is already in the coding catalog; to replace that row, patch it to a plugin with a "
                         "different name rather than registering a second `" +
                         name + "`");
        seen.insert(name);
    }
    for (const auto& row : bindings.extra_rows) plexus::plugin::register_plugin(registry, row);
    return ok();
}

// The log is kept only under a store and a lease; the agent always takes the session, and
// carries the loaded history itself when no store replays it.
void bind_session_rows(HostBindings& bindings, const parts::SessionBinding& session, const std::string& product) {
    // New slots are made when the session brings none, so the pointers derived below have an
    // object to point into.
    auto slots = session.write_slots ? session.write_slots : std::make_shared<session_store::SessionWriteSlots>();
    // Uses the aliasing constructor: the pointer addresses `warning` but shares ownership of the
    // whole slots object, so whoever holds it keeps all the slots alive. The pointer to `failure`
    // below works the same way.
    bindings.session_notices = std::shared_ptr<session_store::NoticeSlot>(slots, &slots->warning);
    if (session.session_store && session.event_session && session.session_id)
        bindings.host.session_store = session_store::SessionStoreRowConfig{
            session.session_store->dir, *session.session_id, session.event_session, bindings.session_notices,
            session.pending_session, std::shared_ptr<session_store::NoticeSlot>(slots, &slots->failure)};
    std::optional<kernel::SessionSnapshot> history;
    // With both a store and an id, the history stays empty because the store replays it. Otherwise
    // a live conversation wins, and the loaded snapshot is used only when there is no store at
    // all. A store without an id and without a live conversation therefore gives no history.
    const bool replayed = session.session_store && session.session_id;
    if (!replayed && session.live_conversation) {
        history = *session.live_conversation;
    } else if (!session.session_store && session.loaded_session) {
        history = session.loaded_session->session.snapshot;
    }
    bindings.host.session_native = session_store::session_native_data(product, session, std::move(history));
    // A stored session keeps its snapshot in step with compaction, under the runtime's own lease.
    if (session.session_store && session.session_id) {
        auto native = std::make_shared<session_store::NativeSessionState>();
        native->store_dir = session.session_store->dir;
        native->session_id = *session.session_id;
        native->lease = session.event_session;
        // The same object the warning and failure pointers lead into, so what is written through
        // any of them is visible here.
        native->slots = slots;
        bindings.host.native_session = std::move(native);
        bindings.host.present.native_compaction_checkpoint = true;
    }
}

// The block a session's header kept from its start: the pending one of a new session, else the
// stored one of a resumed session. None when there is no header or it cannot be read: git is then
// probed afresh, which is what a session without a saved block shows anyway.
std::optional<std::string> saved_context_block(const parts::SessionBinding& session) {
    // A pending header wins whatever its context holds; the stored header is read from disk only
    // when no session is pending.
    if (session.pending_session) return session.pending_session->header.context;
    if (!session.session_store || !session.session_id) return std::nullopt;
    auto header = capabilities::session::read_event_header(session.session_store->dir, *session.session_id);
    if (!header) return std::nullopt;
    return header->context;
}

void bind_context_and_tools(HostRowBindings& host, const parts::RuntimeParts& parts,
                            const permission_settings::LoadedPermissionSettings& loaded) {
    // Without a context the binding stays null, and the assembly later reads that as no project
    // instructions being present.
    if (parts.session_context) {
        auto context = std::make_shared<host_rows::SessionContextBinding>();
        context->context = parts.session_context;
        context->saved_block = saved_context_block(parts.session);
        host.session_context = std::move(context);
    }
    // Copied from `loaded`, not moved: the caller still needs the rules for the middleware and the
    // rule store, and the files for the bindings.
    auto permissions = std::make_shared<host_rows::PermissionSettingsBinding>();
    permissions->searched = loaded.searched;
    permissions->files = loaded.files;
    permissions->rules = loaded.rules;
    auto tools = std::make_shared<host_rows::ToolsHostBinding>();
    tools->registry = parts.tools.registry;
    tools->permissions = std::move(permissions);
    host.tools_host = std::move(tools);
}

// What `models-host` offers when a front end hands a catalogue over: the configured models, and
// other models built by the runtime's resolver.
std::shared_ptr<const host_rows::ModelsHostBinding> models_host_binding(const CodingAgentConfig& coding,
                                                                        const runtime::RuntimeConfig& config) {
    // The model state is created anew for each assembly, so trees assembled separately do not
    // share a resolver slot through it.
    auto binding = std::make_shared<host_rows::ModelsHostBinding>();
    binding->config = coding.config;
    binding->current_model = coding.model;
    binding->state = std::make_shared<subagent_tiers::SubagentModelState>();
    // The runtime's resolver answers "nothing" for the model it was made with, but `/model` changes
    // the conversation's model without rebuilding this tree: the assembled model is then one to
    // build like any other. `provider_for` serves the conversation's own model before the resolver.
    std::shared_ptr<const subagent_tiers::DelegateProvider> resolver = config.model_resolver;
    // The runtime's own resolver is replaced only when tier settings, their configuration and a
    // build function are all there; otherwise it is kept, and it may be null.
    if (const auto& tiers = config.tier_config; tiers && tiers->config && tiers->build)
        resolver = subagent_tiers::model_resolver(tiers->config, std::string(), tiers->build);
    *binding->state->resolver.lock() = std::move(resolver);
    return binding;
}

// The host layer with no runtime object bound: the rows every tree has, then the host patches.
Layer bare_host_layer(const HostBindings& bindings, const std::string& model) {
    // Starts from default bindings and copies the host patches alone, so hooks, stores and tools
    // bound during assembly do not shape this layer. `tree_entries` falls back to it when no layer
    // builder is given.
    HostRowBindings rows;
    rows.host_patches = bindings.host.host_patches;
    return host_layer(rows, bindings.working_dir.string(), model);
}

}  // namespace assembly_detail

// `bindings.host` is passed by address, so the registrar borrows it: whatever keeps that pointer
// past the call needs the bindings to stay alive.
CatalogueRegistrar builtin_catalogue() {
    return [](plexus::PluginRegistry& registry, const HostBindings& bindings,
              std::shared_ptr<host_rows::ProviderTable> providers, bool with_models_host) {
        register_coding_rows(registry, CatalogueInputs{&bindings.host, std::move(providers), with_models_host});
    };
}

// Unlike `bare_host_layer`, this passes on the full host bindings, so the layer can depend on what
// the assembly bound.
HostLayerBuilder builtin_host_layer() {
    return [](const HostBindings& bindings, const std::string& model) {
        return host_layer(bindings.host, bindings.working_dir.string(), model);
    };
}

std::unique_ptr<CodingHarnessAssembly> coding_assembly(HarnessOptions options) {
    return std::make_unique<CodingAssembly>(std::move(options), builtin_catalogue(), builtin_host_layer());
}

// Used where a caller has no provider, because `mount_host_rows` refuses a null one and the model
// name is read from it.
std::shared_ptr<capabilities::provider::Provider> signed_out_provider() {
    return std::make_shared<SignedOutProvider>();
}

// The permission settings are loaded first because the host patches, the middleware, the tools
// binding and the rule store all draw on them. The bindings are then filled step by step, with the
// `present` flags set after the fields they test. The result names no provider; mounting supplies
// it, so one assembly does not depend on which model is asked.
Result<std::shared_ptr<HostBindings>> assemble_coding_harness(const CodingAgentConfig& config,
                                                              const config::PermissionsConfig& permissions,
                                                              const parts::RuntimeParts& parts,
                                                              const HarnessOptions& options) {
    namespace ad = assembly_detail;
    auto loaded = permission_settings::load_permission_settings(permissions, config.product_dirs.user_data_dir,
                                                                config.product_dirs.project_dir_name,
                                                                config.working_dir);
    if (!loaded) return std::move(loaded).error();

    auto bindings = std::make_shared<HostBindings>();
    bindings->working_dir = config.working_dir;
    bindings->product_dirs = config.product_dirs;
    bindings->product = options.product;
    bindings->provider = options.provider;
    bindings->unattended = !config.is_attended;

    auto config_rows = config_rows_layer(config);
    if (!config_rows) return std::move(config_rows).error();
    // The flag is true only for a rule set that exists and is not empty, the same test that
    // decides further down whether the `permission-rules` middleware is inserted. The two
    // conditions must stay equal, or the patches and the middleware would disagree.
    auto host_patches = host_patch_list(config, host_patch_inputs(parts, options, loaded->rules && !loaded->rules->empty()));
    if (!host_patches) return std::move(host_patches).error();
    bindings->host.host_patches = std::move(*host_patches);
    // `tree_entries` applies these layers in the order they are pushed: the configuration's rows,
    // the persona, then the caller's extra layers, which can thus change what the first two set.
    bindings->layers.push_back(std::move(*config_rows));
    bindings->layers.push_back(ad::persona_layer(config, options));
    for (const Layer& layer : options.extra_layers) bindings->layers.push_back(layer);
    // Pushed last, so switching tools off replaces any `tools` configuration an extra layer has
    // given.
    if (!options.tools) bindings->layers.push_back(ad::tools_off_layer());

    HostRowBindings& host = bindings->host;
    host.hooks = std::make_shared<host_rows::HookRegistry>();
    host.middlewares = std::make_shared<host_rows::MiddlewareRegistry>();
    host.hooks->insert("status-reminder", std::make_shared<capabilities::session::StatusReminderHook>());
    bind_turn_telemetry(host, config, parts.session.session_id);
    ad::bind_turn_checkpoints(host, parts);
    if (parts.tools.todo_enabled) {
        std::optional<std::filesystem::path> sessions_dir;
        if (parts.session.session_store) sessions_dir = parts.session.session_store->dir;
        auto sidecars = std::make_shared<todo_hooks::TodoSidecars>(std::move(sessions_dir));
        host.hooks->insert("todo-eager", std::make_shared<todo_hooks::TodoEagerHook>(
                                             sidecars, todo_hooks::eager_settings(config.todo_eager, config.model,
                                                                                  config.provider_kind)));
        host.hooks->insert("todo", std::make_shared<todo_hooks::TodoHook>(sidecars));
    }
    if (loaded->rules && !loaded->rules->empty()) {
        host.middlewares->insert("permission-rules", host_rows::permission_rules_middleware(
                                                         loaded->rules, config.product_dirs, config.working_dir));
        host.middlewares->mark_mounted_elsewhere("permission-rules");
    }

    ad::bind_context_and_tools(host, parts, *loaded);
    // The plan gate and the approval rows read the session's mode, so a mode switched on the
    // runtime holds in every tree composed over these parts.
    host.permissions = host_rows::PermissionBinding::standin();
    // The switches are taken from `parts` and not made here, which is what lets trees built one
    // after another see the same modes.
    host.permissions->modes =
        std::make_shared<host_rows::SharedModeSwitches>(parts.plan_mode, parts.accept_edits_mode, parts.auto_mode);
    // The approval prompt explains each question and offers to save an exact shell rule for the project.
    host.permissions->rule_store =
        std::make_shared<permission_settings::ProjectPermissionSettings>(permission_settings::ProjectPermissionInputs{
            config.working_dir, config.product_dirs, permissions, loaded->rules,
            parts.live_working_dir ? parts.live_working_dir
                                   : std::make_shared<permission_settings::LiveWorkingDir>(config.working_dir)});
    bindings->permission_rules = loaded->rules;
    // The files can be moved now because `bind_context_and_tools` has already copied them, and
    // neither they nor the warnings are read from `loaded` again.
    bindings->permission_files = std::move(loaded->files);
    bindings->notices = std::move(loaded->warnings);
    bindings->hooks_engine = parts.hooks_engine;
    if (parts.skills_part) bindings->skills = parts.skills_part->skills;
    // The slot decides: without one no delegated model is made, whatever name the options hold,
    // and its `present` flag below is false.
    if (options.delegated_slot)
        bindings->delegated_model = std::make_shared<DelegatedModel>(options.delegated_model_name, options.delegated_slot);
    bindings->extra_rows = options.extra_rows;

    // The flags are worked out from fields that are already filled, so a binding added after its
    // flag is set would not be counted. `tool_registry` comes out true here, since
    // `bind_context_and_tools` sets `tools_host` without a condition.
    host.present.tool_registry = host.tools_host != nullptr;
    host.present.project_instructions = host.session_context != nullptr;
    host.present.hooks_engine = parts.hooks_engine != nullptr;
    host.hooks_engine = parts.hooks_engine;
    host.present.skills = bindings->skills != nullptr;
    if (parts.skills_part && parts.skills_part->skills) {
        auto skills_host = std::make_shared<host_rows::SkillsHostBinding>();
        skills_host->registry = parts.skills_part->skills;
        skills_host->plugin_skill_dirs = parts.skills_part->plugin_skill_dirs;
        skills_host->catalog = parts.skills_part->skills_block;
        // Both directories arrive as one optional pair, so either the user's and the project's are
        // set or neither is.
        if (parts.skills_part->native_skill_dirs) {
            skills_host->user_skill_dir = parts.skills_part->native_skill_dirs->first;
            skills_host->project_skill_dir = parts.skills_part->native_skill_dirs->second;
        }
        host.skills_host = std::move(skills_host);
    }
    host.present.delegated_model_host = bindings->delegated_model != nullptr;
    host.delegated_model = bindings->delegated_model;
    host.front_end_link = options.front_end_link;
    host.present.front_end_feed = host.front_end_link != nullptr;
    host.team_progress = options.team_progress;
    // Needs a loaded configuration: a path alone binds no file here. With user data directory `/u`
    // and no explicit path, the file is `/u/config.toml`.
    host.present.team_progress = host.team_progress != nullptr;
    // Without a --config file the front ends read the home's config.toml.
    if (config.config)
        host.config_file = host_rows::ConfigFileBinding{
            config.config_file.value_or(config.product_dirs.user_data_dir / "config.toml"), options.product};
    host.present.config_file = host.config_file.has_value();
    if (config.config && config.config->datalog.enabled) host.datalog = DatalogBinding{config.config->datalog.dir};
    for (const std::string& name : parts.tools.host_tool_names)
        if (kernel::ToolHandle tool = parts.tools.registry.find(name)) host.host_tools.push_back(std::move(tool));
    // Tools added after the parts were built (the loop's wake-up tool) no other row registers.
    for (const kernel::ToolHandle& added : parts.tools.added_tools) {
        const std::string name = added->name();
        // Compares against the growing list, so a repeat among the added tools is dropped too.
        // Host tools `a`, `b` and added tools `b`, `c`, `c` give `a`, `b`, `c`.
        const bool listed = std::any_of(host.host_tools.begin(), host.host_tools.end(),
                                        [&](const kernel::ToolHandle& tool) { return tool->name() == name; });
        if (!listed) host.host_tools.push_back(added);
    }
    host.present.host_tools = !host.host_tools.empty();
    if (parts.runtime_control)
        host.capability_commands = host_rows::CapabilityCommandsBinding{config.working_dir, parts.runtime_control};
    host.present.capability_commands = host.capability_commands.has_value();
    // A language set in the configuration decides alone, and only `zh_CN` then counts as Chinese;
    // the current interface language is asked only when none is set.
    const bool chinese_output = config.config && config.config->language
                                    ? *config.config->language == config::UiLanguage::zh_CN
                                    : i18n::current_ui_language() == i18n::UiLanguage::Chinese;
    host.worklog = host_rows::WorklogBinding{options.product, chinese_output};
    // Unlike the file binding above, an explicit path is passed on even when no configuration was
    // loaded. The home's file is the fallback only with a loaded configuration; with neither, the
    // path stays empty.
    std::optional<std::filesystem::path> init_config = config.config_file;
    if (!init_config && config.config) init_config = config.product_dirs.user_data_dir / "config.toml";
    host.init = host_rows::InitBinding{std::move(init_config), chinese_output, config::profile_dir(process_env())};
    host.present.keyed_web_search = config.web_search_key.has_value();
    host.web_search_key = config.web_search_key;
    ad::bind_session_rows(*bindings, parts.session, options.product);
    return bindings;
}

// Makes the patches that depend on this run: the file fence, the product directories, the agent
// loop and the provider. It is called again for a retune, so `provider_id` must be the one the
// provider table has just returned.
Layer runtime_patches(const HostBindings& bindings, bool with_catalog, const std::string& provider_id,
                      const EnvSnapshot& env) {
    namespace ad = assembly_detail;
    std::vector<std::string> readable;
    for (const auto& dir : bindings.skill_dirs) readable.push_back(dir.string());
    const FsFence fence = fs_fence(bindings.working_dir, bindings.unattended, std::move(readable), env);

    Layer layer;
    toml::Value fs = toml::Value::make_inline_table();
    // The key is left out when the fence has no root, since TOML has no null; the other three keys
    // are written in either case.
    if (fence.root) fs.insert("root", toml::Value::make_string(*fence.root));
    fs.insert("writes_only", toml::Value::make_boolean(fence.writes_only));
    fs.insert("also_writable", ad::string_array(fence.also_writable));
    fs.insert("also_readable", ad::string_array(fence.also_readable));
    layer.push_back(ad::patch("fs", ad::row_config(std::move(fs))));

    toml::Value dirs = toml::Value::make_inline_table();
    dirs.insert("user", toml::Value::make_string(bindings.product_dirs.user_data_dir.string()));
    dirs.insert("project_dir_name", toml::Value::make_string(bindings.product_dirs.project_dir_name));
    dirs.insert("home_dir_name", toml::Value::make_string(bindings.product_dirs.home_dir_name));
    layer.push_back(ad::patch("product-dirs", ad::row_config(std::move(dirs))));

    // Clears the disabled flag of both rows and leaves their configuration alone. Without a
    // catalogue no patch is made, and they keep the state the earlier layers gave them.
    if (with_catalog) {
        layer.push_back(ad::patch("models-host", std::nullopt, false));
        layer.push_back(ad::patch("llm-utility-selected", std::nullopt, false));
    }

    // Both keys are written together because a patch replaces the row's whole configuration.
    toml::Value loop = toml::Value::make_inline_table();
    loop.insert("working_dir", toml::Value::make_string(bindings.working_dir.string()));
    loop.insert("max_rounds", toml::Value::make_integer(0));
    layer.push_back(ad::patch("agent-loop", ad::row_config(std::move(loop))));

    // Two patches on one row: the first changes its name and the second its configuration. Both
    // address it by the id `llm`, which the change of name leaves as it is.
    layer.push_back(ad::patch("llm", std::nullopt, std::nullopt, std::string("llm-injected")));
    toml::Value llm = toml::Value::make_inline_table();
    llm.insert("provider_id", toml::Value::make_string(provider_id));
    layer.push_back(ad::patch("llm", ad::row_config(std::move(llm))));
    return layer;
}

// Computes the entries without registering anything, so mounting and retuning can share it. The
// order is the embedded layers with the runtime patches among them, then the host layer, then the
// layers of the bindings, which thus have the last word.
Result<std::vector<plexus::RowEntry>> tree_entries(const HostBindings& bindings, const MountInputs& inputs,
                                                   const std::string& provider_id) {
    namespace ad = assembly_detail;
    // The provider is dereferenced only when no override is set. Both callers make sure it is not
    // null: mounting rejects null, and retuning puts the signed-out provider in its place.
    const std::string model =
        bindings.model_name_override ? *bindings.model_name_override : std::string(inputs.provider->model());
    const EnvSnapshot& env = inputs.env ? *inputs.env : process_env();
    auto stacked = ad::parse_embedded(bindings, model, runtime_patches(bindings, inputs.with_catalog, provider_id, env));
    if (!stacked) return std::move(stacked).error();
    stacked->push_back(inputs.host_layer ? inputs.host_layer(bindings, model) : ad::bare_host_layer(bindings, model));
    for (const Layer& layer : bindings.layers) stacked->push_back(layer);

    std::vector<plexus::RowEntry> entries;
    for (const Layer& layer : *stacked) {
        // Each layer's operations run on the entries built so far. The first layer that fails ends
        // the fold, and the partial entries are discarded.
        if (auto applied = plexus::row_tree::apply_ops(entries, layer); !applied) return std::move(applied).error();
    }
    return entries;
}

Result<plexus::App> mount_host_rows(const HostBindings& bindings, const MountInputs& inputs) {
    namespace ad = assembly_detail;
    if (!inputs.provider) return Error(ErrorKind::invalid_input, "the coding tree needs a provider");
    // A table given by the caller is also handed to the catalogue's rows, so the caller can still
    // reach the providers those rows use once the tree is mounted.
    auto providers = inputs.providers ? inputs.providers : std::make_shared<host_rows::ProviderTable>();
    // Comes before the entries are computed because the `llm` row's configuration carries the id
    // returned here.
    const std::string provider_id = providers->register_provider(inputs.provider);
    auto entries = tree_entries(bindings, inputs, provider_id);
    if (!entries) return std::move(entries).error();

    plexus::PluginRegistry registry;
    if (inputs.register_catalogue)
        inputs.register_catalogue(registry, bindings, providers, inputs.with_catalog);
    // Collected after the catalogue is registered and before the extra rows are, so the set holds
    // catalogue names only. Taken later, it would contain the host's own rows.
    std::set<std::string, std::less<>> catalogue;
    for (const auto& [name, plugin] : registry.plugins) catalogue.insert(name);
    if (auto extra = ad::register_extra_rows(registry, bindings, catalogue); !extra) return std::move(extra).error();
    // The registry and the entries are moved into the context, so later checks must go through the
    // returned App.
    return plexus::context::new_root_context(std::move(registry), std::move(*entries));
}

// Either function may be empty: mounting then registers only the extra rows, or uses the bare host
// layer.
CodingAssembly::CodingAssembly(HarnessOptions options, CatalogueRegistrar register_catalogue,
                               HostLayerBuilder host_layer)
    : options_(std::move(options)),
      register_catalogue_(std::move(register_catalogue)),
      host_layer_(std::move(host_layer)) {}

Result<std::shared_ptr<HostBindings>> CodingAssembly::assemble_coding_harness(const parts::RuntimeParts& parts,
                                                                              const runtime::RuntimeConfig& config,
                                                                              const runtime::StartOptions& options) {
    CodingAgentConfig coding = coding_agent_config(config, options.attended);
    // Start options may bring their own environment, which is then read in place of the process's.
    const EnvSnapshot& env = options.parts_env ? *options.parts_env : process_env();
    if (auto naming = env.get("QUORVEL_AI_SESSION_NAMING")) coding.patches.session_naming_env = std::string(*naming);
    // A static object gives the reference below something to bind to when no configuration is
    // loaded, and it outlives the call.
    static const config::PermissionsConfig kNoPermissions;
    const config::PermissionsConfig& permissions =
        config.settings.config ? config.settings.config->permissions : kNoPermissions;
    auto bindings = on_harness::assemble_coding_harness(coding, permissions, parts, options_);
    // Set here because the binding needs the runtime's resolver and tier settings, which the free
    // function is not given.
    if (bindings) (*bindings)->host.models_host = assembly_detail::models_host_binding(coding, config);
    return bindings;
}

// Fills a fresh `MountInputs` from the members and passes it to the free function of the same
// name. A null provider is replaced by the signed-out one, so that function's null check does not
// fail on this path.
Result<plexus::App> CodingAssembly::mount_host_rows(std::shared_ptr<HostBindings> bindings, const HostInterface&,
                                                    std::shared_ptr<capabilities::provider::Provider> provider) {
    if (!bindings) return Error(ErrorKind::invalid_input, "the coding tree was not assembled");
    MountInputs inputs;
    inputs.provider = provider ? std::move(provider) : signed_out_provider();
    inputs.register_catalogue = register_catalogue_;
    inputs.host_layer = host_layer_;
    inputs.providers = std::make_shared<host_rows::ProviderTable>();
    // Stored before the tree is resolved, so that `assemble_and_resolve` can read the table from
    // the bindings after this call. A second mount of the same bindings replaces the pointer.
    bindings->provider_table = inputs.providers;
    return on_harness::mount_host_rows(*bindings, inputs);
}

// Recomputes the entries for a new provider from bindings that are already assembled, without
// building a registry or a context; putting them into effect is left to the caller. The catalogue
// registrar is not set because `tree_entries` does not use it.
Result<std::vector<plexus::RowEntry>> CodingAssembly::retune_entries(
    const HostBindings& bindings, host_rows::ProviderTable& providers,
    std::shared_ptr<capabilities::provider::Provider> provider) {
    MountInputs inputs;
    inputs.provider = provider ? std::move(provider) : signed_out_provider();
    inputs.host_layer = host_layer_;
    // The provider goes into the existing table first, since the new `llm` patch has to carry the
    // id this returns.
    const std::string provider_id = providers.replace_all(inputs.provider);
    return tree_entries(bindings, inputs, provider_id);
}

}  // namespace quorvel::coding::on_harness
