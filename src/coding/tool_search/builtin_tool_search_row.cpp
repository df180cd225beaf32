// Mounting the Verrow tool search: configuration, the catalog check, the tool and the projection.
#include "coding/tool_search/builtin_tool_search_row.hpp"

#include <algorithm>
#include <array>

#include "base/toml/reader.hpp"
#include "coding/tool_search/schema_projection.hpp"
#include "coding/tool_search/search_tool.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/request_inputs.hpp"
#include "harness/seams.hpp"
#include "harness/toolbox.hpp"
#include "plexus/config_record.hpp"

namespace quorvel::coding::tool_search {

namespace detail {

// Mounts on-demand loading of the Verrow tools as a plugin row. The configuration is read first,
// then the tool catalog is inspected, and when it holds a Verrow tool a SearchTool is registered
// and a SchemaProjection joins the request pipeline. Both get the same family, which they need
// because the projection takes its selection from that search tool's answers in the conversation.
inline constexpr std::string_view kBuiltinSearchConfigPrefix = "bad builtin discovery config: ";

struct BuiltinToolSearchConfig {
    bool enabled = true;

    static constexpr std::string_view kName = "Config";
    template <class F>
    static void fields(F& f) {
        f("enabled", &BuiltinToolSearchConfig::enabled);
    }
};

Result<BuiltinToolSearchConfig> read_builtin_search_config(const plexus::Context& ctx, const plexus::RowConfig& config) {
    // A new option has to be added here, in the key comparison below and in the config's `fields`;
    // otherwise it is refused as unknown before the typed read sees it.
    static constexpr std::array<std::string_view, 1> kFields{"enabled"};
    if (const toml::Value* table = config.table(); table && table->is_table())
        for (const toml::Entry& entry : table->entries())
            if (entry.key != "enabled")
                return Error(ErrorKind::invalid_data,
                             std::string(kBuiltinSearchConfigPrefix) + toml::unknown_field_message(entry.key, kFields));
    return plexus::row_config::read_for_mount<BuiltinToolSearchConfig>(ctx, config, kBuiltinSearchConfigPrefix);
}

plexus::Async<Result<void>> mount_builtin_tool_search(plexus::Context ctx, plexus::RowConfig config) {
    auto read = read_builtin_search_config(ctx, config);
    if (!read) co_return std::move(read).error();
    // A disabled row mounts successfully without doing anything, and it leaves before the toolbox
    // lookup, so it does not need one.
    if (!read->enabled) co_return ok();
    auto toolbox = harness::service::lookup_tools(ctx.core(), ctx.realm());
    if (!toolbox) co_return Error(ErrorKind::not_found, "builtin discovery requires tools");
    // The check looks at the catalog once, at mount time. Verrow tools added later do not activate
    // a row that has already returned here.
    const std::vector<kernel::ToolDef> catalog = harness::seams::tool_definitions(*toolbox);
    if (std::none_of(catalog.begin(), catalog.end(), [](const kernel::ToolDef& t) { return is_verrow_tool(t.name); }))
        co_return ok();
    std::vector<kernel::ToolHandle> tools{std::make_shared<SearchTool>(ToolFamily::Verrow)};
    // Registration comes before the pipeline hook, so a failure leaves with no projection
    // installed.
    if (auto registered = harness::tools::register_tool(ctx, toolbox, std::move(tools)); !registered)
        co_return std::move(registered).error();
    // Mode On defers the schemas whatever their size, as long as the request carries the search
    // tool.
    harness::event::on_request_pipeline(ctx, std::make_shared<SchemaProjection>(ctx, ToolSearchMode::On, ToolFamily::Verrow),
                                        plexus::Priority::high);
    co_return ok();
}

}  // namespace detail

std::shared_ptr<plexus::Plugin> builtin_tool_search_row() {
    return harness::policy::make_row({"builtin-tool-search", "", {"tools"}, {}, {}},
                                     [](plexus::Context ctx, const plexus::RowConfig& config) {
                                         return detail::mount_builtin_tool_search(std::move(ctx), config);
                                     });
}

}  // namespace quorvel::coding::tool_search
