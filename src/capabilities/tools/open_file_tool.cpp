// The open_file tool: argument reading, URL or path, and the opener's answer.
#include "capabilities/tools/open_file_tool.hpp"

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "capabilities/tools/tool_args.hpp"
#include "capabilities/tools/tool_output.hpp"
#include "capabilities/tools/tool_paths.hpp"
#include "capabilities/world/opener.hpp"

namespace quorvel::capabilities::tools {

std::string OpenFileTool::description() const {
    return "Open a local file, directory, or URL in the user's default GUI application — a browser for HTML/URLs, an "
           "image viewer for PNG/JPG, a PDF reader for PDF, or the OS file manager for directories. Supports http:// "
           "and https:// URLs (opens in the default browser). USE ONLY when the user asks to preview/open/view a file "
           "or directory, or when previewing is the obvious next step AND you have asked first — do NOT auto-open "
           "after every write_file/edit_file. Prefer this tool over shelling out to `open`, `xdg-open`, `start`, or "
           "`wslview`. Cross-platform dispatch is built in, and on HarmonyOS PC a URL goes to the device's own "
           "browser via `aa` — where a missing display no longer means refusal; headless / SSH / CI sessions refuse "
           "with a clear reason so you can give the user the path instead of pretending a window opened.";
}

// The one argument is required, and ordered_json keeps the keys in the order written here.
nlohmann::ordered_json OpenFileTool::input_schema() const {
    nlohmann::ordered_json file_path{
        {"type", "string"},
        {"description",
         "File or directory path to open, or an http:// / https:// URL. Absolute, or relative to the working "
         "directory. Must exist (for file paths)."}};
    return {{"type", "object"},
            {"properties", {{"file_path", std::move(file_path)}}},
            {"required", nlohmann::ordered_json::array({"file_path"})}};
}

// Shared by `execute` and declared in the header. It touches the disk only for paths, since a web
// address returns before any lookup.
plexus::OpenTarget open_target(std::string_view file_path, const std::filesystem::path& working_dir) {
    const std::string_view trimmed = text::trim(file_path);
    if (trimmed.starts_with("http://") || trimmed.starts_with("https://"))
        return plexus::OpenTarget::for_url(std::string(trimmed));
    const std::filesystem::path resolved = resolve_tool_path(trimmed, working_dir);
    // The error_code overload reports a missing file through `ec` instead of throwing.
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::canonical(resolved, ec);
    // When canonicalising fails, the resolved path is passed on as it is, so a missing file still
    // reaches the opener and gets its answer there.
    return plexus::OpenTarget::for_path(ec ? resolved : std::move(canonical));
}

boost::asio::awaitable<kernel::ToolResult> OpenFileTool::execute(std::string arguments,
                                                                  const kernel::ToolContext& context) {
    // The parsing steps sit in a lambda with its own Result return type, because a coroutine body
    // cannot use a plain `return`.
    auto args = [&]() -> Result<tool_args::Args> {
        const auto value = QV_TRY(tool_args::parse(arguments));
        return tool_args::open_file_args(value);
    }();
    // Bad arguments end as an error result that shows the expected shape, and the opener is not
    // called.
    if (!args)
        co_return tool_output("open_file: invalid arguments: " + args.error().to_string() +
                                  ". Expected {\"file_path\":\"<path>\"}.",
                              /*is_error=*/true);
    // The opener's text and error flag are handed on unchanged, so a refusal to open is reported
    // in its own words.
    auto opened = co_await opener_->open(open_target(args->file_path, context.working_dir));
    co_return tool_output(std::move(opened.text), opened.is_error);
}

}  // namespace quorvel::capabilities::tools
