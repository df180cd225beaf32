// Readers of [lsp], [lsp.features] and the [lsp.servers.<name>] entries.
#include "config/detail/fields.hpp"
#include "config/detail/sections.hpp"

#include <nlohmann/json.hpp>

#include "base/toml/record.hpp"

namespace quorvel::config::detail {
namespace {

// A mode of the section-wide [lsp.features] table: the enumeration rules as everywhere.
std::optional<LspMode> section_mode(const Value& v, const Ctx& c) {
    return static_cast<LspMode>(read_word(v, kLspModeWords, c));
}

// A mode inside a server entry. The entry's own keys are taken apart from `command`, `args`
// and `root_markers`, which gives these forms different errors from the plain enumeration.
LspMode server_mode(const Value& v, const Ctx& c) {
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

template <std::optional<LspMode> LspFeatures::*M, bool Server>
void feature(const Value& v, LspFeatures& r, const Ctx& c) {
    if constexpr (Server) {
        r.*M = server_mode(v, c);
    } else {
        r.*M = section_mode(v, c);
    }
}

template <bool Server>
constexpr Field<LspFeatures> kFeatureFields[] = {
    {"definition", feature<&LspFeatures::definition, Server>},
    {"references", feature<&LspFeatures::references, Server>},
    {"hover", feature<&LspFeatures::hover, Server>},
    {"diagnostics", feature<&LspFeatures::diagnostics, Server>},
    {"document_symbols", feature<&LspFeatures::document_symbols, Server>},
};

LspFeatures read_features(const Value& v, const Ctx& c, bool server) {
    if (!server) return read_record<LspFeatures>(v, {"LspFeatures", kFeatureFields<false>, /*refuse_unknown=*/true}, c);
    if (v.kind == toml::Kind::array && v.items.size() > kLspFeatureKeys.size()) {
        fail("invalid length " + std::to_string(v.items.size()) + ", expected " +
             std::to_string(kLspFeatureKeys.size()) + " elements in sequence");
    }
    return read_record<LspFeatures>(v, {"LspFeatures", kFeatureFields<true>, /*refuse_unknown=*/true}, c);
}

// Inline options: a table becomes an object, a non-finite float null, a date-time its text; a
// fault is reported under the key that sorts first.
nlohmann::json to_json(const Value& v, const Ctx& c) {
    return nlohmann::json(take(toml::read_json(v, c, toml::KeyOrder::sorted)));
}

template <std::optional<JsonValue> LspServerOptions::*M>
void json_option(const Value& v, LspServerOptions& r, const Ctx& c) {
    r.*M = JsonValue(to_json(v, c));
}

const Field<LspServerOptions> kOptionFields[] = {
    {"disabled", boolean<&LspServerOptions::disabled>},
    {"retry_attempts", u32<&LspServerOptions::retry_attempts>},
    {"retry_interval_ms", u64<&LspServerOptions::retry_interval_ms>},
    {"init_options_mode", [](const Value& v, LspServerOptions& r, const Ctx& c) { r.init_options_mode = server_mode(v, c); }},
    {"init_options_file", text<&LspServerOptions::init_options_file>},
    {"init_options", json_option<&LspServerOptions::init_options>},
    {"settings_file", text<&LspServerOptions::settings_file>},
    {"settings", json_option<&LspServerOptions::settings>},
    {"features", [](const Value& v, LspServerOptions& r, const Ctx& c) { r.features = read_features(v, c, /*server=*/true); }},
};

LspServerConfig read_server(const Value& value, const Ctx& ctx) {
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
    out.options = read_record<LspServerOptions>(rest, {"LspServerOptions", kOptionFields}, ctx);
    return out;
}

const Field<LspConfig> kLspFields[] = {
    {"ide_discovery_dir", text<&LspConfig::ide_discovery_dir>},
    {"ide_connection_file", text<&LspConfig::ide_connection_file>},
    {"enabled", boolean<&LspConfig::enabled>},
    {"auto_detect", boolean<&LspConfig::auto_detect>},
    {"features", [](const Value& v, LspConfig& r, const Ctx& c) { r.features = read_features(v, c, /*server=*/false); }},
    {"trace", word<&LspConfig::trace, &kLspTraceLevelWords>},
    {"servers", [](const Value& v, LspConfig& r, const Ctx& c) {
         r.servers = read_named_map<LspServerConfig>(v, read_server, c);
     }},
    {"diagnostics_settle_delay_ms", u64<&LspConfig::diagnostics_settle_delay_ms>},
};

}  // namespace

LspConfig read_lsp(const Value& value, const Ctx& ctx) {
    return read_record<LspConfig>(value, {"LspConfig", kLspFields}, ctx);
}

}  // namespace quorvel::config::detail
