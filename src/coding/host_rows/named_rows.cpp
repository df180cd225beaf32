// Entries that give each named hook and middleware a row of its own, so a patch can switch one off by id.
#include "coding/host_rows/named_rows.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/toml/value.hpp"

namespace quorvel::coding::host_rows {

namespace named_rows_detail {

plexus::RowEntry named_entry(std::string_view plugin, std::string_view key, const std::string& name) {
    toml::Value config = toml::Value::make_table();
    config.insert(std::string(key), toml::Value::make_string(name));
    return plexus::RowEntry{std::string(plugin) + "-" + name, std::string(plugin),
                            plexus::RowConfig(std::make_shared<const toml::Value>(std::move(config))), false};
}

}  // namespace named_rows_detail

std::vector<plexus::RowEntry> named_hook_rows(const HookRegistry& hooks) {
    std::vector<plexus::RowEntry> out;
    for (const std::string& name : hooks.names()) out.push_back(named_rows_detail::named_entry("kernel-hooks", "hook", name));
    return out;
}

std::vector<plexus::RowEntry> named_middleware_rows(const MiddlewareRegistry& middlewares) {
    std::vector<plexus::RowEntry> out;
    for (const std::string& name : middlewares.row_names())
        out.push_back(named_rows_detail::named_entry("kernel-middleware", "middleware", name));
    return out;
}

}  // namespace quorvel::coding::host_rows
