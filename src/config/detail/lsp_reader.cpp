// Readers of [lsp], [lsp.features] and the [lsp.servers.<name>] entries.
#include "config/detail/records.hpp"

#include <nlohmann/json.hpp>

#include "base/toml/record.hpp"

namespace quorvel::config::detail {
namespace {

// Inline options: a table becomes an object, a non-finite float null, a date-time its text; a
// fault is reported under the key that sorts first.
nlohmann::json lsp_option_json(const Value& v, const Ctx& c) {
    return nlohmann::json(take(toml::read_json(v, c, toml::KeyOrder::sorted)));
}

LspServerConfig read_lsp_server(const Value& value, const Ctx& ctx) {
    // A date-time is seen as a table holding only the private key, which is set aside.
    bool datetime = value.kind == toml::Kind::datetime && ctx.mode == Mode::strict;
    if (value.kind != toml::Kind::table && !datetime) invalid_type(value, "struct LspServerConfig", ctx);

    LspServerConfig out;
    bool has_command = false, has_args = false, has_markers = false;
    Value rest = Value::make_inline_table();
    auto once = [](bool& seen, std::string_view key) {
        if (seen) fail("duplicate field `" + std::string(key) + "`");
        seen = true;
    };
    if (!datetime) {
        for (const toml::Entry* entry : sorted_entries(value)) {
            const std::string& key = entry->key;
            const Value& item = entry->value;
            if (key == "command") {
                once(has_command, key);
                out.command = within(key, item, [&] { return read_string(item, ctx); });
            } else if (key == "args") {
                once(has_args, key);
                out.args = within(key, item, [&] { return read_string_list(item, ctx); });
            } else if (key == "root_markers") {
                once(has_markers, key);
                out.root_markers = within(key, item, [&] { return read_string_list(item, ctx); });
            } else {
                rest.insert(key, item);
            }
        }
    }
    if (!has_command) fail("missing field `command`");
    // The entry's own keys count as known, so that a misspelt `args` is offered as such.
    Ctx options_ctx = ctx;
    options_ctx.unknown = nullptr;
    out.options = read_described<kServerOptionsRecord>(rest, options_ctx);
    if (ctx.unknown) {
        std::vector<std::string_view> names{"command", "args", "root_markers"};
        for (const auto& field : kFieldsOf<kServerOptionsRecord>) names.push_back(field.name);
        note_unknown_keys(rest, names, ctx);
    }
    return out;
}

}  // namespace

// A mode inside a server entry. The entry's own keys are taken apart from `command`, `args`
// and `root_markers`, which gives these forms different errors from the plain enumeration.
LspMode read_server_mode(const Value& v, const Ctx& c) {
    switch (v.kind) {
    case toml::Kind::string: return static_cast<LspMode>(read_enum(v, kLspModeWords, c));
    case toml::Kind::datetime: {
        std::string name = c.mode == Mode::strict ? std::string(kDatetimeKey) : v.text;
        return static_cast<LspMode>(read_enum(Value::make_string(name), kLspModeWords, c));
    }
    case toml::Kind::table: {
        if (v.entries().size() != 1) fail("invalid value: map, expected map with a single key");
        const toml::Entry& entry = v.entries().front();
        auto mode = static_cast<LspMode>(read_enum(Value::make_string(entry.key), kLspModeWords, c));
        const Value& content = entry.value;
        if (content.kind != toml::Kind::table || !content.entries().empty()) {
            try {
                invalid_type(content, "unit", c);
            } catch (Failure& failure) {
                failure.error.span = content.span;
                throw;
            }
        }
        return mode;
    }
    default: invalid_type(v, "string or map", c);
    }
}


LspFeatures read_server_features(const Value& value, const Ctx& ctx) {
    if (value.kind == toml::Kind::array && value.items.size() > kLspFeatureKeys.size()) {
        fail("invalid length " + std::to_string(value.items.size()) + ", expected " +
             std::to_string(kLspFeatureKeys.size()) + " elements in sequence");
    }
    return read_described<kServerFeaturesRecord>(value, ctx);
}

JsonValue read_json_option(const Value& value, const Ctx& ctx) { return JsonValue(lsp_option_json(value, ctx)); }

LspServerMap read_lsp_servers(const Value& value, const Ctx& ctx) {
    return read_named_map<LspServerConfig>(value, read_lsp_server, ctx);
}

}  // namespace quorvel::config::detail
