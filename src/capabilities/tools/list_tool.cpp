// The list_directory tool.
#include "capabilities/tools/list_tool.hpp"

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "capabilities/tools/display_path.hpp"
#include "capabilities/tools/tool_args.hpp"
#include "capabilities/tools/tool_output.hpp"
#include "capabilities/tools/tool_paths.hpp"
#include "capabilities/tools/walk_setup.hpp"

namespace quorvel::capabilities::tools {

namespace fs = std::filesystem;

namespace {

// Lists a directory as an indented tree for the model. execute reads the arguments into this
// struct, resolves and checks the path, and then lets list_level walk the tree depth first. All
// levels append to one shared vector of lines, whose size also serves as the stop signal. Failures
// come back as tool results marked as errors rather than as exceptions.
struct ListArgs {
    std::string path;  // "." when absent
    std::uint64_t depth = kListDefaultDepth;
};

// A null path counts as absent. A depth above the maximum is lowered instead of refused, so 9
// becomes 5, and 0 is kept and lists just the directory's own entries.
Result<ListArgs> read_list_args(std::string_view text) {
    const auto value = QV_TRY(tool_args::parse(text));
    const auto r = QV_TRY(tool_args::RecordReader::open(value, "ListArgs", {"path", "depth"}, 0));
    ListArgs args;
    args.path = r.get("path").is_null() ? std::string(".") : QV_TRY(r.string("path"));
    const auto depth = QV_TRY(r.opt_u64("depth"));
    args.depth = depth ? std::min(*depth, kListMaxDepth) : kListDefaultDepth;
    return args;
}

// One level of the listing, its subdirectories' levels following each of them in turn.
async::Task<void> list_level(const world::World& world, fs::path dir, std::uint64_t level, std::uint64_t depth,
                             const std::string& project_dir_name, std::vector<std::string>& lines) {
    // Levels count from 0, so depth 2 shows three levels. The test is "greater than" the cap on
    // purpose: one line beyond it may be stored, which tells execute that something was cut.
    if (level > depth || lines.size() > kListLineCap) co_return;
    auto entries = co_await world.list_dir(dir);
    // A directory that can't be read adds no lines of its own; the listing goes on with its
    // siblings.
    if (!entries) co_return;
    const std::string indent(level * 2, ' ');
    for (const world::DirEntryInfo& entry : *entries) {
        // Checked again for each entry, since the recursion below may have filled the vector
        // meanwhile.
        if (lines.size() > kListLineCap) co_return;
        // The decoded name serves display and the skip test. The recursion uses entry.path, so a
        // name that doesn't decode cleanly can still be opened.
        const std::string name = utf8::decode_lossy(entry.path.filename().native());
        if (!entry.is_dir) {
            lines.push_back(indent + name);
        } else if (is_build_or_cache_dir(name) || (!project_dir_name.empty() && name == project_dir_name)) {
            lines.push_back(indent + name + "/ (skipped)");
        } else {
            lines.push_back(indent + name + "/");
            // Awaited before the next sibling, which places the children right under their parent
            // and keeps the shared vector in use by one level at a time.
            co_await list_level(world, entry.path, level + 1, depth, project_dir_name, lines);
        }
    }
}

}  // namespace

// The limits are written out here and in the schema, so they must be changed together with the
// constants kListDefaultDepth and kListMaxDepth.
std::string ListDirectoryTool::description() const {
    return "List a directory tree (indented; directories end with '/'). `depth` controls recursion (default 2, max "
           "5). Build/VCS/cache directories (node_modules, .git, target, \xE2\x80\xA6) are skipped. Relative paths "
           "resolve against the working directory.";
}

// Neither property is required, and the maximum depth appears just in the description;
// read_list_args applies it.
nlohmann::ordered_json ListDirectoryTool::input_schema() const {
    return nlohmann::ordered_json::parse(R"json({
  "type": "object",
  "properties": {
    "path": {"type": "string", "description": "Directory to list (default: the working directory)"},
    "depth": {"type": "integer", "description": "Max recursion depth (default 2, max 5)"}
  }
})json");
}

boost::asio::awaitable<kernel::ToolResult> ListDirectoryTool::execute(std::string arguments,
                                                                       const kernel::ToolContext& context) {
    auto args = read_list_args(arguments);
    if (!args)
        co_return tool_output("list_directory: invalid arguments: " + args.error().to_string() +
                                  ". Expected {\"path\":\"<dir>\",\"depth\":<int>} (both optional).",
                              /*is_error=*/true);
    const fs::path dir = resolve_tool_path(args->path, context.working_dir);
    auto stat = co_await world()->stat(dir);
    // A refusal keeps its own message. Tested first, because the next branch reports the remaining
    // stat errors as a missing directory.
    if (!stat && stat.error().kind == world::WorldErrorKind::Refused)
        co_return tool_output("list_directory: " + stat.error().message, /*is_error=*/true);
    if (!stat || !stat->exists) {
        // The hint is awaited on this failure path alone, so a successful listing doesn't pay for
        // it.
        const std::string hint = co_await nearest_existing_dir_hint(context.working_dir, dir);
        co_return tool_output("Directory not found: " + display_path(dir) + hint, /*is_error=*/true);
    }
    if (!stat->is_dir) co_return tool_output("Not a directory: " + display_path(dir), /*is_error=*/true);
    std::vector<std::string> lines;
    co_await list_level(*world(), dir, 0, args->depth, dirs_.project_dir_name, lines);
    std::string out;
    // Drops the extra line that marks truncation: 201 collected lines print 200 and the notice,
    // while exactly 200 print without one.
    const std::size_t kept = std::min(lines.size(), kListLineCap);
    for (std::size_t i = 0; i < kept; ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    if (lines.size() > kListLineCap) out += "\n  ... (truncated at " + std::to_string(kListLineCap) + " entries)";
    co_return tool_output(std::move(out), /*is_error=*/false);
}

}  // namespace quorvel::capabilities::tools
