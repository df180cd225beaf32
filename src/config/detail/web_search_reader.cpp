// Readers of [web_search] and [plugin].
#include "config/detail/fields.hpp"
#include "config/detail/sections.hpp"

namespace quorvel::config::detail {
namespace {

// Reads the web search and plugin sections, each through one field table handed to read_record,
// with no state shared between the two.
const Field<WebSearchConfig> kWebSearchFields[] = {
    {"provider", text<&WebSearchConfig::provider>},
    {"api_key", secret_text<&WebSearchConfig::api_key>},
};

const Field<PluginConfig> kPluginFields[] = {
    {"auto_install_default_skills", boolean<&PluginConfig::auto_install_default_skills>},
    {"auto_update_marketplaces", boolean<&PluginConfig::auto_update_marketplaces>},
};

}  // namespace

// The API key is read by secret_text where the provider name uses plain text, so keep that reader
// for the key when changing the table.
WebSearchConfig read_web_search(const Value& value, const Ctx& ctx) {
    return read_record<WebSearchConfig>(value, {"WebSearchConfig", kWebSearchFields}, ctx);
}

PluginConfig read_plugin(const Value& value, const Ctx& ctx) {
    return read_record<PluginConfig>(value, {"PluginConfig", kPluginFields}, ctx);
}

}  // namespace quorvel::config::detail
