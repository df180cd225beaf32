// The host layer's edits, in the order later edits rely on.
#include "coding/on_harness/host_layer.hpp"

#include <utility>

#include "base/toml/value.hpp"
#include "coding/host_rows/named_rows.hpp"

namespace quorvel::coding::on_harness {

namespace host_layer_detail {

// Translates what the runtime has into an ordered list of row edits; nothing is applied to a tree
// here. host_layer goes through the presence flags and optional bindings and records each through
// LayerBuilder, which owns the list until take() moves it out. A swap keeps a row's id and names
// another plugin for it, so later edits still use the old id, while an insert by name gives a new
// row its plugin's name as id. The host's own patches follow all of these.
class LayerBuilder {
public:
    void insert(std::string_view plugin) {
        plexus::row_tree::push_insert(ops_, plexus::RowEntry{std::string(plugin), std::string(plugin), {}, false});
    }
    void insert(plexus::RowEntry entry) { plexus::row_tree::push_insert(ops_, std::move(entry)); }
    void swap(std::string_view id, std::string_view plugin) {
        // Only the plugin is set. The disabled field stays empty, which is why callers that need
        // the row switched on add a set_disabled edit.
        ops_.push_back({plexus::EntryOp::Patch{std::string(id), std::nullopt, std::nullopt, std::string(plugin)}});
    }
    void set_disabled(std::string_view id, bool disabled) {
        ops_.push_back({plexus::EntryOp::Patch{std::string(id), std::nullopt, disabled, std::nullopt}});
    }
    std::vector<plexus::EntryOp> take() { return std::move(ops_); }

private:
    std::vector<plexus::EntryOp> ops_;
};

plexus::RowEntry datalog_entry(const DatalogBinding& datalog, std::string_view working_dir, std::string_view model) {
    toml::Value config = toml::Value::make_table();
    config.insert("working_dir", toml::Value::make_string(std::string(working_dir)));
    config.insert("model", toml::Value::make_string(std::string(model)));
    // Without a configured directory the key is left out entirely instead of being written as an
    // empty string.
    if (datalog.dir) config.insert("dir", toml::Value::make_string(*datalog.dir));
    return plexus::RowEntry{"datalog", "datalog",
                            plexus::RowConfig(std::make_shared<const toml::Value>(std::move(config))), false};
}

}  // namespace host_layer_detail

std::vector<plexus::EntryOp> host_layer(const HostRowBindings& bindings, std::string_view working_dir,
                                        std::string_view model) {
    const HostPresence& has = bindings.present;
    host_layer_detail::LayerBuilder layer;
    // This swap depends on no flag. With only plan_mode present and no other bindings or patches,
    // the list is: swap session, swap plan-mode, enable plan-mode, then insert modes-host,
    // grants-host, init and builtin-tool-search.
    layer.swap("session", "session-native");
    if (bindings.session_store) {
        layer.swap("session-persistence-jsonl", "session-store");
        // The row is addressed by its original id even though its plugin is now session-store.
        layer.set_disabled("session-persistence-jsonl", false);
    }
    if (has.plan_mode) {
        layer.swap("plan-mode", "plan-mode-live");
        layer.set_disabled("plan-mode", false);
        layer.insert("modes-host");
        layer.insert("grants-host");
    }
    if (has.hooks_engine) {
        layer.swap("cc-hooks", "cc-hooks-host");
        layer.set_disabled("cc-hooks", false);
    }
    if (has.project_instructions) layer.swap("project-instructions", "session-context");
    if (has.host_tools) layer.insert("host-tools");
    if (has.skills) {
        layer.swap("skills", "skills-host");
        // Here the flag switches a row off: the inline catalogue is disabled whenever skills-host
        // takes over the skills row.
        layer.set_disabled("skill-catalog-inline", true);
    }
    if (has.tool_registry) layer.swap("tools", "tools-host");
    if (has.capability_commands) layer.insert("capability-commands");
    // The session store is tested a second time so that worklog lands at this place in the order,
    // not beside the persistence swap.
    if (bindings.session_store) layer.insert("worklog");
    layer.insert("init");
    layer.insert("builtin-tool-search");
    if (has.mcp) {
        layer.swap("mcp", "mcp-host");
        layer.set_disabled("mcp", false);
    }
    if (has.mcp_telemetry) layer.insert("mcp-telemetry");
    if (has.delegated_model_host) layer.insert("llm-delegated-host");
    if (has.team_progress) layer.insert("team-progress");
    if (has.native_compaction_checkpoint) layer.insert("native-compaction-checkpoint");
    if (has.compaction_replacement) layer.swap("compaction-tail", "compaction-coding");
    if (has.config_file) layer.insert("config-file");
    if (has.keyed_web_search) layer.swap("tool-web", "tool-web-keyed");
    if (has.front_end_feed) layer.insert("front-end-feed");
    if (bindings.datalog) layer.insert(host_layer_detail::datalog_entry(*bindings.datalog, working_dir, model));
    // A null registry adds no rows; otherwise each named hook becomes its own entry, ahead of the
    // middleware rows.
    if (bindings.hooks)
        for (plexus::RowEntry& entry : host_rows::named_hook_rows(*bindings.hooks)) layer.insert(std::move(entry));
    if (bindings.middlewares)
        for (plexus::RowEntry& entry : host_rows::named_middleware_rows(*bindings.middlewares))
            layer.insert(std::move(entry));
    std::vector<plexus::EntryOp> ops = layer.take();
    // Appended after every edit above, so a host patch can address rows inserted by this layer.
    plexus::row_tree::extend_ops(ops, bindings.host_patches);
    return ops;
}

}  // namespace quorvel::coding::on_harness
