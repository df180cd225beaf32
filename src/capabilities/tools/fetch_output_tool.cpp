// Reading saved output artifacts back in windows.
#include "capabilities/tools/fetch_output_tool.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "capabilities/tools/output_artifact.hpp"
#include "capabilities/tools/tool_args.hpp"
#include "capabilities/tools/tool_output.hpp"

namespace quorvel::capabilities::tools {

namespace fetch_output_detail {

// Serves a saved output artifact as text, one byte window per call. The execute method passes the
// arguments to fetch_output_call, which caps the limit, checks the id, lets read_window fetch the
// raw bytes, and trims characters cut at either edge. The footer names the window and, if more
// follows, the offset for the next call. Nothing is remembered between calls, so that offset alone
// has to make consecutive pages join without a gap.
struct FetchArgs {
    std::string artifact_id;
    std::uint64_t offset = 0;
    std::optional<std::uint64_t> limit;
};

Result<FetchArgs> read_fetch_args(std::string_view text) {
    const auto value = QV_TRY(tool_args::parse(text));
    const auto r = QV_TRY(tool_args::RecordReader::open(value, "FetchArgs", {"artifact_id", "offset", "limit"}, 1));
    FetchArgs args;
    args.artifact_id = QV_TRY(r.string("artifact_id"));
    args.offset = QV_TRY(r.opt_u64("offset")).value_or(0);
    // Stays empty when absent; fetch_output_call treats an absent limit and 0 alike, as a full
    // page.
    args.limit = QV_TRY(r.opt_u64("limit"));
    return args;
}

// The same answer serves an id of the wrong form, a missing file and one that is not a regular
// file.
std::string unavailable(std::string_view id) {
    return "Artifact " + std::string(id) +
           " is no longer available (truncated captures don't survive across machines or after cleanup). Re-run the "
           "original command to regenerate its output.";
}

// Offset and limit come from the caller, and a plain sum could wrap: the largest offset plus 10
// gives 9. In read_window the end would then lie before the start, and the size computed from them
// would be enormous.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Where a character that the end of `text` cuts short begins: a valid lead byte followed only by
// fitting continuation bytes, fewer than the character needs. None when the text does not end so.
std::optional<std::size_t> incomplete_tail(std::string_view text) {
    const std::size_t size = text.size();
    // A UTF-8 character has at most 4 bytes, so a cut one shows at most 3. For a text ending in E2
    // 82, the first step skips the continuation byte 82, the second finds the lead E2, which needs
    // 3 bytes but has 2, and returns size - 2.
    for (std::size_t back = 1; back <= std::min<std::size_t>(3, size); ++back) {
        const std::size_t at = size - back;
        const auto lead = static_cast<unsigned char>(text[at]);
        if ((lead & 0xC0) == 0x80) continue;
        std::size_t need = 0;
        // The range allowed for the second byte. It is narrower after E0 and F0, which would
        // otherwise admit overlong forms, after ED, which would admit surrogates, and after F4,
        // which would pass U+10FFFF.
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) need = 2;
        else if (lead >= 0xE0 && lead <= 0xEF) {
            need = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            need = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        }
        // Covers a complete character as well as ASCII and invalid lead bytes, for which `need` is
        // still 0.
        if (need <= back) return std::nullopt;
        if (back >= 2) {
            const auto second = static_cast<unsigned char>(text[at + 1]);
            if (second < low || second > high) return std::nullopt;
        }
        return at;
    }
    return std::nullopt;
}

// `text` ends in a cut character and is otherwise valid.
std::optional<std::size_t> cut_before_incomplete(std::string_view text) {
    auto at = incomplete_tail(text);
    // Bytes that are invalid before the tail mean the window is not clean UTF-8 text, so it is
    // left whole.
    if (!at || !utf8::is_valid(text.substr(0, *at))) return std::nullopt;
    return at;
}

// `total` is the size when the file was opened; `bytes` can be shorter than the requested limit.
struct Window {
    std::string bytes;
    std::uint64_t total = 0;
};

// The raw window and the artifact's size. The file is opened without following a link and must
// be a regular file: artifact folders can sit inside a project, where a planted link or FIFO would
// otherwise expose any file or hang the call.
Result<std::optional<Window>> read_window(const std::filesystem::path& path, std::uint64_t offset,
                                          std::uint64_t limit) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        // With O_NOFOLLOW a link as the last path component fails with ELOOP, which is treated
        // like a missing file.
        if (errno == ENOENT || errno == ELOOP) return std::optional<Window>{};
        return errno_error(errno, "");
    }
    struct stat st {};
    // Asks the open descriptor, not the path, so the file examined is the one that is read.
    if (::fstat(fd.get(), &st) != 0) return errno_error(errno, "");
    if (S_ISDIR(st.st_mode)) return errno_error(EISDIR, "");
    if (!S_ISREG(st.st_mode)) return std::optional<Window>{};
    Window window;
    window.total = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
    // Both ends are clamped to the size: offset 100 and limit 50 in a file of 120 bytes give 100
    // to 120, and offset 200 gives an empty window.
    const std::uint64_t start = std::min(offset, window.total);
    const std::uint64_t end = std::min(saturating_add(offset, limit), window.total);
    window.bytes.resize(static_cast<std::size_t>(end - start));
    std::size_t done = 0;
    while (done < window.bytes.size()) {
        const ssize_t n = ::pread(fd.get(), window.bytes.data() + done, window.bytes.size() - done,
                                  static_cast<off_t>(start + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_error(errno, "");
        }
        // The file became shorter after fstat; the resize below then drops the unfilled rest of
        // the buffer.
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    window.bytes.resize(done);
    return std::optional<Window>{std::move(window)};
}

}  // namespace fetch_output_detail

std::string FetchOutputTool::description() const {
    return "Read more of a large tool output that was truncated. Pass the artifact_id from a truncation marker plus a "
           "byte offset and limit. Returns the requested byte slice; if the artifact is unavailable, re-run the "
           "original command instead.";
}

// The 65536 in the limit text is written by hand and has to follow kFetchPageBytes, the cap that
// is actually applied.
nlohmann::ordered_json FetchOutputTool::input_schema() const {
    return {{"type", "object"},
            {"properties",
             {{"artifact_id", {{"type", "string"}, {"description", "id from a truncation marker"}}},
              {"offset", {{"type", "integer"}, {"description", "byte offset to start at (default 0)"}}},
              {"limit", {{"type", "integer"}, {"description", "max bytes to return (default/max 65536)"}}}}},
            {"required", {"artifact_id"}}};
}

boost::asio::awaitable<kernel::ToolResult> FetchOutputTool::execute(std::string arguments,
                                                                     const kernel::ToolContext&) {
    co_return output_artifact::fetch_output_call(*store_, arguments);
}

namespace output_artifact {

kernel::ToolResult fetch_output_call(const artifacts::SessionArtifactStore& store, std::string_view arguments) {
    using namespace fetch_output_detail;
    auto args = read_fetch_args(arguments);
    if (!args) return tool_output("invalid fetch_output args: " + args.error().to_string(), /*is_error=*/true);
    const std::uint64_t limit =
        args->limit && *args->limit != 0 ? std::min<std::uint64_t>(*args->limit, kFetchPageBytes) : kFetchPageBytes;
    const std::uint64_t offset = args->offset;
    const std::string& id = args->artifact_id;
    // Checked before the id becomes part of a path, since joining an absolute path would replace
    // store.dir altogether.
    if (!is_artifact_id(id)) return tool_output(unavailable(id), /*is_error=*/true);
    auto read = read_window(store.dir / id, offset, limit);
    if (!read) return tool_output("fetch_output failed: " + read.error().to_string(), /*is_error=*/true);
    if (!*read) return tool_output(unavailable(id), /*is_error=*/true);
    const std::string_view raw = (*read)->bytes;
    const std::uint64_t total = (*read)->total;

    // An offset inside a character starts with continuation bytes. Offset 1 into E2 82 AC skips
    // two bytes, and the window then starts at 3.
    std::size_t skip = 0;
    while (skip < raw.size() && skip < 3 && (static_cast<unsigned char>(raw[skip]) & 0xC0) == 0x80) ++skip;
    std::string_view rest = raw.substr(skip);
    // Only trimmed when more data follows, because at the end of the file no later page could
    // complete the character.
    if (saturating_add(offset, raw.size()) < total)
        if (auto cut = cut_before_incomplete(rest)) rest = rest.substr(0, *cut);
    // If trimming leaves nothing, the raw window is shown instead. With limit 1 on a three-byte
    // character, the footer would otherwise name the same offset again and the caller would never
    // get further.
    std::uint64_t start = offset;
    std::string_view text = raw;
    if (!rest.empty()) {
        start = saturating_add(offset, skip);
        text = rest;
    }
    start = std::min(start, total);
    // Counted from the raw bytes, not from `answer`, whose length can differ once invalid bytes
    // have been replaced. The end is exclusive: 1000 ASCII bytes from offset 0 of 5000 give
    // 0–1000, and the next call starts at 1000.
    const std::uint64_t end = std::min(saturating_add(start, text.size()), total);

    std::string answer = utf8::decode_lossy(text);
    if (saturating_add(start, text.size()) < total) {
        answer += "\n\n[showing bytes " + std::to_string(start) + "–" + std::to_string(end) + " of " +
                  std::to_string(total) + "; call fetch_output(artifact_id=\"" + id + "\", offset=" +
                  std::to_string(end) + ") for more]";
    } else {
        answer += "\n\n[showing bytes " + std::to_string(start) + "–" + std::to_string(end) + " of " +
                  std::to_string(total) + " (end)]";
    }
    return tool_output(std::move(answer), /*is_error=*/false);
}

}  // namespace output_artifact

}  // namespace quorvel::capabilities::tools
