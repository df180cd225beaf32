// What the local and the world-routed tool rows share: the shell tool set's mount and the row
// configuration of the file tool rows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "capabilities/world/walk_options.hpp"
#include "harness/plugins/tool_rows.hpp"
#include "plexus/async.hpp"
#include "plexus/context.hpp"
#include "plexus/row_records.hpp"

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

// The search rows' configuration (the framework's record): how `grep` and `glob` walk the tree.
using WalkOptionsRow = plexus::WalkOptionsRow;

// The row's walk within the walk's bounds: a time-out of 0 is 1 s, at most 300 s; 1 to 1,000,000 entries.
capabilities::world::WalkOptions walk_options(const WalkOptionsRow& row);

// Registers the PowerShell tools (when `shell` has a companion), then `bash` and its background
// companions on `shell`, then the fragment `key` at the shell order with `text`.
plexus::Async<Result<void>> mount_shell_tools(plexus::Context ctx, ShellPtr shell, std::string key, std::string text);

// Registers `tools` in the realm's `tools` seam under the mounting row's fiber.
Result<void> register_row_tools(const plexus::Context& ctx, std::vector<kernel::ToolHandle> tools);

// Registers `tools` and, when there is at least one, the fragment: a row left with no tool says nothing.
Result<void> register_with_fragment(const plexus::Context& ctx, std::vector<kernel::ToolHandle> tools,
                                    std::string key, std::int32_t order, std::string text);

// Fragment orders shared by each row and its world-routed twin.
inline constexpr std::int32_t kFileToolsOrder = 50;
inline constexpr std::int32_t kShellToolsOrder = 51;
inline constexpr std::int32_t kSearchToolsOrder = 52;
inline constexpr std::int32_t kSyntaxSearchOrder = 54;

}  // namespace quorvel::harness::tool_rows::detail
