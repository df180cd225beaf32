// The `tool-web` row's mount: configuration, the offline check, the back end, the two tools.
#include "harness/plugins/tool_web_row.hpp"

#include <utility>
#include <vector>

#include "base/text.hpp"
#include "capabilities/web/web_fetch_tool.hpp"
#include "config/offline_state.hpp"
#include "harness/operations.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/plugins/tool_rows_detail.hpp"
#include "harness/prompts.hpp"
#include "plexus/config_record.hpp"
#include "plexus/row_records.hpp"

namespace quorvel::harness::tool_web {

namespace tool_web_detail {

// Mounts the web row: reads its configuration, ends successfully with nothing registered when the
// process is offline, and otherwise registers its tools before adding the prompt fragment and the
// operations text. choose_web_provider settles the back end's name from the configuration, the
// environment or the default, and operations_text puts that choice into words. plugin() wraps the
// mount as a row and picks the row's id by whether a key was given.
plexus::Async<Result<void>> mount_tool_web(plexus::Context ctx, plexus::RowConfig config,
                                           std::optional<config::Secret> exa_key) {
    auto row = plexus::row_config::read_for_mount<plexus::ToolWebRow>(ctx, config);
    if (!row) co_return std::move(row).error();
    // Decided once, at mount: a session that goes offline later keeps the tools it has.
    if (config::is_offline()) co_return ok();
    const WebProviderChoice choice = choose_web_provider(row->provider, process_env());
    (void)exa_key;  // the search tool takes the key with its settings
    std::vector<kernel::ToolHandle> tools{std::make_shared<capabilities::web::web_fetch::WebFetchTool>()};
    // Registration goes first, so a failure leaves neither prompt text nor a description behind.
    if (auto registered = tool_rows::detail::register_row_tools(ctx, std::move(tools)); !registered)
        co_return std::move(registered).error();
    system_prompt::add_fragment(ctx, "tool-web", 61, std::string(kFragment));
    operations::describe_owned(ctx, "web", 61, operations_text(choice));
    co_return ok();
}

}  // namespace tool_web_detail

// `is_default` records where the name came from, not what it is: a configured "exa" gives {"exa",
// false}, while a configured "   " with the variable unset gives {"exa", true}.
WebProviderChoice choose_web_provider(const std::optional<std::string>& configured, const EnvSnapshot& env) {
    if (configured && !text::is_blank(*configured)) return {*configured, false};
    if (auto value = env.get("QUORVEL_WEB_SEARCH_PROVIDER")) return {std::string(*value), false};
    return {"exa", true};
}

// The default is not named: {"exa", true} reads "The search backend is the default", {"exa",
// false} reads "The search backend is exa".
std::string operations_text(const WebProviderChoice& choice) {
    return "WEB — `web_search` and `web_fetch` reach the public internet. The search backend is " +
           (choice.is_default ? std::string("the default") : choice.name) +
           "; when nothing configured this row, the `QUORVEL_WEB_SEARCH_PROVIDER` environment variable picks it, and "
           "an unknown name falls back to the default rather than failing. An Exa key comes from `EXA_API_KEY`, else "
           "from the host, else Exa runs keyless. When the process is in offline mode this row mounts nothing at all, "
           "so neither tool appears in the catalog.";
}

std::shared_ptr<plexus::Plugin> plugin(std::optional<config::Secret> exa_key) {
    // The view points at one of two string literals, so it stays valid after this function
    // returns.
    const std::string_view id = exa_key ? "tool-web-keyed" : "tool-web";
    return policy::make_row({id, "web search and fetch", {"tools"}, {}, {}},
                            [exa_key = std::move(exa_key)](plexus::Context ctx, const plexus::RowConfig& config) {
                                // The capture is const inside the lambda, so each mount receives a
                                // copy of the key and the row keeps its own.
                                return tool_web_detail::mount_tool_web(std::move(ctx), config, exa_key);
                            });
}

}  // namespace quorvel::harness::tool_web
