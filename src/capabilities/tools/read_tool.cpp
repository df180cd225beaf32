// The read_file tool.
#include "capabilities/tools/read_tool.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/utf8.hpp"
#include "capabilities/setup/image_normalize.hpp"
#include "capabilities/tools/display_path.hpp"
#include "capabilities/tools/read_format.hpp"
#include "capabilities/world/local_world.hpp"
#include "capabilities/tools/text_encoding.hpp"
#include "capabilities/tools/text_lines.hpp"
#include "capabilities/tools/tool_output.hpp"
#include "capabilities/tools/tool_paths.hpp"
#include "capabilities/tools/walk_setup.hpp"

namespace quorvel::capabilities::tools {

namespace {

using Json = nlohmann::ordered_json;


// Goes by the extension alone, not by the file's bytes. `extension()` includes the leading dot, so
// that is erased and the rest lower-cased: "Photo.JPG" gives "jpg" and then "image/jpeg". Any
// other extension yields nullopt, and execute then answers with its plain binary-file message.
std::optional<std::string> image_media_type(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which a plain char can hold for bytes above 127.
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "png") return "image/png";
    if (ext == "gif") return "image/gif";
    if (ext == "webp") return "image/webp";
    return std::nullopt;
}

// The number of digits after the point comes from `decimals`: (1.5, 1) gives "1.5" and (64, 0)
// gives "64". snprintf is bounded by the buffer, so a very long number would be cut, not overrun
// it.
std::string one_decimal(double value, int decimals) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

// Shared by both variants of description(), which append a sentence directly, hence the space at
// the end. The line count quoted here and in the schema is plain text, while the window really
// used comes from read_file::kDefaultWindow, so a change to one calls for a change to the other.
constexpr const char* kDescriptionHead =
    "Read a file \xE2\x80\x94 or any slice of one \xE2\x80\x94 from the filesystem. This is the way to read or slice "
    "files: prefer it over `bash cat`/`head`/`tail` or a `python`/`awk` script, which return partial content and "
    "bypass paging, caching, and history retention. Returns the contents prefixed with 1-based line numbers "
    "(`<n>\\t<content>`). By default returns up to 1500 lines; a ~50 KiB output budget may return fewer. When a "
    "result shows a continuation offset, continue from that offset instead of rereading line 1. Use `offset` "
    "(1-based start line) and `limit` (max lines) when a larger relevant window is needed; avoid many tiny "
    "overlapping reads. To grab several disjoint windows at once (e.g. multiple symbols listed in a skeleton), pass "
    "`ranges` instead of paginating or splitting the file yourself. If the path is a directory its entries are "
    "listed instead. Relative paths resolve against the working directory. ";

}  // namespace

std::shared_ptr<ReadFileTool> local_read_file_tool(bool allow_images) {
    return std::make_shared<ReadFileTool>(world::LocalWorld::unfenced(), allow_images);
}

ReadFileTool::ReadFileTool(world::WorldPtr world, bool allow_images)
    : WorldTool(std::move(world)), allow_images_(allow_images) {}

// Chooses the closing sentence by the same flag that execute tests before attaching an image, so
// the model is told it can see images only when execute may return them.
std::string ReadFileTool::description() const {
    if (allow_images_)
        return std::string(kDescriptionHead) +
               "You can see images: whenever a relevant JPG, JPEG, PNG, GIF, or WebP path is present, proactively "
               "call this tool to inspect it. The image is returned as visual content.";
    return std::string(kDescriptionHead) +
           "This tool cannot display image contents in the current text-only mode; do not treat JPG, JPEG, PNG, GIF, "
           "or WebP files as readable text.";
}

// The schema is parsed from the literal on each call, and a syntax slip in it would make
// Json::parse throw at run time, not fail the build. The ordered type keeps the properties in the
// order written.
Json ReadFileTool::input_schema() const {
    return Json::parse(R"json({
  "type": "object",
  "properties": {
    "file_path": {"type": "string", "description": "Path to read (absolute, or relative to the working directory)"},
    "offset": {"type": "integer", "minimum": 1, "description": "Start line, 1-based. Omit to start at line 1; after a partial result, use the next offset shown."},
    "limit": {"type": "integer", "minimum": 1, "default": 1500, "description": "Maximum lines to read. Defaults to 1500; the ~50 KiB output byte budget may return fewer."},
    "ranges": {
      "type": "array",
      "description": "Read several disjoint line windows in ONE call instead of paginating. Each item is {offset, limit}. Takes precedence over top-level offset/limit and over the large-file skeleton. Prefer this when you already know the ranges (e.g. from a skeleton's per-symbol offset/limit). All windows share one output budget.",
      "items": {
        "type": "object",
        "properties": {
          "offset": {"type": "integer", "minimum": 1, "description": "Start line, 1-based"},
          "limit": {"type": "integer", "minimum": 1, "description": "Max lines for this window"}
        },
        "required": ["offset"]
      }
    }
  },
  "required": ["file_path"]
})json");
}

// Runs from cheap checks to costly ones: arguments, stat, directory, size, and only then the read,
// the decoding and the choice of window. Failures found on the way come back as tool results with
// the error flag set, so the model can read the reason and try again.
boost::asio::awaitable<kernel::ToolResult> ReadFileTool::execute(std::string arguments,
                                                                  const kernel::ToolContext& context) {
    const std::filesystem::path working_dir = context.working_dir;
    auto parsed = tool_args::read_args(arguments);
    if (!parsed)
        co_return tool_output("read_file: invalid arguments: " + parsed.error().to_string() +
                                  ". Expected {\"file_path\": \"<path>\"}.",
                              /*is_error=*/true);
    const tool_args::ReadArgs args = std::move(*parsed);
    // An empty `ranges` array counts as absent, so such a call falls back to `offset` and `limit`.
    const bool ranged = args.ranges && !args.ranges->empty();
    // The schema's minimum is checked again here. With `ranges` in use the top-level limit is
    // ignored, so a zero there is let through.
    if (!ranged && args.limit && *args.limit == 0) co_return tool_output("read_file: `limit` must be at least 1.", /*is_error=*/true);
    const std::filesystem::path resolved = resolve_tool_path(args.file_path, working_dir);
    const std::string shown = display_path(resolved);

    auto stat = co_await world()->stat(resolved);
    if (!stat) co_return tool_output("read_file: " + stat.error().message, /*is_error=*/true);
    // A failed stat and a missing file are separate cases: the first reports the stat error, the
    // second shows the path as given, the path it resolved to and a hint.
    if (!stat->exists) {
        std::string hint = co_await nearest_existing_dir_hint(working_dir, resolved);
        co_return tool_output("Error: no such file: " + args.file_path + " (resolved to " + shown + ")" + hint, /*is_error=*/true);
    }
    if (stat->is_dir) {
        auto listed = co_await world()->list_dir(resolved);
        std::vector<std::string> names;
        if (listed) {
            for (const world::DirEntryInfo& e : *listed) {
                // File names are raw bytes and need not be UTF-8, so they are decoded with
                // replacement characters before they enter the result.
                std::string name = utf8::decode_lossy(e.path.filename().native());
                names.push_back(e.is_dir ? name + "/" : name);
            }
        }
        // The slash is already part of the name when sorting, and the order is by byte: "lib.txt"
        // comes before "lib/", because '.' is one below '/'.
        std::sort(names.begin(), names.end());
        std::string joined;
        for (std::size_t i = 0; i < names.size(); ++i) joined += (i ? "\n" : "") + names[i];
        co_return tool_output("[NOTE: " + shown + " is a directory. Its contents:]\n" + joined, /*is_error=*/false);
    }
    // Checked on the stat size, before the read, so an oversized file is not loaded. A file of
    // exactly the limit passes. Sizes are shown in units of 1048576 bytes, so 104857600 reads as
    // "100.0 MB".
    if (stat->size > read_file::kMaxFileBytes)
        co_return tool_output(
            "File too large for read_file's in-memory decoder: " + std::to_string(stat->size) + " bytes (" +
                one_decimal(static_cast<double>(stat->size) / 1048576.0, 1) + " MB; limit is " + one_decimal(64, 0) +
                " MB). Use grep/list_symbols to locate the relevant content first; ONLY for a file this oversized is "
                "`bash sed -n`/`rg` an acceptable way to read a bounded range (for normal-sized files always use "
                "read_file with offset/limit).",
            /*is_error=*/true);

    auto bytes = co_await world()->read(resolved);
    if (!bytes) co_return tool_output("read_file: failed to read " + shown + ": " + bytes.error().message, /*is_error=*/true);

    std::optional<std::string> text;
    const bool binary = read_file::looks_binary(*bytes);
    if (!binary) {
        // The move empties `*bytes`, which does no harm: the branches below that still use it run
        // only when `text` was not set.
        if (utf8::is_valid(*bytes)) text = std::move(*bytes);
        else text = text_encoding::decode_legacy_text(resolved, *bytes);
    }
    if (!text) {
        // An image is attached only if the content looks binary, the mode allows images, the size
        // fits and the extension is known. If one of these does not hold, control falls through to
        // the binary-file message.
        if (binary && allow_images_ && stat->size <= read_file::kMaxImageBytes) {
            if (auto media = image_media_type(resolved)) {
                kernel::ToolResult result = tool_output("[Image: " + args.file_path + " (" +
                                                        std::to_string(bytes->size()) +
                                                        " bytes) \xE2\x80\x94 attached below for the vision model]", /*is_error=*/false);
                // The re-encoded JPEG is preferred and brings its own media type. If encoding
                // fails, the file's own bytes go out under the type taken from the extension. The
                // byte count in the message is that of the file in both cases.
                if (auto normalized = image_normalize::encode_jpeg(*bytes))
                    result.images.push_back({normalized->media_type, base64_encode(normalized->bytes)});
                else
                    result.images.push_back({*media, base64_encode(*bytes)});
                co_return result;
            }
        }
        co_return tool_output("Binary file (" + std::to_string(bytes->size()) + " bytes), cannot display as text." +
                              read_file::non_text_hint(resolved, args.file_path), /*is_error=*/false);
    }

    // The lines are views into `*text`, so `text` must stay alive and unchanged until the result
    // is built.
    const std::vector<std::string_view> lines = split_lines(*text);
    if (ranged) co_return tool_output(read_file::multi_range(args.file_path, lines, *args.ranges), /*is_error=*/false);
    std::size_t start = 1;
    if (args.offset) {
        // An offset of 0 is raised to 1, since line numbers start at 1.
        start = std::max<std::uint64_t>(*args.offset, 1);
    } else if (!args.limit && lines.size() >= read_file::kSkeletonThreshold) {
        // An outline replaces the content only when neither offset nor limit was given and the
        // file is long enough. If no outline can be made, the first default window is shown
        // instead.
        if (auto outline = read_file::skeleton(args.file_path, resolved, *text, lines)) co_return tool_output(*outline, /*is_error=*/false);
    }
    const std::size_t limit = args.limit ? *args.limit : read_file::kDefaultWindow;
    co_return tool_output(read_file::single_window(args.file_path, lines, start, limit), /*is_error=*/false);
}

}  // namespace quorvel::capabilities::tools
