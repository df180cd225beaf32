// Writers of the configuration records' JSON view.
#include "config/detail/json_view.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/hash.hpp"
#include "base/utf8.hpp"
#include "config/fingerprint.hpp"

namespace quorvel::config {
namespace {

using J = nlohmann::ordered_json;

template <class E, std::size_t N>
std::string word(const std::array<std::string_view, N>& words, E value) {
    return std::string(words[static_cast<std::size_t>(value)]);
}

struct BadPath {};

const std::string& path(const std::string& p) {
    if (!utf8::is_valid(p)) throw BadPath{};
    return p;
}

template <class T>
void put_if(J& out, const char* key, const std::optional<T>& value) {
    if (value) out[key] = *value;
}

J nullable(const std::optional<std::string>& value) { return value ? J(*value) : J(nullptr); }

// The names of a map in byte order.
template <class Map>
std::vector<const typename Map::value_type*> by_name(const Map& map) {
    std::vector<const typename Map::value_type*> out;
    out.reserve(map.size());
    for (const auto& entry : map) out.push_back(&entry);
    std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->first < b->first; });
    return out;
}

J headers_json(const HeaderMap& headers) {
    J out = J::object();
    for (const auto& [name, value] : headers) out[name] = value;
    return out;
}

// The stored inline options keep their own (sorted) member order.
J from_json(const nlohmann::json& value) {
    if (value.is_object()) {
        J out = J::object();
        for (const auto& [key, item] : value.items()) out[key] = from_json(item);
        return out;
    }
    if (value.is_array()) {
        J out = J::array();
        for (const auto& item : value) out.push_back(from_json(item));
        return out;
    }
    return J::parse(value.dump());
}

J provider_json(const ProviderConfig& p) {
    J out = J::object();
    out["type"] = p.type;
    if (p.api_key) out["api_key"] = p.api_key->expose();
    out["model"] = p.model;
    out["base_url"] = nullable(p.base_url);
    out["system_prompt"] = nullable(p.system_prompt);
    put_if(out, "supports_vision", p.supports_vision);
    put_if(out, "user_agent", p.user_agent);
    if (!p.headers.empty()) out["headers"] = headers_json(p.headers);
    out["context_window"] = p.context_window;
    put_if(out, "max_tokens", p.max_tokens);
    put_if(out, "thinking_type", p.thinking_type);
    put_if(out, "thinking_keep", p.thinking_keep);
    put_if(out, "reasoning_history", p.reasoning_history);
    put_if(out, "reasoning_effort", p.reasoning_effort);
    put_if(out, "reasoning_effort_levels", p.reasoning_effort_levels);
    put_if(out, "thinking_enabled", p.thinking_enabled);
    put_if(out, "thinking_budget", p.thinking_budget);
    if (p.skip_tls_verify) out["skip_tls_verify"] = true;
    put_if(out, "capable_model", p.capable_model);
    put_if(out, "retry_max_attempts", p.retry_max_attempts);
    return out;
}

J account_json(const ProviderAccountConfig& a) {
    J out = J::object();
    out["provider"] = a.provider;
    put_if(out, "display_name", a.display_name);
    if (a.api_key) out["api_key"] = a.api_key->expose();
    put_if(out, "base_url", a.base_url);
    put_if(out, "user_agent", a.user_agent);
    if (!a.headers.empty()) out["headers"] = headers_json(a.headers);
    if (a.skip_tls_verify) out["skip_tls_verify"] = true;
    put_if(out, "enterprise_url", a.enterprise_url);
    return out;
}

J model_json(const ModelProfileConfig& m) {
    J out = J::object();
    out["account"] = m.account;
    out["model"] = m.model;
    put_if(out, "display_name", m.display_name);
    put_if(out, "system_prompt", m.system_prompt);
    put_if(out, "supports_vision", m.supports_vision);
    out["context_window"] = m.context_window;
    put_if(out, "max_tokens", m.max_tokens);
    put_if(out, "capable_model", m.capable_model);
    put_if(out, "note", m.note);
    put_if(out, "thinking_type", m.thinking_type);
    put_if(out, "thinking_keep", m.thinking_keep);
    put_if(out, "reasoning_history", m.reasoning_history);
    put_if(out, "reasoning_effort", m.reasoning_effort);
    put_if(out, "reasoning_effort_levels", m.reasoning_effort_levels);
    put_if(out, "thinking_enabled", m.thinking_enabled);
    put_if(out, "thinking_budget", m.thinking_budget);
    put_if(out, "retry_max_attempts", m.retry_max_attempts);
    put_if(out, "origin", m.origin);
    put_if(out, "rank", m.rank);
    return out;
}

template <class Map, class Write>
J named_map(const Map& map, Write write) {
    J out = J::object();
    for (const auto* entry : by_name(map)) out[entry->first] = write(entry->second);
    return out;
}

J optional_path(const std::optional<std::string>& value) {
    return value ? J(path(*value)) : J(nullptr);
}

J lsp_server_json(const LspServerConfig& s) {
    const LspServerOptions& o = s.options;
    J out = J::object();
    out["command"] = s.command;
    out["args"] = s.args;
    out["root_markers"] = s.root_markers;
    out["disabled"] = o.disabled;
    out["retry_attempts"] = o.retry_attempts ? J(*o.retry_attempts) : J(nullptr);
    out["retry_interval_ms"] = o.retry_interval_ms ? J(*o.retry_interval_ms) : J(nullptr);
    out["init_options_mode"] = word(kLspModeWords, o.init_options_mode);
    out["init_options_file"] = optional_path(o.init_options_file);
    out["init_options"] = o.init_options ? from_json(o.init_options->get()) : J(nullptr);
    out["settings_file"] = optional_path(o.settings_file);
    out["settings"] = o.settings ? from_json(o.settings->get()) : J(nullptr);
    out["features"] = lsp_features_to_json(o.features);
    return out;
}

J lsp_json(const LspConfig& l) {
    J out = J::object();
    if (l.ide_discovery_dir) out["ide_discovery_dir"] = path(*l.ide_discovery_dir);
    if (l.ide_connection_file) out["ide_connection_file"] = path(*l.ide_connection_file);
    out["enabled"] = l.enabled;
    out["auto_detect"] = l.auto_detect;
    out["features"] = lsp_features_to_json(l.features);
    out["trace"] = word(kLspTraceLevelWords, l.trace);
    out["servers"] = named_map(l.servers, lsp_server_json);
    out["diagnostics_settle_delay_ms"] = l.diagnostics_settle_delay_ms;
    return out;
}

J subagent_json(const SubAgentConfig& s) {
    J out = J::object();
    out["max_concurrent"] = s.max_concurrent;
    out["max_rounds"] = s.max_rounds;
    out["codex"] = s.codex;
    out["claude"] = s.claude;
    if (!s.external.empty()) {
        J list = J::array();
        for (const auto& e : s.external) {
            J item = J::object();
            item["name"] = e.name;
            item["kind"] = e.kind;
            put_if(item, "model", e.model);
            put_if(item, "permission", e.permission);
            item["allow_dangerous"] = e.allow_dangerous;
            put_if(item, "timeout_secs", e.timeout_secs);
            item["enabled"] = e.enabled;
            list.push_back(std::move(item));
        }
        out["external"] = std::move(list);
    }
    return out;
}

J tools_json(const ToolsConfig& t) {
    J out = J::object();
    out["todo"] = {{"enabled", t.todo.enabled}, {"eager", word(kTodoEagerWords, t.todo.eager)}};
    out["verrow"] = {{"enabled", t.verrow.enabled}, {"tool_search", t.verrow.tool_search}};
    if (t.output.threshold_bytes) out["output"] = {{"threshold_bytes", *t.output.threshold_bytes}};
    if (t.mcp.tool_search != McpToolSearch::on) {
        out["mcp"] = {{"tool_search", word(kAutoOnOffWords, t.mcp.tool_search)}};
    }
    if (t.search != SearchToolConfig{}) {
        out["search"] = {{"respect_gitignore", t.search.respect_gitignore},
                         {"include_hidden", t.search.include_hidden},
                         {"follow_symlinks", t.search.follow_symlinks},
                         {"timeout_secs", t.search.timeout_secs},
                         {"max_entries", t.search.max_entries}};
    }
    return out;
}

// Empty when every permission setting is at its default.
J permissions_json(const PermissionsConfig& p) {
    J out = J::object();
    if (p.automation_approval != AutomationApproval::always) {
        out["automation_approval"] = word(kAutomationApprovalWords, p.automation_approval);
    }
    if (p.default_mode) out["default_mode"] = word(kPermissionModeWords, *p.default_mode);
    if (!p.allow.empty()) out["allow"] = p.allow;
    if (!p.deny.empty()) out["deny"] = p.deny;
    return out;
}

J ui_json(const UiConfig& u) {
    J out = J::object();
    J keys = J::object();
    put_if(keys, "newline", u.keybindings.newline);
    put_if(keys, "question_edit", u.keybindings.question_edit);
    out["keybindings"] = std::move(keys);
    out["theme"] = word(kUiThemeWords, u.theme);
    out["screen"] = word(kUiScreenWords, u.screen);
    out["mouse"] = u.mouse;
    out["scrollbar"] = word(kUiScrollbarWords, u.scrollbar);
    out["auto_copy_code_blocks"] = u.auto_copy_code_blocks;
    out["ai_session_naming"] = u.ai_session_naming;
    out["terminal_status_glyph"] = u.terminal_status_glyph;
    out["whats_new"] = u.whats_new;
    out["recap"] = u.recap;
    out["history_replay_max_rows"] =
        u.history_replay_max_rows ? J(*u.history_replay_max_rows) : J(nullptr);
    out["truncate_resumed_history"] = u.truncate_resumed_history;
    out["brand_name"] = u.brand_name;
    out["oauth_provider_name"] = u.oauth_provider_name;
    out["mode_switch_key"] = word(kModeSwitchKeyWords, u.mode_switch_key);
    if (!u.cd_bookmarks.empty()) out["cd_bookmarks"] = u.cd_bookmarks;
    return out;
}

J goal_json(const GoalRecoveryConfig& r) {
    J out = J::object();
    if (r.long_wait) {
        out["long_wait"] = {{"max_attempts", r.long_wait->max_attempts},
                            {"max_elapsed_secs", r.long_wait->max_elapsed_secs},
                            {"interval_secs", r.long_wait->interval_secs}};
    }
    out["max_attempts"] = r.max_attempts;
    out["max_elapsed_secs"] = r.max_elapsed_secs;
    out["base_delay_secs"] = r.base_delay_secs;
    out["max_delay_secs"] = r.max_delay_secs;
    out["evaluator_max_attempts"] = r.evaluator_max_attempts;
    out["evaluator_timeout_secs"] = r.evaluator_timeout_secs;
    return J{{"recovery", std::move(out)}};
}

J build(const Config& c) {
    J out = J::object();
    if (!c.modes.plan.empty() || !c.modes.build.empty()) {
        J modes = J::object();
        if (!c.modes.plan.empty()) modes["plan"] = mode_model_binding_to_json(c.modes.plan);
        if (!c.modes.build.empty()) modes["build"] = mode_model_binding_to_json(c.modes.build);
        out["modes"] = std::move(modes);
    }
    if (c.compaction.token_limit && *c.compaction.token_limit != 0) {
        out["compaction"] = {{"token_limit", *c.compaction.token_limit}};
    }
    out["skills"] = {{"extra_dirs", c.skills.extra_dirs}};
    out["default_provider"] = c.default_provider;
    put_if(out, "evaluator_provider", c.evaluator_provider);
    if (c.goal.recovery != GoalRecoveryConfig{}) out["goal"] = goal_json(c.goal.recovery);
    out["default_workdir"] = optional_path(c.default_workdir);
    out["providers"] = named_map(c.providers, provider_json);
    if (!c.provider_accounts.empty()) out["provider_accounts"] = named_map(c.provider_accounts, account_json);
    if (!c.models.empty()) out["models"] = named_map(c.models, model_json);
    put_if(out, "default_model", c.default_model);
    out["auto_update"] = c.auto_update;
    out["lsp"] = lsp_json(c.lsp);
    out["subagent"] = subagent_json(c.subagent);
    out["team"] = {{"max_members", c.team.max_members}};
    out["loop_config"] = {{"max_rounds", c.loop_config.max_rounds}};
    J coding = {{"max_rounds", c.coding.max_rounds},
                {"shell_guard_policy", word(kShellGuardPolicyWords, c.coding.shell_guard_policy)}};
    put_if(coding, "repeat_stop_rounds", c.coding.repeat_stop_rounds);
    out["coding"] = std::move(coding);
    out["tools"] = tools_json(c.tools);
    if (J permissions = permissions_json(c.permissions); !permissions.empty()) {
        out["permissions"] = std::move(permissions);
    }
    put_if(out, "vision_preprocessor_provider", c.vision_preprocessor_provider);
    out["language"] = c.language ? J(std::string(ui_language_word(*c.language))) : J(nullptr);
    if (c.init_prompt_file) out["init_prompt_file"] = path(*c.init_prompt_file);
    out["ui"] = ui_json(c.ui);
    out["plugin"] = {{"auto_install_default_skills", c.plugin.auto_install_default_skills},
                     {"auto_update_marketplaces", c.plugin.auto_update_marketplaces}};
    J web = {{"provider", c.web_search.provider}};
    if (c.web_search.api_key) web["api_key"] = c.web_search.api_key->expose();
    out["web_search"] = std::move(web);
    out["keep_interrupted_context"] = c.keep_interrupted_context;
    out["offline_mode"] = std::string(offline_mode_word(c.offline_mode));
    out["offline_note"] = nullable(c.offline_note);
    return out;
}

}  // namespace

Result<nlohmann::ordered_json> config_to_json(const Config& config) {
    try {
        return build(config);
    } catch (const BadPath&) {
        return Error(ErrorKind::invalid_data, "path contains invalid UTF-8 characters");
    }
}

Result<std::string> config_fingerprint(const Config& config) {
    auto text = QV_TRY(config_to_json_text(config));
    return hash::sha256_hex(text);
}

Result<std::string> config_to_json_text(const Config& config) {
    auto json = config_to_json(config);
    if (!json) return std::move(json).error();
    return json->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

nlohmann::ordered_json mode_model_binding_to_json(const ModeModelBinding& binding) {
    J out = J::object();
    put_if(out, "model", binding.model);
    put_if(out, "reasoning_effort", binding.reasoning_effort);
    return out;
}

nlohmann::ordered_json lsp_features_to_json(const LspFeatures& f) {
    auto mode = [](const std::optional<LspMode>& m) {
        return m ? J(word(kLspModeWords, *m)) : J(nullptr);
    };
    J out = J::object();
    out["definition"] = mode(f.definition);
    out["references"] = mode(f.references);
    out["hover"] = mode(f.hover);
    out["diagnostics"] = mode(f.diagnostics);
    out["document_symbols"] = mode(f.document_symbols);
    return out;
}

nlohmann::ordered_json effort_levels_to_json(const std::optional<std::vector<std::string>>& levels) {
    return levels ? J(*levels) : J(nullptr);
}

}  // namespace quorvel::config
