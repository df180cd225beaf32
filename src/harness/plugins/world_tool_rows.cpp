// The world-routed tool rows `tool-fs-world` and `tool-bash-world`: the file and shell tools act
// through the realm's `fs` and `shell` seams, and their guidance names the world they are bound to.
#include <utility>

#include "capabilities/shell/shell_seam.hpp"
#include "capabilities/tools/edit_tool.hpp"
#include "capabilities/tools/glob_tool.hpp"
#include "capabilities/tools/grep_tool.hpp"
#include "capabilities/tools/list_tool.hpp"
#include "capabilities/tools/open_file_tool.hpp"
#include "capabilities/tools/read_tool.hpp"
#include "capabilities/tools/search_replace_tool.hpp"
#include "capabilities/tools/write_tool.hpp"
#include "capabilities/world/fs_seam.hpp"
#include "capabilities/world/opener.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/plugins/tool_rows.hpp"
#include "harness/plugins/tool_rows_detail.hpp"
#include "harness/plugins/tool_rows_pending.hpp"
#include "harness/seams.hpp"
#include "plexus/config_record.hpp"
#include "plexus/service.hpp"

namespace quorvel::harness::tool_rows {

// Registers tools that act through the world, shell or opener found in the realm when the row is
// mounted. The mounts follow one pattern: read the configuration if the row has any, require the
// services, and return the first error before any tool is registered. What the seam supplies is
// then handed to each tool that needs it, and the file and shell guidance is built from the same
// backend, so the text and the tools agree. The row factories at the end wrap these mounts as
// plugins.
inline constexpr std::string_view kToolBashWorldFragmentTail =
    ". Quote paths that contain spaces. Anything meant to keep running — a dev server, a watcher, `npm run dev` — "
    "goes through `bash_start`: read its output with `bash_poll` and stop it with `bash_kill`. Long builds/tests also "
    "use `bash_start`, then `bash_poll` with wait_ms up to 60000 (collects output until exit, status change or "
    "timeout), instead of shell sleep or duplicate builds. Do not background it inside `bash` (`&`, `nohup`, "
    "`start`); a `bash` call is for a command that finishes. Preserve the original build/test exit status; "
    "output-filtering or status-printing wrappers can hide failures.";

// Fixed text: unlike the file and shell guidance it names no world, so it reads the same whichever
// one is bound.
inline constexpr std::string_view kToolSearchWorldFragment =
    "Prefer `grep`/`glob` over listing directories by hand when you are looking for something by name or content.";

namespace {

// The configuration is taken by value, so the coroutine does not depend on the caller's object
// staying alive.
plexus::Async<Result<void>> mount_tool_fs_world(plexus::Context ctx, plexus::RowConfig config) {
    auto row = plexus::row_config::read_for_mount<detail::FileToolsRow>(ctx, config);
    if (!row) co_return std::move(row).error();
    auto fs = plexus::service::require<plexus::seams::Fs>(ctx);
    if (!fs) co_return std::move(fs).error();
    // Taken once and shared by all five tools and by `describe()` below; fetching it separately
    // for each could let the guidance and the tools drift apart.
    const capabilities::world::WorldPtr world = (*fs)->backend();
    // Needed by the directory listing and search-and-replace tools alone, yet its absence fails
    // the whole row, so the file tools are not registered in part.
    auto dirs = service::require_product_dirs(ctx.core(), ctx.realm());
    if (!dirs) co_return std::move(dirs).error();

    namespace tl = capabilities::tools;
    RowTools tools;
    // These factories capture locals by reference, so they must not be run after this function has
    // returned. The row's `vision` setting reaches only the reading tool.
    tools.add("read_file", [&]() -> kernel::ToolHandle { return std::make_shared<tl::ReadFileTool>(world, row->vision); });
    tools.add("write_file", [&]() -> kernel::ToolHandle { return std::make_shared<tl::WriteFileTool>(world); });
    tools.add("edit_file", [&]() -> kernel::ToolHandle { return std::make_shared<tl::EditFileTool>(world); });
    tools.add("list_directory", [&]() -> kernel::ToolHandle { return std::make_shared<tl::ListDirectoryTool>(**dirs, world); });
    tools.add("search_replace", [&]() -> kernel::ToolHandle {
        return std::make_shared<tl::SearchReplaceTool>(**dirs, world);
    });
    // Tools and guidance are handed over in one call, whose result becomes the result of the
    // mount.
    co_return detail::register_with_fragment(
        ctx, tools.take(), "tool-fs-world", detail::kFileToolsOrder,
        "Files you read and write live in this execution world: " + world->describe() +
            ". Read a file before editing it, and prefer `edit_file` over rewriting a whole file.");
}

plexus::Async<Result<void>> mount_tool_bash_world(plexus::Context ctx) {
    auto shell = plexus::service::require<plexus::seams::ShellSeam>(ctx);
    if (!shell) co_return std::move(shell).error();
    ShellPtr backend = (*shell)->backend();
    // The name has to be read before `backend` is moved away below. The tail starts with a full
    // stop because it continues this sentence: a shell named "sh" gives "Shell commands run
    // through: sh. Quote paths...".
    std::string fragment = "Shell commands run through: " + backend->display_name() + std::string(kToolBashWorldFragmentTail);
    // Mounting the shell tools is itself asynchronous, so it is awaited here and its result passed
    // on unchanged.
    co_return co_await detail::mount_shell_tools(std::move(ctx), std::move(backend), "tool-bash-world",
                                                 std::move(fragment));
}

plexus::Async<Result<void>> mount_tool_search_world(plexus::Context ctx, plexus::RowConfig config) {
    // Passes its own error prefix, which the file tools' mount leaves at the default.
    auto walk =
        plexus::row_config::read_for_mount<detail::WalkOptionsRow>(ctx, config, "bad tool-search-world config: ");
    if (!walk) co_return std::move(walk).error();
    auto fs = plexus::service::require<plexus::seams::Fs>(ctx);
    if (!fs) co_return std::move(fs).error();
    auto dirs = service::require_product_dirs(ctx.core(), ctx.realm());
    if (!dirs) co_return std::move(dirs).error();
    namespace tl = capabilities::tools;
    const capabilities::world::WorldPtr world = (*fs)->backend();
    // Converted once and given to both tools, so `grep` and `glob` walk the world under the same
    // options.
    const capabilities::world::WalkOptions options = detail::walk_options(*walk);
    RowTools tools;
    tools.add("grep", [&]() -> kernel::ToolHandle { return std::make_shared<tl::GrepTool>(**dirs, world, options); });
    tools.add("glob", [&]() -> kernel::ToolHandle { return std::make_shared<tl::GlobTool>(**dirs, world, options); });
    co_return detail::register_with_fragment(ctx, tools.take(), "tool-search-world", detail::kSearchToolsOrder,
                                             std::string(kToolSearchWorldFragment));
}

plexus::Async<Result<void>> mount_tool_open_file(plexus::Context ctx) {
    auto opener = plexus::service::require<plexus::seams::OpenerSeam>(ctx);
    if (!opener) co_return std::move(opener).error();
    // The tool shares ownership of the opener service itself, through a pointer to const; no
    // backend is taken from it as in the other mounts.
    std::shared_ptr<const plexus::Opener> through = *opener;
    RowTools tools;
    tools.add("open_file", [&] { return std::make_shared<capabilities::tools::OpenFileTool>(through); });
    // Registers the tool alone, with no guidance text beside it.
    co_return detail::register_row_tools(ctx, tools.take());
}

}  // namespace

// The mount itself requires `product-dirs` and `fs` from this list and fails with their error if
// either is missing. The configuration arrives by reference and is copied into the mount's
// parameter.
std::shared_ptr<plexus::Plugin> tool_search_world_row() {
    return policy::make_row({"tool-search-world", "grep and glob, routed through the `fs` seam",
                             {"product-dirs", "tools", "fs"}, {}, {}},
                            [](plexus::Context ctx, const plexus::RowConfig& config) {
                                return mount_tool_search_world(std::move(ctx), config);
                            });
}

// Has no configuration to read, so the lambda leaves that parameter unnamed and passes on only the
// context.
std::shared_ptr<plexus::Plugin> tool_open_file_row() {
    return policy::make_row({"tool-open-file", "open_file, presented through whatever front end has the person",
                             {"tools", "opener"}, {}, {}},
                            [](plexus::Context ctx, const plexus::RowConfig&) {
                                return mount_tool_open_file(std::move(ctx));
                            });
}

std::shared_ptr<plexus::Plugin> tool_fs_world_row() {
    return policy::make_row({"tool-fs-world", "read/write/edit/list, routed through the `fs` seam",
                             {"product-dirs", "tools", "fs"}, {}, {}},
                            [](plexus::Context ctx, const plexus::RowConfig& config) {
                                return mount_tool_fs_world(std::move(ctx), config);
                            });
}

// `output-artifacts` stands in a separate list from the other services, and the mount function
// above does not ask for it; it requires the `shell` seam itself and leaves the rest to
// `mount_shell_tools`.
std::shared_ptr<plexus::Plugin> tool_bash_world_row() {
    return policy::make_row({"tool-bash-world", "shell execution, routed through the `shell` seam",
                             {"product-dirs", "tools", "shell"}, {"output-artifacts"}, {}},
                            [](plexus::Context ctx, const plexus::RowConfig&) {
                                return mount_tool_bash_world(std::move(ctx));
                            });
}

}  // namespace quorvel::harness::tool_rows
