// Session JSON Lines files: exclusive creation with the header, whole-call appends, the readers.
#include "harness/session_log/log_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "base/unique_fd.hpp"

namespace quorvel::harness::session_log {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace log_files_detail {

constexpr std::string_view kBlank = " \t\r\n\f\v";

bool is_blank(std::string_view line) { return line.find_first_not_of(kBlank) == std::string_view::npos; }

std::string at_line(std::string_view path, std::size_t line, std::string_view error) {
    return std::string(path) + ":" + std::to_string(line) + ": " + std::string(error);
}

// Visits every physical line with its 1-based number; a final line without a line feed counts.
template <class Visit>
Result<void> for_each_line(std::string_view text, Visit visit) {
    std::size_t number = 0;
    while (!text.empty()) {
        ++number;
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        QV_TRY(visit(line, number));
    }
    return ok();
}

std::uint64_t unsigned_or_zero(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_unsigned()) return 0;
    return it->get<std::uint64_t>();
}

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_error(errno, "writing");
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok();
}

// A writer killed in the middle of its write leaves a last line without its line feed. Every
// writer holds the file's lock while it writes, so under that lock such a tail is dead: it is
// cut off so the next line starts fresh instead of being glued to the torn one. A whole line that
// only lacks its line feed (an edited file) gets one instead.
Result<void> end_on_a_line_feed(int fd, off_t size) {
    if (size <= 0) return ok();
    char last = 0;
    if (::pread(fd, &last, 1, size - 1) != 1) return errno_error(errno, "reading the end");
    if (last == '\n') return ok();
    constexpr off_t kChunk = 4096;
    std::string buffer;
    off_t tail_start = 0;
    for (off_t end = size; end > 0;) {
        const off_t start = end > kChunk ? end - kChunk : 0;
        buffer.resize(static_cast<std::size_t>(end - start));
        const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), start);
        if (n != static_cast<ssize_t>(buffer.size())) return errno_error(n < 0 ? errno : EIO, "reading the end");
        if (end == size && buffer.back() == '\n') return ok();
        if (const std::size_t feed = buffer.rfind('\n'); feed != std::string::npos) {
            tail_start = start + static_cast<off_t>(feed) + 1;
            break;
        }
        end = start;
    }
    std::string tail(static_cast<std::size_t>(size - tail_start), '\0');
    if (::pread(fd, tail.data(), tail.size(), tail_start) != static_cast<ssize_t>(tail.size()))
        return errno_error(EIO, "reading the last line");
    if (is_blank(tail) || json::parse(tail)) return write_all(fd, "\n");
    if (::ftruncate(fd, tail_start) != 0) return errno_error(errno, "cutting a torn line");
    return ok();
}

// The last line of a log still being written, or of one whose writer died, may lack its line feed
// and its end; such a tail is not an entry yet.
std::string_view without_torn_tail(std::string_view text) {
    if (text.empty() || text.back() == '\n') return text;
    const std::size_t feed = text.rfind('\n');
    const std::string_view tail = feed == std::string_view::npos ? text : text.substr(feed + 1);
    if (is_blank(tail) || json::parse(tail)) return text;
    return text.substr(0, text.size() - tail.size());
}

}  // namespace log_files_detail

using namespace log_files_detail;

Result<std::optional<SessionHeader>> read_header(std::string_view path, std::string_view text) {
    std::optional<std::string_view> first;
    (void)for_each_line(text, [&](std::string_view line, std::size_t) -> Result<void> {
        if (!first && !is_blank(line)) first = line;
        return ok();
    });
    if (!first) return std::optional<SessionHeader>();
    auto value = json::parse(*first);
    if (!value) return Error(ErrorKind::invalid_data, at_line(path, 1, value.error().to_string()));
    if (!value->is_object() || !value->contains("header")) return std::optional<SessionHeader>();
    auto header = kernel::session::session_header_from_json((*value)["header"]);
    if (!header) return Error(ErrorKind::invalid_data, at_line(path, 1, "header: " + header.error().to_string()));
    if (header->version > kNewestReadableVersion)
        return Error(ErrorKind::invalid_data, std::string(path) + ": session format " + std::to_string(header->version) +
                                                  " is newer than this build reads (" +
                                                  std::to_string(kNewestReadableVersion) + ")");
    return std::optional<SessionHeader>(std::move(*header));
}

Result<std::vector<LogRecord>> parse_entries(std::string_view path, std::string_view text) {
    std::vector<LogRecord> entries;
    QV_TRY(for_each_line(without_torn_tail(text), [&](std::string_view line, std::size_t number) -> Result<void> {
        if (is_blank(line)) return ok();
        auto value = json::parse(line);
        if (!value) return Error(ErrorKind::invalid_data, at_line(path, number, value.error().to_string()));
        if (value->is_object() && value->contains("header") && !value->contains("event")) return ok();
        if (!value->is_object())
            return Error(ErrorKind::invalid_data, at_line(path, number, "invalid type: expected a JSON object"));
        auto found = value->find("event");
        const Json event = found == value->end() ? Json() : *found;
        auto decoded = kernel::session::session_event_deserialize(event);
        if (!decoded) return Error(ErrorKind::invalid_data, at_line(path, number, decoded.error().to_string()));
        entries.push_back(LogRecord{std::move(*decoded), unsigned_or_zero(*value, "seq"), unsigned_or_zero(*value, "at")});
        return ok();
    }));
    return entries;
}

Result<void> ensure_header(const LogSettings& settings, const SessionHeader& header) {
    const fs::path path = session_file(settings, header.id);
    if (path_exists(path) || path_exists(legacy_session_file(settings.root, header.id))) return ok();
    QV_TRY(create_directories(log_dir(settings), /*private_dirs=*/true));
    const std::string line = kernel::session::encode_header_line(header);
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) {
        if (errno == EEXIST) return ok();  // another writer made it first: that log stands
        return errno_error(errno, "creating " + path.string());
    }
    (void)::flock(fd.get(), LOCK_EX);  // an appender of another process waits for the header
    if (auto written = write_all(fd.get(), line); !written) {
        ::unlink(path.c_str());  // a torn header would make the whole log unreadable
        return Error(written.error()).context(path.string());
    }
    return ok();
}

Result<void> write_events(const LogSettings& settings, std::string_view id, const std::vector<LogRecord>& records) {
    if (records.empty()) return ok();
    QV_TRY(create_directories(log_dir(settings), /*private_dirs=*/true));
    std::string text;
    for (const LogRecord& record : records)
        if (kernel::session::is_written_to_log(record.event)) text += kernel::session::format_event_line(record);
    const fs::path path = session_file(settings, id);
    if (!path_exists(path)) {
        const fs::path flat = legacy_session_file(settings.root, id);
        if (path_exists(flat) && ::rename(flat.c_str(), path.c_str()) != 0 && errno != ENOENT)
            return errno_error(errno, "moving " + flat.string() + " to " + path.string());
    }
    if (text.empty()) return ok();
    // A link planted where the log belongs is refused rather than followed to wherever it points.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return errno_error(errno, "opening " + path.string());
    // Another process appending to the same session waits here, so the size read below is where
    // this write starts and cutting a failed write back never removes the other's lines.
    while (::flock(fd.get(), LOCK_EX) != 0)
        if (errno != EINTR) return errno_error(errno, "locking " + path.string());
    struct stat before {};
    if (::fstat(fd.get(), &before) != 0) return errno_error(errno, "reading the size of " + path.string());
    if (auto cut = end_on_a_line_feed(fd.get(), before.st_size); !cut) return Error(cut.error()).context(path.string());
    if (::fstat(fd.get(), &before) != 0) return errno_error(errno, "reading the size of " + path.string());
    if (auto written = write_all(fd.get(), text); !written) {
        // Whatever part of the text reached the file goes again, so no torn line is left behind.
        (void)::ftruncate(fd.get(), before.st_size);
        return Error(written.error()).context(path.string());
    }
    return ok();
}

}  // namespace quorvel::harness::session_log
