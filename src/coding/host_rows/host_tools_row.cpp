// `host-tools`: registers the runtime's own tools, `/review` over its reviewer, and their prompt sections.
#include "coding/host_rows/host_tools_row.hpp"

#include <string>
#include <utility>

#include "harness/plugins/policy_rows.hpp"
#include "harness/plugins/review_command.hpp"
#include "harness/prompts.hpp"
#include "harness/seams.hpp"
#include "harness/toolbox.hpp"

namespace quorvel::coding::host_rows {

namespace host_tools_row_detail {

// Hands tools that were built elsewhere to the harness. They go into the required toolbox first,
// then the first non-null tool named `code_review` is bound to the review command, and last the
// prompt sections the tools bring become system-prompt fragments. An error at one of the earlier
// steps ends the mount, so no fragment describes tools whose registration failed.
plexus::Async<Result<void>> mount(plexus::Context ctx, std::vector<kernel::ToolHandle> tools) {
    auto toolbox = plexus::service::require<plexus::seams::Tools>(ctx);
    if (!toolbox) co_return std::move(toolbox).error();
    if (auto registered = harness::tools::register_tool(ctx, *toolbox, tools); !registered)
        co_return std::move(registered).error();
    for (const kernel::ToolHandle& tool : tools) {
        // The null test has to come first, since the name is read through the handle.
        if (!tool || tool->name() != "code_review") continue;
        if (auto review = harness::review_command::register_review(ctx, tool); !review)
            co_return std::move(review).error();
        break;
    }
    for (const HostToolSection* section : host_tool_sections(tools))
        harness::system_prompt::add_fragment(ctx, std::string(section->fragment_id), section->order,
                                             std::string(section->text));
    co_return ok();
}

}  // namespace host_tools_row_detail

std::shared_ptr<plexus::Plugin> host_tools_row(std::vector<kernel::ToolHandle> tools) {
    return harness::policy::make_row(
        {"host-tools", "tools the coding runtime built itself: its controllers' and its capability graph's",
         {"tools"}, {"system-prompt", "commands"}, {}},
        [tools = std::move(tools)](plexus::Context ctx, const plexus::RowConfig&) {
            // `tools` is const inside this lambda, so each call copies the captured list and a
            // repeated mount starts again from the full set.
            return host_tools_row_detail::mount(std::move(ctx), tools);
        });
}

}  // namespace quorvel::coding::host_rows
