// Readers of [web_search] and [plugin].
#include "config/detail/fields.hpp"
#include "config/detail/sections.hpp"

namespace quorvel::config::detail {
namespace {

using W = WebSearchConfig;
const Field<W> kWebSearchFields[] = {
    {"provider", text<&W::provider>},
    {"api_key", text<&W::api_key>, false, /*secret=*/true},
};

using P = PluginConfig;
const Field<P> kPluginFields[] = {
    {"auto_install_default_skills", boolean<&P::auto_install_default_skills>},
    {"auto_update_marketplaces", boolean<&P::auto_update_marketplaces>},
};

}  // namespace

WebSearchConfig read_web_search(const Value& value, const Ctx& ctx) {
    return read_record<W>(value, {"WebSearchConfig", kWebSearchFields}, ctx);
}

PluginConfig read_plugin(const Value& value, const Ctx& ctx) {
    return read_record<P>(value, {"PluginConfig", kPluginFields}, ctx);
}

}  // namespace quorvel::config::detail
