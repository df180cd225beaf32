// Bounded reads of memory files: the whole file for editing, a 64 KiB window for prompts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/utf8.hpp"
#include "capabilities/memory/detail/confined_fs.hpp"
#include "capabilities/memory/store.hpp"

namespace quorvel::capabilities::memory {

namespace store_read_detail {

constexpr std::string_view kTooBig =
    "memory file exceeds the 1 MiB review/edit limit; reduce it with an external editor before retrying";

Result<void> require_utf8(std::string_view text) {
    if (utf8::is_valid(text)) return ok();
    return Error(ErrorKind::invalid_data, "stream did not contain valid UTF-8");
}

// The length of the longest prefix that ends on a whole UTF-8 character.
std::size_t whole_characters(std::string_view bytes) {
    // Steps back over trailing continuation bytes to the lead byte and compares the length it
    // announces with what is there. For a text ending in E2 82, `back` is 1 and `need` is 3, so
    // both bytes go; with E2 82 AC nothing is cut.
    std::size_t end = bytes.size();
    std::size_t back = 0;
    while (back < 4 && back < end && (static_cast<unsigned char>(bytes[end - 1 - back]) & 0xC0) == 0x80) ++back;
    // Empty input, or nothing but continuation bytes, has no lead byte to index. It is returned
    // uncut, and require_utf8 rejects the stray bytes.
    if (back == end) return end;
    const unsigned char lead = static_cast<unsigned char>(bytes[end - 1 - back]);
    // A byte that cannot start a character counts as length 1, so it stays in the text and fails
    // the UTF-8 check instead of being dropped silently.
    const std::size_t need = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
    return back + 1 < need ? end - 1 - back : end;
}

}  // namespace store_read_detail

Result<std::string> read_limited(const MemoryFile& file) {
    using namespace store_read_detail;
    UniqueFd dir = QV_TRY(confined::open_parent(file, /*create=*/false));
    if (!dir) return std::string();
    UniqueFd fd = QV_TRY(confined::open_in(dir.get(), file.path.filename().string(), kNotRegular));
    if (!fd) return std::string();
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return confined::os_error("reading " + file.path.string(), errno);
    // Refuses a large file before reading any of it. read_all gets the same limit again because
    // the file can grow after fstat.
    if (static_cast<std::uint64_t>(st.st_size) > kReviewLimit) return Error(ErrorKind::invalid_data, std::string(kTooBig));
    std::string text = QV_TRY(confined::read_all(fd.get(), kReviewLimit, kTooBig));
    QV_TRY(require_utf8(text));
    return text;
}

Result<std::string> read_limited(const std::filesystem::path& path) { return read_limited(MemoryFile{path}); }

Result<MemoryWindow> read_window(const MemoryFile& file, bool from_end) {
    using namespace store_read_detail;
    constexpr std::string_view kWindowNotRegular = "not a regular file";
    UniqueFd dir = QV_TRY(confined::open_parent(file, /*create=*/false));
    if (!dir) return MemoryWindow{};
    UniqueFd fd = QV_TRY(confined::open_in(dir.get(), file.path.filename().string(), kWindowNotRegular));
    if (!fd) return MemoryWindow{};
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return confined::os_error("reading " + file.path.string(), errno);
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    MemoryWindow window;
    window.truncated = size > kWindowBytes;
    // A 100000 byte file read from the end starts at 34464. A file of exactly 65536 bytes is not
    // truncated and starts at 0.
    const off_t start = window.truncated && from_end ? static_cast<off_t>(size - kWindowBytes) : 0;
    std::string bytes(kWindowBytes, '\0');
    std::size_t got = 0;
    // pread may return less than asked, so the loop goes on until the window is full or the file
    // ends.
    while (got < kWindowBytes) {
        const ssize_t n = ::pread(fd.get(), bytes.data() + got, kWindowBytes - got, start + static_cast<off_t>(got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return confined::os_error("reading " + file.path.string(), errno);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    if (window.truncated && from_end) {
        // The window probably begins inside a line, perhaps inside a character, so everything
        // through the first newline goes. Without a newline the text becomes empty while
        // `truncated` stays true.
        const std::size_t feed = bytes.find('\n');
        bytes.erase(0, feed == std::string::npos ? bytes.size() : feed + 1);
    } else if (window.truncated) {
        bytes.resize(whole_characters(bytes));
    }
    // Must come after the trimming above, or a character split by the window's edge would fail the
    // whole read.
    QV_TRY(require_utf8(bytes));
    window.text = std::move(bytes);
    return window;
}

Result<MemoryWindow> read_window(const std::filesystem::path& path, bool from_end) {
    return read_window(MemoryFile{path}, from_end);
}

// Reads the whole file and passes each failure on, unlike active_contents, which turns failures
// into an empty list.
Result<std::vector<MemoryEntry>> load_entries(const MemoryFile& file) {
    const std::string text = QV_TRY(read_limited(file));
    const MemoryDocument document = QV_TRY(parse_document(text));
    return document_entries(document);
}

// Entries that lie before the tail window are not returned, even when active. The result keeps
// file order.
std::vector<std::string> active_contents(const std::filesystem::path& path, Instant now) {
    auto window = read_window(path, /*from_end=*/true);
    if (!window) return {};
    auto document = parse_document(window->text);
    if (!document) return {};
    std::vector<std::string> out;
    for (const MemoryLine& line : document->lines)
        if (line.entry && is_active(*line.entry, now)) out.push_back(line.entry->content);
    return out;
}

}  // namespace quorvel::capabilities::memory
