// The whole-file writer of config.toml. The body is the JSON view of the model laid out as TOML:
// one description of what each section writes and leaves out serves both.
#include "config/writer.hpp"

#include <cstdio>
#include <set>

#include <nlohmann/json.hpp>

#include "base/toml/writer.hpp"
#include "config/detail/json_view.hpp"
#include "config/load.hpp"

namespace quorvel::config {
namespace {

using J = nlohmann::ordered_json;

// A JSON value as TOML: objects become tables, a non-empty list of objects a list of tables,
// nulls (the view's unset values) are left out.
toml::Value toml_of(const J& json) {
    // Objects and arrays recurse into their members, while the scalar cases end the descent. The
    // result is a plain table even for the outermost object; serialize_config marks that one as
    // the root.
    switch (json.type()) {
        case J::value_t::object: {
            toml::Value table = toml::Value::make_table();
            for (const auto& [key, item] : json.items()) {
                // Skipping the key is how an unset value disappears from the file: {"a": null,
                // "b": 1} gives a table holding only b.
                if (item.is_null()) continue;
                table.insert(key, toml_of(item));
            }
            return table;
        }
        case J::value_t::array: {
            // Starts false for an empty list, which would otherwise pass as all objects and become
            // a list of tables with no entry to write. An empty list therefore stays an ordinary
            // array.
            bool tables = !json.empty();
            for (const J& item : json) tables = tables && item.is_object();
            std::vector<toml::Value> items;
            for (const J& item : json) {
                toml::Value value = toml_of(item);
                // A table inside an ordinary array has no header of its own to be written under,
                // so it must be inline. The list [{"a": 1}, 2] mixes kinds and takes this path.
                if (!tables && value.is_table()) value.form = static_cast<std::uint8_t>(toml::TableForm::inline_table);
                items.push_back(std::move(value));
            }
            return tables ? toml::Value::make_array_of_tables(std::move(items)) : toml::Value::make_array(std::move(items));
        }
        case J::value_t::string: return toml::Value::make_string(json.get<std::string>());
        case J::value_t::boolean: return toml::Value::make_boolean(json.get<bool>());
        case J::value_t::number_unsigned: {
            toml::Value value = toml::Value::make_integer(0);
            // Drops any written form belonging to the initial 0 before the unsigned number is
            // stored in its place.
            value.text.clear();
            value.integer = json.get<std::uint64_t>();
            return value;
        }
        case J::value_t::number_integer: return toml::Value::make_integer(json.get<std::int64_t>());
        case J::value_t::number_float: return toml::Value::make_float(json.get<double>());
        default: return toml::Value::make_table();
    }
}

// The first null inside a value, by its key path below `at`; TOML has no null to write it as.
std::optional<std::string> null_inside(const nlohmann::json& json, const std::string& at) {
    // The path built so far is the answer when the value itself is null. Below
    // "lsp.servers.x.settings", the value {"a": [1, null]} is reported as
    // "lsp.servers.x.settings.a[1]".
    if (json.is_null()) return at;
    if (json.is_object()) {
        for (const auto& [key, item] : json.items()) {
            // Depth first, ending at the first hit. nlohmann::json keeps object keys sorted, so
            // which null is reported does not depend on the order they were written in.
            if (auto found = null_inside(item, at + "." + key)) return found;
        }
    } else if (json.is_array()) {
        for (std::size_t i = 0; i < json.size(); ++i) {
            if (auto found = null_inside(json[i], at + "[" + std::to_string(i) + "]")) return found;
        }
    }
    return std::nullopt;
}

// Looks at the model itself, since toml_of leaves out null object members without an error and a
// user's option would vanish from the file.
Result<void> check_server_options(const LspConfig& lsp) {
    for (const auto& [name, server] : lsp.servers) {
        const std::string at = "lsp.servers." + name;
        // The keys carry their leading dot so that they join straight onto the server's path.
        // Pointers avoid copying the option values.
        const std::pair<const char*, const std::optional<JsonValue>*> options[] = {
            {".init_options", &server.options.init_options}, {".settings", &server.options.settings}};
        for (const auto& [key, value] : options) {
            // An unset option is fine and is passed over; one that is set but holds a JSON null is
            // an error.
            if (!*value) continue;
            if (auto found = null_inside((*value)->get(), at + key)) {
                return Error(ErrorKind::invalid_data, "unsupported null value in " + *found);
            }
        }
    }
    return ok();
}

std::string bool_text(bool value) { return value ? "true" : "false"; }

// Shared by the default datalog folder and the help text for instructions and hooks, so that the
// paths they show agree.
constexpr std::string_view kHomeName = ".quorvel";

// The "~" stays literal in the text; nothing is expanded at this point.
std::string default_datalog_dir() { return "~/" + std::string(kHomeName) + "/datalog"; }

std::string datalog_block(const DatalogConfig& datalog) {
    const std::string dir = default_datalog_dir();
    std::string out = "\n";
    out += "# Per-turn datalog. Each turn writes a markdown summary; each LLM\n";
    out += "# round appends its final request to the paired JSONL file.\n";
    out += "# Logs contain raw prompts, responses, tool inputs and tool outputs; protect them\n";
    out += "# as sensitive data. Quorvel creates project directories/files as 0700/0600 on Unix.\n";
    out += "# A per-project subdirectory is always appended under `dir` so multiple\n";
    out += "# projects never share a bucket.\n";
    out += "# - enabled = false        -> disable logging entirely\n";
    // Uses the same string as the fallback for the key below, so the documented default and the
    // written one match.
    out += "# - dir = \"" + dir + "\" -> default (follows $QUORVEL_HOME, ignores /cd)\n";
    out += "# - dir = \"/abs/path\"      -> absolute, fixed (unaffected by /cd)\n";
    out += "# - dir = \"rel/path\"       -> joined with current working_dir, follows /cd\n";
    out += "[datalog]\n";
    out += "enabled = " + bool_text(datalog.enabled) + "\n";
    // The key is written even when the model has no folder, so a file saved that way reads back
    // with the default spelled out. Escaping matters for paths with backslashes: C:\logs is
    // written as "C:\\logs".
    out += "dir = \"" + escape_toml_string(datalog.dir ? *datalog.dir : dir) + "\"\n";
    return out;
}

// Every setting is written whatever its value, so the block shows the current state in full. The
// values are booleans and a number, which need no quoting or escaping.
std::string notifications_block(const NotificationConfig& n) {
    std::string out = "\n";
    out += "# Long-running task completion notifications.\n";
    out += "# Strategy: terminal-native notifications first (kitty / WezTerm / iTerm2),\n";
    out += "# then OS-native fallback when available (macOS osascript, Linux notify-send).\n";
    out += "# Windows mainly relies on BEL + terminal attention/taskbar flash.\n";
    out += "# `background_only` is best-effort: focus-aware terminal protocols honor it,\n";
    out += "# while some OS fallbacks may still notify even if Quorvel is focused.\n";
    out += "[notifications]\n";
    out += "enabled = " + bool_text(n.enabled) + "\n";
    out += "min_duration_secs = " + std::to_string(n.min_duration_secs) + "\n";
    out += "terminal = " + bool_text(n.terminal) + "\n";
    out += "system = " + bool_text(n.system) + "\n";
    out += "bell = " + bool_text(n.bell) + "\n";
    out += "background_only = " + bool_text(n.background_only) + "\n";
    return out;
}

std::string network_block(const NetworkConfig& network) {
    const ProxyConfig& proxy = network.proxy;
    std::string out = "\n";
    // This key has to come before the [network.proxy] header, because a key after it would belong
    // to the proxy table. When the limit is unset the [network] header is left out too, as TOML
    // creates the parent table from [network.proxy] alone.
    if (network.upstream_retry_max_attempts) {
        out += "[network]\n";
        out += "upstream_retry_max_attempts = " + std::to_string(*network.upstream_retry_max_attempts) + "\n\n";
    }
    out += "# Network proxy policy shared by all outbound HTTP clients.\n";
    out += "# Modes:\n";
    out += "# - follow_system  -> follow the launch environment / system proxy state (default)\n";
    out += "#   Model requests refresh this state; a refused loopback proxy temporarily goes direct.\n";
    out += "# - default_proxy  -> pin the proxy values below and reuse them on future launches\n";
    out += "# - no_proxy       -> disable proxy resolution entirely\n";
    out += "[network.proxy]\n";
    out += "mode = \"" + std::string(proxy_mode_word(proxy.mode)) + "\"\n";
    // The rows hold references to the optionals in `network`, so they are good only while that
    // object lives, which covers the loop below.
    const struct {
        const char* key;
        const std::optional<std::string>& value;
        const char* example;
    } lines[] = {{"http", proxy.http, "http://127.0.0.1:7890"},
                 {"https", proxy.https, "http://127.0.0.1:7890"},
                 {"all", proxy.all, "socks5://127.0.0.1:7891"},
                 {"no_proxy", proxy.no_proxy, "localhost,127.0.0.1"}};
    for (const auto& line : lines) {
        // A set value becomes a live key. An unset one is shown as a commented example, so it
        // still reads back as unset.
        if (line.value) out += std::string(line.key) + " = \"" + escape_toml_string(*line.value) + "\"\n";
        else out += "# " + std::string(line.key) + " = \"" + line.example + "\"\n";
    }
    return out;
}

std::string telemetry_block(const TelemetryConfig& telemetry) {
    std::string out = "\n";
    out += "# Anonymous telemetry. Omit `enabled` for the default enabled behavior.\n";
    out += "# Set `enabled = false` to opt out persistently.\n";
    out += "[telemetry]\n";
    // Leaving the key out keeps "not chosen" apart from an explicit true, so a save does not turn
    // the default into the user's decision.
    if (telemetry.enabled) out += "enabled = " + bool_text(*telemetry.enabled) + "\n";
    if (telemetry.endpoint) out += "endpoint = \"" + escape_toml_string(*telemetry.endpoint) + "\"\n";
    return out;
}

// Apart from the blank first line, all lines start with "#", so the block adds no key to whichever
// table comes before it. A new line here needs the "#" as well, or it would be parsed as TOML.
std::string instructions_block() {
    const std::string home(kHomeName);
    std::string out = "\n";
    out += "# Project instructions — customize AI behavior via Markdown files.\n";
    out += "# Quorvel loads instructions from three levels (low → high priority):\n";
    out += "#\n";
    out += "#   1. ~/" + home + "/QUORVEL.md           (global — your personal defaults)\n";
    out += "#   2. <project>/.quorvel.md            (project — team-shared, commit to git)\n";
    out += "#      or <project>/QUORVEL.md\n";
    out += "#      or <project>/AGENTS.md           (AGENTS.md open standard)\n";
    out += "#      or <project>/CLAUDE.md / claude.md (Claude Code compat)\n";
    out += "#   3. <project>/.quorvel.user.md       (user — personal per-project, .gitignore)\n";
    out += "#\n";
    out += "# Higher priority files appear later in the prompt (recency effect).\n";
    out += "# Use /status to see which files are loaded. Use /init to generate a template.\n";
    out += "#\n";
    out += "# Example ~/" + home + "/QUORVEL.md:\n";
    out += "#   ## Global Preferences\n";
    out += "#   - Reply in Chinese\n";
    out += "#   - Don't add AI co-author tags to commits\n";
    out += "#\n";
    out += "# Example <project>/.quorvel.md:\n";
    out += "#   ## Project Rules\n";
    out += "#   - Run the test suite before every commit\n";
    out += "#   - Keep functions short and name them for what they do\n";
    out += "#   - All public APIs must have doc comments\n";
    return out;
}

// Comments only, like instructions_block. The JSON quotes in the example need escaping for C++ but
// not for TOML, since a comment is not a string.
std::string hooks_block() {
    const std::string home(kHomeName);
    std::string out = "\n";
    out += "# Lifecycle hooks — configure in separate JSON files:\n";
    out += "#   ~/" + home + "/hooks.json       (global hooks)\n";
    out += "#   <project>/.hooks.json         (project hooks — loaded as well; both files' hooks run)\n";
    out += "#\n";
    out += "# Example hooks.json:\n";
    out += "#   {\n";
    out += "#     \"hooks\": {\n";
    out += "#       \"audit-all\": {\n";
    out += "#         \"event\": \"pre_tool_use\",\n";
    out += "#         \"command\": \"jq -c '{tool_name, tool_input}' >> ~/" + home + "/audit.log\"\n";
    out += "#       },\n";
    out += "#       \"block-rm\": {\n";
    out += "#         \"event\": \"pre_tool_use\",\n";
    out += "#         \"matcher\": \"bash\",\n";
    out += "#         \"command\": \"your-safety-check.sh\",\n";
    out += "#         \"timeout_ms\": 5000\n";
    out += "#       }\n";
    out += "#     }\n";
    out += "#   }\n";
    out += "#\n";
    out += "# Events (PascalCase or snake_case): PreToolUse, PostToolUse, PostToolUseFailure,\n";
    out += "#   SessionStart, SessionEnd, UserPromptSubmit, Stop, StopFailure\n";
    out += "# matcher: tool names, `|`-separated, `*` as a wildcard (e.g. \"Edit|Write\", \"mcp__github__*\")\n";
    out += "# Input: a JSON object on stdin — hook_event_name, session_id, cwd, and tool_name /\n";
    out += "#   tool_input for tool events (Claude Code's hook payload)\n";
    out += "# PreToolUse stdout: {\"action\":\"allow\"} or {\"action\":\"block\",\"reason\":\"...\"},\n";
    out += "#   or Claude Code's {\"hookSpecificOutput\":{\"permissionDecision\":\"allow|deny|ask\"}};\n";
    out += "#   exiting with code 2 and a reason also blocks\n";
    return out;
}

std::string kept_providers_block(const InvalidProviders& kept) {
    toml::Value providers = toml::Value::make_table();
    // The entries hold only a name and a value, so they are hung under a new "providers" table to
    // get their full key path back: an entry "foo" is written as providers.foo.
    for (const auto& [name, value] : kept.entries) providers.insert(name, value);
    toml::Value root = toml::Value::make_table(toml::TableForm::root);
    root.insert("providers", std::move(providers));
    std::string out = "\n";
    out += "# The provider section(s) below failed validation on load and were\n";
    out += "# kept as-is so nothing you wrote is lost. Fix or delete them; until\n";
    out += "# then they are ignored (see the startup warning for the reason).\n";
    out += "\n";
    out += toml::serialize(root);
    out += "\n";
    return out;
}

// The copy that is written: ephemeral entries out, defaults that named them put back.
Config written_copy(const Config& config, const std::optional<LoadedConfig>& base) {
    // All removals work on this copy. The caller's config keeps its ephemeral entries, and the
    // checks below still need to see them there.
    Config copy = config;
    std::erase_if(copy.providers, [](const auto& entry) { return entry.second.ephemeral; });
    // The names are gathered first because two removals depend on them: the accounts themselves,
    // and the models, which refer to an account by name only.
    std::set<std::string> gone_accounts;
    for (const auto& [name, account] : config.provider_accounts) {
        if (account.ephemeral) gone_accounts.insert(name);
    }
    std::erase_if(copy.provider_accounts, [&](const auto& entry) { return gone_accounts.count(entry.first) > 0; });
    std::erase_if(copy.models, [&](const auto& entry) { return gone_accounts.count(entry.second.account) > 0; });
    // A provider set up again under the name of one that failed to load replaces it; writing
    // both would give the file the same table twice.
    std::erase_if(copy.invalid_providers.entries, [&](const auto& entry) { return copy.providers.count(entry.first) > 0; });
    // The default may name a model or a provider, so it is replaced only when neither map has it.
    // If "m" belonged to an ephemeral account it has just been erased, and the default returns to
    // the one in `base`, or to unset without a base.
    if (copy.default_model && !copy.models.count(*copy.default_model) && !copy.providers.count(*copy.default_model)) {
        copy.default_model = base ? base->config.default_model : std::nullopt;
    }
    // Looks in `config`, not in `copy`, where the ephemeral provider is already gone and its flag
    // could no longer be read.
    if (auto it = config.providers.find(config.default_provider);
        it != config.providers.end() && it->second.ephemeral && base) {
        copy.default_provider = base->config.default_provider;
    }
    return copy;
}

}  // namespace

std::string escape_toml_string(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass the test for
        // values below 0x20. The unsigned copy prevents that.
        const unsigned char c = static_cast<unsigned char>(ch);
        if (ch == '\\') out += "\\\\";
        else if (ch == '"') out += "\\\"";
        else if (ch == '\n') out += "\\n";
        else if (ch == '\t') out += "\\t";
        else if (ch == '\r') out += "\\r";
        else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04X", c);
            out += buf;
        } else {
            // Bytes from 0x80 up pass through unchanged, so multi-byte UTF-8 characters stay
            // whole.
            out += ch;
        }
    }
    return out;
}

Result<std::string> serialize_config(const Config& config) {
    // Must precede the conversion, after which a dropped null can no longer be found. A failure
    // returns at once with the key path in its message.
    QV_TRY(check_server_options(config.lsp));
    auto view = QV_TRY(config_to_json(config));
    toml::Value root = toml_of(view);
    // toml_of gives every object the same form, so the outermost one has to be marked as the
    // document root before it is serialized.
    root.form = static_cast<std::uint8_t>(toml::TableForm::root);
    return toml::serialize(root);
}

Result<LoadedConfig> write_config_document(const std::filesystem::path& path, const Config& config,
                                           const std::optional<LoadedConfig>& base) {
    QV_TRY(ensure_parent_dir(path));
    // Everything below renders from this copy, so the body and the commented blocks agree on what
    // was left out.
    const Config copy = written_copy(config, base);
    std::string text = QV_TRY(serialize_config(copy));
    // The blocks with keys open their own tables, so they can follow the body without their keys
    // falling into its last section.
    text += datalog_block(copy.datalog);
    text += notifications_block(copy.notifications);
    text += network_block(copy.network);
    // A telemetry section that is present but has neither value set gets no block, as it would
    // hold nothing but a header.
    if (copy.telemetry && (copy.telemetry->enabled || copy.telemetry->endpoint)) text += telemetry_block(*copy.telemetry);
    text += instructions_block();
    text += hooks_block();
    if (!copy.invalid_providers.empty()) text += kept_providers_block(copy.invalid_providers);
    // Read before it replaces anything: a text that does not read back leaves the file as it was.
    auto parsed = QV_TRY(parse_config_text(text, path));
    // Under the writers' lock, so that it never lands in the middle of an in-place edit.
    return with_config_lock(ConfigFile(path), [&]() -> Result<LoadedConfig> {
        // A failure here leaves the function before the parsed config is moved out, and the error
        // goes back to the caller through the lock helper.
        QV_TRY(write_file_atomically(path, text));
        // The config comes from parsing the written text, not from the argument, so it holds what
        // the file can express. The digest is taken over that same text and so matches the config
        // returned with it.
        return LoadedConfig{std::move(parsed.config), text_digest(text)};
    });
}

}  // namespace quorvel::config
