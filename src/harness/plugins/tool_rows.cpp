// The local tool rows `tool-bash` and `tool-fs`, acting on this machine directly, and the list of
// every tool and world row.
#include "harness/plugins/tool_rows.hpp"

#include <utility>

#include "capabilities/tools/builtin.hpp"
#include "capabilities/tools/edit_tool.hpp"
#include "capabilities/tools/list_tool.hpp"
#include "capabilities/tools/read_tool.hpp"
#include "capabilities/tools/write_tool.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/plugins/tool_rows_detail.hpp"
#include "harness/plugins/tool_rows_pending.hpp"
#include "harness/seams.hpp"
#include "plexus/config_record.hpp"

namespace quorvel::harness::tool_rows {

namespace tools_ns = capabilities::tools;

// The model reads this text as written, so the tool names in it have to match the names the shell
// tools are registered under.
inline constexpr std::string_view kToolBashFragment =
    "Use `bash` for builds, tests, and git. Quote paths that contain spaces. Anything meant to keep running — a dev "
    "server, a watcher, `npm run dev` — goes through `bash_start`: read its output with `bash_poll` and stop it with "
    "`bash_kill`. Long builds/tests also use `bash_start`, then `bash_poll` with wait_ms up to 60000 (collects output "
    "until exit, status change or timeout), instead of shell sleep or duplicate builds. Do not background it inside "
    "`bash` (`&`, `nohup`, `start`); a `bash` call is for a command that finishes. Preserve the original build/test "
    "exit status; output-filtering or status-printing wrappers can hide failures.";

// `grep` and `glob` are not registered by this row, so the advice about them counts only where a
// search row is mounted too.
inline constexpr std::string_view kToolFsFragment =
    "Read a file before editing it. Prefer `edit_file` over rewriting a whole file with `write_file`, and prefer "
    "`grep`/`glob` over listing directories by hand.";

namespace {

// Tools are collected first and registered together at the end. A failed configuration read or
// missing product directories therefore ends the mount with no file tool registered, instead of
// leaving a partial set.
plexus::Async<Result<void>> mount_tool_fs(plexus::Context ctx, plexus::RowConfig config) {
    auto row = plexus::row_config::read_for_mount<detail::FileToolsRow>(ctx, config);
    if (!row) co_return std::move(row).error();
    RowTools tools;
    // The lambda captures by reference; `row` is a local of this coroutine and is still alive when
    // `take()` collects the tools below.
    tools.add("read_file", [&]() -> kernel::ToolHandle { return tools_ns::local_read_file_tool(row->vision); });
    // Write, edit and list each ask for an unfenced world of their own; `read_file` gets only the
    // `vision` setting.
    tools.add("write_file", [] { return std::make_shared<tools_ns::WriteFileTool>(tools_ns::new_unfenced_world()); });
    tools.add("edit_file", [] { return std::make_shared<tools_ns::EditFileTool>(tools_ns::new_unfenced_world()); });
    // Needed only by `list_directory`, but checked before registration, so its absence fails the
    // whole row.
    auto dirs = service::require_product_dirs(ctx.core(), ctx.realm());
    if (!dirs) co_return std::move(dirs).error();
    tools.add("list_directory", [&]() -> kernel::ToolHandle {
        // The first `*` unwraps the result and the second the pointer inside it, so the tool is
        // given the directories object itself.
        return std::make_shared<tools_ns::ListDirectoryTool>(**dirs, tools_ns::new_unfenced_world());
    });
    // The key `tool-fs` and order 50 place the guidance ahead of the shell fragment at 51 and the
    // search fragment at 52, if fragments are sorted ascending.
    co_return detail::register_with_fragment(ctx, tools.take(), "tool-fs", detail::kFileToolsOrder,
                                             std::string(kToolFsFragment));
}

}  // namespace

// A null shell is replaced here, before the lambda captures it, so the mount never sees null and
// repeated mounts of one row share the same shell.
std::shared_ptr<plexus::Plugin> tool_bash_row(ShellPtr local) {
    if (!local) local = local_shell();
    return policy::make_row({"tool-bash", "shell execution", {"product-dirs", "tools"}, {"output-artifacts"}, {}},
                            [local](plexus::Context ctx, const plexus::RowConfig&) {
                                // This row has no settings of its own, so its configuration is
                                // ignored. The shell and the guidance are passed in, which lets
                                // `mount_shell_tools` serve other shell rows as well.
                                return detail::mount_shell_tools(std::move(ctx), local, "tool-bash",
                                                                 std::string(kToolBashFragment));
                            });
}

std::shared_ptr<plexus::Plugin> tool_fs_row() {
    return policy::make_row({"tool-fs", "read/write/edit/list against the local disk (the alternative to tool-fs-world)",
                             {"product-dirs", "tools"}, {}, {}},
                            [](plexus::Context ctx, const plexus::RowConfig& config) {
                                return mount_tool_fs(std::move(ctx), config);
                            });
}

// Each factory is called with its defaults, so `tool_bash_row` falls back to `local_shell()`.
// Alternatives such as `tool-fs` and `tool-fs-world` both appear, because this list offers rows to
// a registry and does not mount them.
std::vector<std::shared_ptr<plexus::Plugin>> capability_rows() {
    return {tool_bash_row(),       tool_ast_grep_row(),     tool_search_row(),   tool_patch_row(),
            tool_fs_row(),         fs_local_row(),          fs_readonly_row(),   bash_local_row(),
            opener_local_row(),    tool_fs_world_row(),     tool_search_world_row(), tool_bash_world_row(),
            tool_open_file_row()};
}

}  // namespace quorvel::harness::tool_rows
