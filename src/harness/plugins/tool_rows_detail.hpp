// What the local and the world-routed tool rows share: the shell tool set's mount and the row
// configuration of the file tool rows.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "harness/plugins/tool_rows.hpp"
#include "plexus/async.hpp"
#include "plexus/context.hpp"

namespace quorvel::harness::tool_rows::detail {

// The file tool rows' configuration: whether `read_file` may hand images to the model.
struct FileToolsRow {
    static constexpr std::string_view kName = "Row";
    bool vision = false;

    template <class F>
    static void fields(F& f) {
        f("vision", &FileToolsRow::vision);
    }
};

// Registers the PowerShell tools (when `shell` has a companion), then `bash` and its background
// companions on `shell`, then the fragment `key` at the shell order with `text`.
plexus::Async<Result<void>> mount_shell_tools(plexus::Context ctx, ShellPtr shell, std::string key, std::string text);

// Registers `tools` in the realm's `tools` seam under the mounting row's fiber.
Result<void> register_row_tools(const plexus::Context& ctx, std::vector<kernel::ToolHandle> tools);

// Fragment orders shared by each row and its world-routed twin.
inline constexpr std::int32_t kFileToolsOrder = 50;
inline constexpr std::int32_t kShellToolsOrder = 51;

}  // namespace quorvel::harness::tool_rows::detail
