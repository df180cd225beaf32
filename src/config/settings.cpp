// Dotted settings: in-place edits of the configuration document and the values the panel shows.
#include "config/settings.hpp"

#include <algorithm>
#include <limits>

#include "config/env_text.hpp"

namespace quorvel::config::settings {
namespace settings_detail {

using toml::Document;
using toml::KeyPath;
using toml::Value;

KeyPath prefix(const KeyPath& path, std::size_t n) { return KeyPath(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(n)); }

// A failed edit of the document; its reader's display would quote a line that may hold a key.
std::string edit_error(const Error& e) {
    if (e.message().starts_with("edited document does not read back")) return "the edited configuration would not read back";
    return e.to_string();
}

std::optional<std::string> as_error(const Result<void>& r) {
    if (r) return std::nullopt;
    return edit_error(r.error());
}

// The table at `path` inside `doc`, following keys only (never into arrays of tables).
const Value* table_at(const Document& doc, const KeyPath& path) {
    const Value* cur = &doc.root();
    for (const std::string& key : path) {
        cur = cur->find(key);
        if (!cur || !cur->is_table()) return nullptr;
    }
    return cur;
}

// Written on its own lines as a `[header]` or made implicitly by one; the root counts too.
bool section_table(const Value& v) {
    return v.is_table() && (v.table_form() == toml::TableForm::root || v.is_standard_table());
}

std::optional<std::int64_t> parse_i64(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    // Accumulate negatively so that the minimum fits.
    std::int64_t value = 0;
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        int digit = c - '0';
        if (value < (lowest + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        if (value == lowest) return std::nullopt;
        value = -value;
    }
    return value;
}

std::string joined(std::span<const std::string_view> words, std::string_view sep) {
    std::string out;
    for (std::string_view w : words) {
        if (!out.empty()) out += sep;
        out += w;
    }
    return out;
}

// `history_replay_max_rows = 0` in [ui] turns truncation off; enabling truncation removes it.
std::optional<std::string> drop_zero_replay_rows(Document& doc) {
    const Value* ui = table_at(doc, {"ui"});
    if (!ui) return std::nullopt;
    const Value* rows = ui->find("history_replay_max_rows");
    if (!rows || rows->kind != toml::Kind::integer || rows->integer != 0) return std::nullopt;
    return remove_path(doc, {"ui", "history_replay_max_rows"});
}

template <typename Edit>
std::optional<std::string> on_copy(Document& doc, Edit&& edit) {
    Document copy = doc;
    if (auto fault = edit(copy)) return fault;
    doc = std::move(copy);
    return std::nullopt;
}

std::optional<std::string> write(const SettingSpec& spec, Document& doc, Value value) {
    return set_path(doc, spec.path(), value);
}

template <typename E>
std::string_view word(E value, std::span<const std::string_view> words) {
    return words[static_cast<std::size_t>(value)];
}

}  // namespace settings_detail

using namespace settings_detail;

toml::KeyPath SettingSpec::path() const {
    toml::KeyPath out;
    std::string_view rest = key;
    for (std::size_t dot; (dot = rest.find('.')) != std::string_view::npos; rest.remove_prefix(dot + 1)) {
        out.emplace_back(rest.substr(0, dot));
    }
    out.emplace_back(rest);
    return out;
}

const SettingSpec* find_setting(std::string_view key) {
    for (const SettingSpec& s : SETTINGS) {
        if (s.key == key) return &s;
    }
    return nullptr;
}

std::optional<std::string> set_path(Document& doc, const KeyPath& path, const Value& value) {
    if (path.empty()) return std::string("empty settings path");
    return on_copy(doc, [&](Document& d) -> std::optional<std::string> {
        const std::size_t last = path.size() - 1;
        for (std::size_t i = 0; i < last; ++i) {
            const Value* parent = table_at(d, prefix(path, i));
            const Value* here = parent->find(path[i]);
            if (here && here->is_table()) {
                if (section_table(*here)) continue;
                // An inline or dotted table keeps its other keys: the rest of the path goes in it,
                // as a nested inline table where tables are still missing.
                KeyPath table = prefix(path, i + 1);
                std::size_t j = i + 1;
                while (j < last) {
                    const Value* t = table_at(d, prefix(path, j + 1));
                    if (!t) break;
                    table = prefix(path, ++j);
                }
                const Value* owner = table_at(d, table);
                const Value* in_the_way = j < last ? owner->find(path[j]) : nullptr;
                if (in_the_way) {
                    auto removed = d.remove(prefix(path, j + 1));
                    if (!removed) return edit_error(removed.error());
                }
                Value nested = value;
                for (std::size_t k = last; k > j; --k) {
                    Value t = Value::make_inline_table();
                    t.insert(path[k], std::move(nested));
                    nested = std::move(t);
                }
                return as_error(d.set(table, path[j], nested));
            }
            if (here) {
                auto removed = d.remove(prefix(path, i + 1));
                if (!removed) return edit_error(removed.error());
            }
            if (auto fault = as_error(d.ensure_table(prefix(path, last)))) return fault;
            break;
        }
        return as_error(d.set(prefix(path, last), path[last], value));
    });
}

std::optional<std::string> remove_path(Document& doc, const KeyPath& path) {
    if (path.empty()) return std::nullopt;
    // Tables of any form are walked, so that a setting kept in an inline table can be reset too.
    const Value* table = table_at(doc, prefix(path, path.size() - 1));
    if (!table || !table->find(path.back())) return std::nullopt;
    return on_copy(doc, [&](Document& d) -> std::optional<std::string> {
        auto removed = d.remove(path);
        if (!removed) return edit_error(removed.error());
        return std::nullopt;
    });
}

std::optional<std::string> reset(const SettingSpec& spec, Document& doc) {
    return on_copy(doc, [&](Document& d) -> std::optional<std::string> {
        if (auto fault = remove_path(d, spec.path())) return fault;
        if (spec.key == "ui.truncate_resumed_history") return drop_zero_replay_rows(d);
        return std::nullopt;
    });
}

std::optional<std::string> set_value(const SettingSpec& spec, Document& doc, std::string_view value) {
    if (spec.key == "ui.keybindings.newline") {
        if (trim_unicode(value) == "default") return reset(spec, doc);
        std::vector<Value> names;
        if (!trim_unicode(value).empty()) {
            std::string_view rest = value;
            for (;;) {
                std::size_t comma = rest.find(',');
                std::string_view piece = trim_unicode(rest.substr(0, comma));
                if (piece.empty()) return std::string("empty shortcut name");
                names.push_back(Value::make_string(std::string(piece)));
                if (comma == std::string_view::npos) break;
                rest.remove_prefix(comma + 1);
            }
        }
        return write(spec, doc, Value::make_array(std::move(names)));
    }
    if (spec.key == "ui.truncate_resumed_history") {
        if (value != "true" && value != "false") return std::string("expected true or false");
        return on_copy(doc, [&](Document& d) -> std::optional<std::string> {
            if (auto fault = write(spec, d, Value::make_boolean(value == "true"))) return fault;
            if (value == "true") return drop_zero_replay_rows(d);
            return std::nullopt;
        });
    }
    switch (spec.kind) {
    case SettingKind::flag:
        if (value != "true" && value != "false") return std::string("expected true or false");
        return write(spec, doc, Value::make_boolean(value == "true"));
    case SettingKind::auto_flag:
        if (value == "auto") return reset(spec, doc);
        if (value == "enabled" || value == "disabled") return write(spec, doc, Value::make_boolean(value == "enabled"));
        return std::string("expected one of: auto, enabled, disabled");
    case SettingKind::integer: {
        std::string_view trimmed = trim_unicode(value);
        if (trimmed.empty()) return reset(spec, doc);
        auto number = parse_i64(trimmed);
        if (!number) return std::string("expected an integer");
        if (*number < spec.min || *number > spec.max)
            return "value must be between " + std::to_string(spec.min) + " and " + std::to_string(spec.max);
        return write(spec, doc, Value::make_integer(*number));
    }
    case SettingKind::choice:
        if (std::find(spec.choices.begin(), spec.choices.end(), value) == spec.choices.end())
            return "expected one of: " + joined(spec.choices, ", ");
        if (spec.key == "language" && value == "auto") return reset(spec, doc);
        return write(spec, doc, Value::make_string(std::string(value)));
    case SettingKind::text: {
        std::string_view trimmed = trim_unicode(value);
        if (trimmed.empty()) return reset(spec, doc);
        return write(spec, doc, Value::make_string(std::string(trimmed)));
    }
    }
    return std::nullopt;
}

std::optional<std::string> current_value(std::string_view key, const Config& c) {
    auto flag = [](bool b) -> std::optional<std::string> { return std::string(b ? "true" : "false"); };
    auto num = [](auto n) -> std::optional<std::string> { return std::to_string(n); };
    auto text = [](std::string_view s) -> std::optional<std::string> { return std::string(s); };
    if (key == "permissions.default_mode")
        return text(c.permissions.default_mode ? word(*c.permissions.default_mode, kPermissionModeWords) : "build");
    if (key == "permissions.automation_approval")
        return text(word(c.permissions.automation_approval, kAutomationApprovalWords));
    if (key == "compaction.token_limit") {
        if (!c.compaction.token_limit || *c.compaction.token_limit == 0) return std::nullopt;
        return num(*c.compaction.token_limit);
    }
    if (key == "auto_update") return flag(c.auto_update);
    if (key == "keep_interrupted_context") return flag(c.keep_interrupted_context);
    if (key == "tools.search.respect_gitignore") return flag(c.tools.search.respect_gitignore);
    if (key == "tools.search.include_hidden") return flag(c.tools.search.include_hidden);
    if (key == "tools.search.follow_symlinks") return flag(c.tools.search.follow_symlinks);
    if (key == "tools.search.timeout_secs") return num(c.tools.search.timeout_secs);
    if (key == "tools.search.max_entries") return num(c.tools.search.max_entries);
    if (key == "tools.mcp.tool_search") return text(word(c.tools.mcp.tool_search, kAutoOnOffWords));
    if (key == "tools.todo.enabled") return flag(c.tools.todo.enabled);
    if (key == "tools.verrow.tool_search") return flag(c.tools.verrow.tool_search);
    if (key == "tools.verrow.enabled") return flag(c.tools.verrow.enabled);
    if (key == "tools.todo.eager") return text(word(c.tools.todo.eager, kTodoEagerWords));
    if (key == "coding.max_rounds") return num(c.coding.max_rounds);
    if (key == "coding.shell_guard_policy") return text(word(c.coding.shell_guard_policy, kShellGuardPolicyWords));
    if (key == "subagent.codex") return text(c.subagent.codex);
    if (key == "subagent.claude") return text(c.subagent.claude);
    if (key == "loop_config.max_rounds") return num(c.loop_config.max_rounds);
    if (key == "network.upstream_retry_max_attempts") {
        if (!c.network.upstream_retry_max_attempts) return std::nullopt;
        return num(*c.network.upstream_retry_max_attempts);
    }
    if (key == "subagent.max_concurrent") return num(c.subagent.max_concurrent);
    if (key == "subagent.max_rounds") return num(c.subagent.max_rounds);
    if (key == "team.max_members") return num(c.team.max_members);
    if (key == "ui.scrollbar") return text(word(c.ui.scrollbar, kUiScrollbarWords));
    if (key == "ui.mouse") return flag(c.ui.mouse);
    if (key == "ui.theme") return text(word(c.ui.theme, kUiThemeWords));
    if (key == "ui.keybindings.newline") {
        if (!c.ui.keybindings.newline) return text("default");
        std::string out;
        for (const std::string& name : *c.ui.keybindings.newline) {
            if (!out.empty()) out += ", ";
            out += name;
        }
        return out;
    }
    if (key == "ui.keybindings.question_edit") return text(c.ui.keybindings.question_edit.value_or("ctrl+e"));
    if (key == "ui.mode_switch_key") return text(word(c.ui.mode_switch_key, kModeSwitchKeyWords));
    if (key == "ui.auto_copy_code_blocks") return flag(c.ui.auto_copy_code_blocks);
    if (key == "ui.ai_session_naming") return flag(c.ui.ai_session_naming);
    if (key == "ui.terminal_status_glyph") return flag(c.ui.terminal_status_glyph);
    if (key == "ui.recap") return flag(c.ui.recap);
    if (key == "ui.whats_new") return flag(c.ui.whats_new);
    if (key == "ui.truncate_resumed_history")
        return flag(c.ui.truncate_resumed_history && c.ui.history_replay_max_rows != std::optional<std::uint64_t>(0));
    if (key == "notifications.enabled") return flag(c.notifications.enabled);
    if (key == "notifications.bell") return flag(c.notifications.bell);
    if (key == "datalog.enabled") return flag(c.datalog.enabled);
    if (key == "telemetry.enabled") {
        if (!c.telemetry || !c.telemetry->enabled) return text("auto");
        return text(*c.telemetry->enabled ? "enabled" : "disabled");
    }
    if (key == "lsp.enabled") return flag(c.lsp.enabled);
    if (key == "lsp.auto_detect") return flag(c.lsp.auto_detect);
    if (key == "plugin.auto_update_marketplaces") return flag(c.plugin.auto_update_marketplaces);
    if (key == "language") return text(c.language ? ui_language_word(*c.language) : "auto");
    if (key == "init_prompt_file") {
        if (!c.init_prompt_file) return std::nullopt;
        return text(*c.init_prompt_file);
    }
    return std::nullopt;
}

}  // namespace quorvel::config::settings
