// The local search, syntax-search and patch rows: `tool-search`, `tool-ast-grep` and `tool-patch`.
#include <utility>

#include "capabilities/shell/sensitive_paths.hpp"
#include "capabilities/tools/apply_patch_tool.hpp"
#include "capabilities/tools/ast_grep_tool.hpp"
#include "capabilities/tools/import_patch_tool.hpp"
#include "capabilities/tools/builtin.hpp"
#include "capabilities/tools/glob_tool.hpp"
#include "capabilities/tools/grep_tool.hpp"
#include "capabilities/world/fs_seam.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/plugins/tool_rows.hpp"
#include "harness/plugins/tool_rows_detail.hpp"
#include "harness/plugins/tool_rows_pending.hpp"
#include "harness/seams.hpp"
#include "plexus/config_record.hpp"
#include "plexus/service.hpp"

namespace quorvel::harness::tool_rows {

// Builds three plugin rows of local tools: a text search pair, a syntax search and a patch pair.
// Each public factory at the end wraps a mount coroutine, which runs when the row is mounted. The
// coroutine gathers what its tools need, returns the first error before anything is registered,
// collects the tools through RowTools, which drops names on the not-built list, and hands them
// over in one registration. The two search rows pass prompt text along with their tools; the patch
// row registers tools alone.
inline constexpr std::string_view kToolSearchFragment =
    "For a known file path, call `read_file` directly: ignored files can still be read. Use `grep`/`glob` to discover "
    "unknown paths. An empty filtered search does not prove absence. If needed, explicitly scope the provided "
    "directory and choose respect_gitignore=false, include_hidden=true, or follow_symlinks=true independently; do not "
    "expand to the whole disk.";

inline constexpr std::string_view kToolAstGrepFragment =
    "Use `ast_grep` when you are looking for a code *shape* rather than a string — a call pattern, a construct, an "
    "idiom.";

namespace {

// Takes `config` by value so that the coroutine frame owns it; the row's callback has only a
// reference to lend.
plexus::Async<Result<void>> mount_tool_search(plexus::Context ctx, plexus::RowConfig config) {
    auto walk = plexus::row_config::read_for_mount<detail::WalkOptionsRow>(ctx, config, "bad tool-search config: ");
    if (!walk) co_return std::move(walk).error();
    auto dirs = service::require_product_dirs(ctx.core(), ctx.realm());
    if (!dirs) co_return std::move(dirs).error();
    namespace tl = capabilities::tools;
    // Worked out once at mount and given to both tools, so grep and glob walk the tree under the
    // same settings.
    const capabilities::world::WalkOptions options = detail::walk_options(*walk);
    RowTools tools;
    // `add` runs the maker before it returns, so capturing locals by reference is enough here. A
    // maker kept for later would need its own copies.
    tools.add("grep", [&]() -> kernel::ToolHandle {
        return std::make_shared<tl::GrepTool>(**dirs, tl::new_unfenced_world(), options);
    });
    tools.add("glob", [&]() -> kernel::ToolHandle {
        return std::make_shared<tl::GlobTool>(**dirs, tl::new_unfenced_world(), options);
    });
    // `take` moves the handles out, so `tools` must not be read after this.
    co_return detail::register_with_fragment(ctx, tools.take(), "tool-search", detail::kSearchToolsOrder,
                                             std::string(kToolSearchFragment));
}

// Null `options` is allowed and selects the tool's own default constructor. Nothing is looked up
// first, so this mount has no early error of its own.
plexus::Async<Result<void>> mount_tool_ast_grep(plexus::Context ctx,
                                               std::shared_ptr<const capabilities::tools::AstGrepOptions> options) {
    RowTools tools;
    tools.add("ast_grep", [&] {
        return options ? std::make_shared<capabilities::tools::AstGrepTool>(*options)
                       : std::make_shared<capabilities::tools::AstGrepTool>();
    });
    co_return detail::register_with_fragment(ctx, tools.take(), "tool-ast-grep", detail::kSyntaxSearchOrder,
                                             std::string(kToolAstGrepFragment));
}

plexus::Async<Result<void>> mount_tool_patch(plexus::Context ctx) {
    auto fs = plexus::service::require<plexus::seams::Fs>(ctx);
    if (!fs) co_return std::move(fs).error();
    auto dirs = service::require_product_dirs(ctx.core(), ctx.realm());
    if (!dirs) co_return std::move(dirs).error();
    // Each tool gets its own provider, and neither is called here. The mount therefore succeeds
    // even when no agent or input folder can be found yet; that absence shows up as an empty store
    // at the tool call.
    ArtifactsPtr import_store = lazy_patch_store(ctx);
    ArtifactsPtr apply_store = lazy_patch_store(ctx);
    const capabilities::shell::sensitive_path::SensitivePaths sensitive(**dirs);
    // The patch tools work through the mounted file-system seam's back end, unlike grep and glob,
    // which make their own unfenced worlds.
    const capabilities::world::WorldPtr world = (*fs)->backend();
    namespace tl = capabilities::tools;
    RowTools tools;
    tools.add("import_patch", [&]() -> kernel::ToolHandle {
        return std::make_shared<tl::ImportPatchTool>(sensitive, world, import_store);
    });
    tools.add("apply_patch", [&]() -> kernel::ToolHandle {
        return std::make_shared<tl::ApplyPatchTool>(sensitive, world, apply_store);
    });
    co_return detail::register_row_tools(ctx, tools.take());
}

}  // namespace

// `product-dirs` is named because the mount fails without those directories.
std::shared_ptr<plexus::Plugin> tool_search_row() {
    return policy::make_row({"tool-search", "grep and glob over the working directory", {"product-dirs", "tools"}, {}, {}},
                            [](plexus::Context ctx, const plexus::RowConfig& config) {
                                return mount_tool_search(std::move(ctx), config);
                            });
}

// The lambda is no coroutine itself: it passes `options` as a by-value parameter, so the mount's
// frame shares ownership and does not depend on the lambda's capture staying alive.
std::shared_ptr<plexus::Plugin> tool_ast_grep_row(std::shared_ptr<const capabilities::tools::AstGrepOptions> options) {
    return policy::make_row({"tool-ast-grep", "structural (AST) search", {"tools"}, {}, {}},
                            [options](plexus::Context ctx, const plexus::RowConfig&) {
                                return mount_tool_ast_grep(std::move(ctx), options);
                            });
}

std::shared_ptr<plexus::Plugin> tool_patch_row() {
    return policy::make_row({"tool-patch", "import immutable user diffs and apply them by verified reference",
                             {"product-dirs", "tools", "fs", "output-artifacts"}, {}, {}},
                            [](plexus::Context ctx, const plexus::RowConfig&) { return mount_tool_patch(std::move(ctx)); });
}

}  // namespace quorvel::harness::tool_rows
