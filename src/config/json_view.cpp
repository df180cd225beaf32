// The configuration records' JSON view, laid out by the records' descriptions.
#include "config/detail/json_view.hpp"

#include <nlohmann/json.hpp>

#include "base/hash.hpp"
#include "config/detail/record_view.hpp"
#include "config/detail/records.hpp"
#include "config/fingerprint.hpp"

namespace quorvel::config {
namespace detail {

// The stored inline options keep their own (sorted) member order.
ViewJson ordered_copy(const nlohmann::json& json) {
    if (json.is_object()) {
        // Starting from object() keeps an empty object as {}; a default-made value would be
        // written as null.
        ViewJson out = ViewJson::object();
        // nlohmann::json iterates its keys in sorted order, and the ordered copy keeps the order
        // of insertion, at every depth.
        for (const auto& [key, item] : json.items()) out[key] = ordered_copy(item);
        return out;
    }
    if (json.is_array()) {
        ViewJson out = ViewJson::array();
        for (const auto& item : json) out.push_back(ordered_copy(item));
        return out;
    }
    // Scalars cross between the two JSON types as text: true is dumped as "true" and parsed back.
    return ViewJson::parse(json.dump());
}

// The unnamed first parameter is a tag that only selects the overload.
ViewJson custom_view(JsonOption, const JsonValue& value) { return ordered_copy(value.get()); }

// A server's own keys first, then its options.
ViewJson custom_view(LspServers, const LspServerMap& servers) {
    ViewJson out = ViewJson::object();
    for (const auto* entry : entries_by_name(servers)) {
        const LspServerConfig& server = entry->second;
        ViewJson item = {{"command", server.command}, {"args", server.args}, {"root_markers", server.root_markers}};
        ViewJson options = record_view<kServerOptionsRecord>(server.options);
        // Assigning by key appends a new member, but would replace the value in place if an option
        // had the name of one of the three keys above.
        for (auto& [key, value] : options.items()) item[key] = std::move(value);
        out[entry->first] = std::move(item);
    }
    return out;
}

}  // namespace detail

Result<nlohmann::ordered_json> config_to_json(const Config& config) {
    try {
        // A path that is not valid UTF-8 surfaces as BadPath from within the record walk and
        // becomes an ordinary error here; other exceptions pass through.
        return detail::record_view<detail::kConfigRecord>(config);
    } catch (const detail::BadPath&) {
        return Error(ErrorKind::invalid_data, "path contains invalid UTF-8 characters");
    }
}

Result<nlohmann::ordered_json> config_to_json(Config&& config) {
    // The contents move into a local and are freed on return. Being a named object, it selects the
    // const reference overload, so the call below does not recurse.
    const Config owned = std::move(config);
    return config_to_json(owned);
}

// Hashes the compact JSON text, so the result depends on the member names and order of the view as
// well as on the values. Changing the layout changes the fingerprint of an unchanged
// configuration.
Result<std::string> config_fingerprint(const Config& config) {
    auto text = QV_TRY(config_to_json_text(config));
    return hash::sha256_hex(text);
}

Result<std::string> config_to_json_text(const Config& config) {
    auto json = config_to_json(config);
    if (!json) return std::move(json).error();
    // Indent -1 writes a single line and `false` leaves non-ASCII text unescaped. The replace
    // handler writes U+FFFD for invalid UTF-8 in strings, where the default one would throw.
    return json->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

nlohmann::ordered_json mode_model_binding_to_json(const ModeModelBinding& binding) {
    return detail::record_view<detail::kBindingRecord>(binding);
}

nlohmann::ordered_json lsp_features_to_json(const LspFeatures& features) {
    return detail::record_view<detail::kFeaturesRecord>(features);
}

nlohmann::ordered_json effort_levels_to_json(const std::optional<std::vector<std::string>>& levels) {
    // An unset list gives null and an empty one gives [], so the two stay distinct.
    return levels ? nlohmann::ordered_json(*levels) : nlohmann::ordered_json(nullptr);
}

}  // namespace quorvel::config
