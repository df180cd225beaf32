// The write_file tool.
#include "capabilities/tools/write_tool.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "capabilities/tools/display_path.hpp"
#include "capabilities/tools/tool_args.hpp"
#include "capabilities/tools/tool_output.hpp"
#include "capabilities/tools/tool_paths.hpp"

namespace quorvel::capabilities::tools {

namespace {

}  // namespace

// Writes a whole file for a tool call and reports the effect in lines. The arguments are parsed
// first, then the old file is measured, missing parent folders are created and the new text is
// written, each failure that blocks the write ending the call with an error result. The old line
// count must be taken before the write, since the write replaces what it measures. Its presence
// later selects between the "Created" and "Overwrote" reports.
std::size_t count_lines(std::string_view text) {
    if (text.empty()) return 0;
    // A last line without a line feed still counts: "a\nb" and "a\nb\n" both give 2. The empty
    // text is handled above because back() requires at least one character.
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + (text.back() == '\n' ? 0 : 1);
}

std::string WriteFileTool::description() const {
    return "Write content to a file: creates it (and any missing parent directories) or OVERWRITES it if it exists. "
           "Use this for new files or full rewrites; for small changes to an existing file prefer edit_file. Relative "
           "paths resolve against the working directory.";
}

// The two required names must match the ones execute reads, or calls that follow the schema would
// be rejected.
nlohmann::ordered_json WriteFileTool::input_schema() const {
    return nlohmann::ordered_json::parse(R"json({
  "type": "object",
  "properties": {
    "file_path": {"type": "string", "description": "Path to write (absolute, or relative to the working directory)"},
    "content": {"type": "string", "description": "The full content to write"}
  },
  "required": ["file_path", "content"]
})json");
}

boost::asio::awaitable<kernel::ToolResult> WriteFileTool::execute(std::string arguments,
                                                                   const kernel::ToolContext& context) {
    const std::filesystem::path working_dir = context.working_dir;
    // The lambda runs at once and gathers the parsing steps into one Result, so a failure in any
    // of them reaches the single error report below.
    auto args = [&]() -> Result<std::pair<std::string, std::string>> {
        const auto value = QV_TRY(tool_args::parse(arguments));
        const auto r = QV_TRY(tool_args::RecordReader::open(value, "WriteArgs", {"file_path", "content"}, 2));
        std::string path = QV_TRY(r.string("file_path"));
        std::string content = QV_TRY(r.string("content"));
        return std::make_pair(std::move(path), std::move(content));
    }();
    if (!args)
        co_return tool_output("write_file: invalid arguments: " + args.error().to_string() +
                                   ". Expected {\"file_path\":\"<path>\",\"content\":\"<text>\"}.",
                               /*is_error=*/true);
    auto [file_path, content] = std::move(*args);
    const std::filesystem::path resolved = resolve_tool_path(file_path, working_dir);
    const std::string shown = display_path(resolved);

    // Whether the file existed comes from stat, and its old lines from its raw bytes, so that a
    // file that is not UTF-8 is still reported as overwritten.
    auto stat = co_await world()->stat(resolved);
    // Empty means that no existing file was found. A file with no lines holds 0 instead, so it is
    // still reported as overwritten.
    std::optional<std::size_t> old_lines;
    if (stat && stat->exists && !stat->is_dir) {
        auto old = co_await world()->read(resolved);
        old_lines = old ? count_lines(*old) : 0;
    }
    const std::filesystem::path parent = resolved.parent_path();
    // A path without a folder part has an empty parent, and there is nothing to create.
    if (!parent.empty()) {
        auto made = co_await world()->create_dir_all(parent);
        if (!made)
            co_return tool_output("write_file: failed to create parent directory " + display_path(parent) + ": " +
                                       made.error().message,
                                   /*is_error=*/true);
    }
    // Both figures are taken before the text is moved into write_text, after which `content` can
    // no longer be relied on.
    const std::size_t new_lines = count_lines(content);
    const std::size_t bytes = content.size();
    auto written = co_await world()->write_text(resolved, std::move(content));
    if (!written) co_return tool_output("write_file: failed to write " + shown + ": " + written.error().message, /*is_error=*/true);
    if (!old_lines)
        co_return tool_output("Created " + shown + " (" + std::to_string(bytes) + " bytes, " +
                               std::to_string(new_lines) + " lines)", /*is_error=*/false);
    // The counts are unsigned, so subtracting them directly would wrap when the file shrinks. As
    // signed values, 3 new lines against 10 old ones give -7; to_string supplies the minus, and
    // the plus is added by hand.
    const long long diff = static_cast<long long>(new_lines) - static_cast<long long>(*old_lines);
    std::string report = "Overwrote " + shown + " (was " + std::to_string(*old_lines) + " lines, now " +
                         std::to_string(new_lines) + " lines, " + (diff >= 0 ? "+" : "") + std::to_string(diff) + ")";
    // Integer division sets the threshold: for 50 old lines, 24 new ones warn and 25 do not. With
    // 100 old and 30 new lines the report says 70%. Requiring more than 20 old lines spares small
    // files and keeps the divisor in the percentage above zero.
    if (*old_lines > 20 && new_lines < *old_lines / 2)
        report += "\n\xE2\x9A\xA0 WARNING: file shrank by " + std::to_string(100 - new_lines * 100 / *old_lines) +
                  "%. Verify no important content was lost.";
    co_return tool_output(std::move(report), /*is_error=*/false);
}

}  // namespace quorvel::capabilities::tools
