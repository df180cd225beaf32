// Appending a batch of events to a native session's log on POSIX: one write under flock, after
// mending the tail an interrupted append left behind.
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/log.hpp"
#include "capabilities/session/event_log.hpp"
#include "capabilities/session/files.hpp"
#include "capabilities/session/meta_store.hpp"
#include "capabilities/session/paths.hpp"
#include "base/text.hpp"

namespace quorvel::capabilities::session {

namespace fs = std::filesystem;

namespace detail_append {

// Appends event batches to a session's log, cuts a log back to a given length, and reports the
// length from which an append would continue. An append encodes its batch before opening the file,
// takes an exclusive flock, measures the log, mends its final line and then writes. The length
// must be read after the lock is held, because the tail inspection, the size limit and the undo of
// a failed write depend on it. A title set by the user is copied into the metadata once the log's
// lock is released.
constexpr std::chrono::milliseconds kRetryPauses[] = {std::chrono::milliseconds(10), std::chrono::milliseconds(30),
                                                      std::chrono::milliseconds(60)};

bool is_transient(const Error& error) {
    const ErrorKind kind = error.kind();
    return kind == ErrorKind::permission_denied || kind == ErrorKind::would_block || kind == ErrorKind::interrupted;
}

// Four attempts in all, pausing 10, 30 and 60 ms after transient failures.
template <typename F>
auto with_retries(F attempt) -> decltype(attempt()) {
    // The first three attempts are each followed by a pause if they fail transiently, 100 ms in
    // total. The fourth, after the loop, returns whatever it gets.
    for (auto pause : kRetryPauses) {
        auto result = attempt();
        if (result || !is_transient(result.error())) return result;
        std::this_thread::sleep_for(pause);
    }
    return attempt();
}

Result<void> lock_whole_file(int fd, const fs::path& path) {
    // The call blocks until another holder lets go. The lock belongs to the open file, so closing
    // the descriptor releases it.
    if (::flock(fd, LOCK_EX) != 0) return io_error(path, errno);
    return ok();
}

// What an append must do before its own bytes go on: nothing, end a complete final line with a
// line feed, or cut a final line an interrupted write left torn.
struct LogTail {
    enum class Fix { None, EndLine, Cut } fix = Fix::None;
    // Filled in when the final line lacks its line feed. It stays 0 with Fix::None, whatever the
    // log's length, so read it only after checking the fix.
    std::uint64_t line_start = 0;  // where the final line begins
};

Result<void> read_at(int fd, const fs::path& path, char* into, std::size_t want, std::uint64_t offset) {
    // pread may return fewer bytes than asked for, so the loop goes on from where it stopped,
    // without moving the descriptor's own offset.
    while (want > 0) {
        const ssize_t got = ::pread(fd, into, want, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return io_error(path, errno);
        if (got == 0) return io_error(path, EIO);  // shorter than fstat said
        into += got;
        want -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return ok();
}

// Most appends find the log ending with a line feed, which one byte shows; only an unterminated
// final line is searched for and read, once.
Result<LogTail> inspect_tail(int fd, const fs::path& path, std::uint64_t len) {
    LogTail tail;
    if (len == 0) return tail;
    char last = 0;
    QV_TRY(read_at(fd, path, &last, 1, len - 1));
    if (last == '\n') return tail;
    char chunk[65536];
    // Searches backwards in blocks of 65536 bytes. For a length of 100000 it reads 34464 to
    // 100000, then 0 to 34464. If no line feed turns up, line_start stays 0 and the whole file is
    // the final line.
    for (std::uint64_t end = len; end > 0;) {
        const std::uint64_t begin = end > sizeof chunk ? end - sizeof chunk : 0;
        const auto want = static_cast<std::size_t>(end - begin);
        QV_TRY(read_at(fd, path, chunk, want, begin));
        if (const void* lf = ::memrchr(chunk, '\n', want)) {
            // The final line begins one byte past the line feed: found at index 10 of a block that
            // begins at 34464, it gives 34475.
            tail.line_start = begin + static_cast<std::uint64_t>(static_cast<const char*>(lf) - chunk) + 1;
            break;
        }
        end = begin;
    }
    // encode_event_line refuses lines above this limit, so a longer tail is cut unread, which also
    // bounds the buffer allocated below.
    if (len - tail.line_start > kEventLineLimit) {
        tail.fix = LogTail::Fix::Cut;
        return tail;
    }
    std::string line(static_cast<std::size_t>(len - tail.line_start), '\0');
    QV_TRY(read_at(fd, path, line.data(), line.size(), tail.line_start));
    const bool blank = line.find_first_not_of(" \t\n\f\r") == std::string::npos;
    // A tail that parses as JSON lost just its line feed and is kept: {"a":1} is ended, while
    // {"a": is cut.
    tail.fix = blank || json::parse(line) ? LogTail::Fix::EndLine : LogTail::Fix::Cut;
    return tail;
}

Result<std::uint64_t> file_length(int fd, const fs::path& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return io_error(path, errno);
    return static_cast<std::uint64_t>(st.st_size);
}

Result<void> write_all(int fd, const fs::path& path, std::string_view bytes) {
    // write may accept part of the bytes, so the rest is offered again until none remain. On an
    // error, part of the batch may already be in the file, which append_events then takes back.
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return io_error(path, errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok();
}

// Stops at the maximum instead of wrapping round, since a wrapped sum would be small and pass the
// size limit.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The batch's last user-set title, trimmed; none when that title is blank.
std::optional<std::string> user_title(const std::vector<EventRecord>& records) {
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        const auto* titled = std::get_if<kernel::session::ev::Titled>(&it->event);
        if (!titled || !titled->user_set) continue;
        std::string title(text::trim(titled->title));
        // A blank final title ends the search; an earlier title in the same batch is not used in
        // its place.
        if (title.empty()) return std::nullopt;
        return title;
    }
    return std::nullopt;
}

}  // namespace detail_append

Result<void> append_events(const fs::path& dir, const SessionLease& lease, const std::vector<EventRecord>& records) {
    using namespace detail_append;
    QV_TRY(check_lease(dir, lease));
    const fs::path index = QV_TRY(index_path(dir, lease.id));
    if (!has_index(dir, lease.id)) return into_io_error(store_err::NotFound{index});

    std::string buffer;
    for (const EventRecord& record : records) {
        if (!kernel::session::is_written_to_log(record.event)) continue;
        // Encoding comes before the log is opened, so one event that is too long rejects the batch
        // with the file untouched.
        buffer += QV_TRY(encode_event_line(record));
    }
    if (buffer.empty()) return ok();

    const fs::path path = QV_TRY(native_events_path(dir, lease.id));
    UniqueFd fd = QV_TRY(with_retries([&] { return open_append(path); }));
    QV_TRY(with_retries([&] { return lock_whole_file(fd.get(), path); }));

    std::uint64_t len = QV_TRY(file_length(fd.get(), path));
    if (add_saturating(len, buffer.size()) > kEventLogLimit)
        return too_large("session events", kEventLogLimit, add_saturating(len, buffer.size()));
    const LogTail tail = QV_TRY(inspect_tail(fd.get(), path, len));
    if (tail.fix == LogTail::Fix::Cut) {
        if (::ftruncate(fd.get(), static_cast<off_t>(tail.line_start)) != 0) return io_error(path, errno);
        QV_WARN("quorvel_capabilities::session", "cut a torn final line off an event log", {"path", path.string()},
                {"bytes", len - tail.line_start});
        // len has to follow the cut, because a failed write below truncates the file back to it.
        len = tail.line_start;
    } else if (tail.fix == LogTail::Fix::EndLine) {
        // The missing line feed travels at the front of the batch, so a failed write takes back
        // both together. It adds a byte, hence the second size check.
        buffer.insert(buffer.begin(), '\n');
        if (add_saturating(len, buffer.size()) > kEventLogLimit)
            return too_large("session events", kEventLogLimit, add_saturating(len, buffer.size()));
    }
    if (auto written = write_all(fd.get(), path, buffer); !written) {
        // Take back a partial batch, so that a caller retrying it does not find part of it already
        // committed; a torn line left should this fail too is cut by the next append.
        if (::ftruncate(fd.get(), static_cast<off_t>(len)) != 0)
            QV_WARN("quorvel_capabilities::session", "a failed append could not be taken back", {"path", path.string()},
                    {"error", std::strerror(errno)});
        return written;
    }
    fd.reset();  // releases the log's lock before the metadata lock is taken

    if (auto title = user_title(records)) {
        auto updated = update_meta(dir, lease.id, [&](SessionMeta& meta) -> Result<void> {
            meta.name = *title;
            meta.user_renamed = true;
            return ok();
        });
        // The batch is already in the log at this point. Returning an error would invite the
        // caller to append it a second time, so the failure is just logged.
        if (!updated)
            QV_WARN("quorvel_capabilities::session", "the session title could not be copied into the metadata",
                    {"session_id", lease.id}, {"error", updated.error().to_string()});
    }
    return ok();
}

Result<void> cut_event_log(const fs::path& dir, const SessionLease& lease, std::uint64_t length) {
    using namespace detail_append;
    QV_TRY(check_lease(dir, lease));
    const fs::path path = QV_TRY(native_events_path(dir, lease.id));
    UniqueFd fd = QV_TRY(with_retries([&] { return open_shared_write(path); }));
    QV_TRY(lock_whole_file(fd.get(), path));
    const std::uint64_t current = QV_TRY(file_length(fd.get(), path));
    // ftruncate would lengthen the file with zero bytes if given more than its current size, so a
    // longer length is refused.
    if (length > current) {
        return corrupt("session events", path.string() + ": cannot cut a " + std::to_string(current) +
                                             "-byte log back to " + std::to_string(length) + " bytes");
    }
    if (::ftruncate(fd.get(), static_cast<off_t>(length)) != 0) return io_error(path, errno);
    return ok();
}

Result<std::uint64_t> appendable_log_length(const fs::path& path) {
    using namespace detail_append;
    UniqueFd fd = QV_TRY(open_regular_file(path));
    const std::uint64_t len = QV_TRY(file_length(fd.get(), path));
    const LogTail tail = QV_TRY(inspect_tail(fd.get(), path, len));
    // Leaves the file as it is. A 500-byte log whose torn line begins at 480 gives 480; a complete
    // final line without its line feed still counts in full.
    return tail.fix == LogTail::Fix::Cut ? tail.line_start : len;
}

}  // namespace quorvel::capabilities::session
