// Registering a tool row's tools and its guidance, and the search rows' walk options.
#include <utility>

#include "harness/plugins/tool_rows_detail.hpp"
#include "harness/prompts.hpp"
#include "harness/toolbox.hpp"
#include "plexus/seams.hpp"
#include "plexus/service.hpp"

namespace quorvel::harness::tool_rows::detail {

// Needs `tools` to be filled already: without it the error goes back to the mounting row and
// nothing is registered.
Result<void> register_row_tools(const plexus::Context& ctx, std::vector<kernel::ToolHandle> tools) {
    auto toolbox = plexus::service::require<plexus::seams::Tools>(ctx);
    if (!toolbox) return std::move(toolbox).error();
    return tools::register_tool(ctx, *toolbox, std::move(tools));
}

Result<void> register_with_fragment(const plexus::Context& ctx, std::vector<kernel::ToolHandle> tools,
                                    std::string key, std::int32_t order, std::string text) {
    // Must be read before the move below, after which `tools` no longer tells whether the row had
    // any.
    const bool offers_tools = !tools.empty();
    if (auto registered = register_row_tools(ctx, std::move(tools)); !registered) return registered;
    // Added only after registration has succeeded, so the prompt does not describe tools that
    // failed to register.
    if (offers_tools) system_prompt::add_fragment(ctx, std::move(key), order, std::move(text));
    return ok();
}

// Row values are copied unchecked and bounded once at the end, so callers must use the returned
// options, not the row. A row asking for 5,000,000 entries comes out with 1,000,000.
capabilities::world::WalkOptions walk_options(const WalkOptionsRow& row) {
    capabilities::world::WalkOptions walk;
    walk.respect_gitignore = row.respect_gitignore;
    walk.include_hidden = row.include_hidden;
    walk.follow_symlinks = row.follow_symlinks;
    walk.timeout_secs = row.timeout_secs;
    walk.max_entries = row.max_entries;
    return capabilities::world::clamp_walk_options(std::move(walk));
}

}  // namespace quorvel::harness::tool_rows::detail
