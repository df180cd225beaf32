// Event log: line encoding, creating a native session, reading a log and rebuilding its conversation.
#include "capabilities/session/event_log.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/debug_quote.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/unique_fd.hpp"
#include "capabilities/session/atomic_write.hpp"
#include "capabilities/session/files.hpp"
#include "capabilities/session/ids.hpp"
#include "capabilities/session/meta_store.hpp"
#include "capabilities/session/paths.hpp"
#include "kernel/message_assembly.hpp"
#include "kernel/message_list.hpp"

namespace quorvel::capabilities::session {

namespace fs = std::filesystem;
namespace ks = kernel::session;

namespace {

// Encodes events as log lines, creates a session from a header and first events, and reads logs
// back into records and a message history. Creation checks the lease and ids, builds the log in
// memory, and then under the metadata lock writes the log before the index. The readers all go
// through parse_event_log, which tolerates a broken last line without a line feed but treats a
// broken finished line as corruption. Header reads first try the opening line alone and fall back
// to the whole file.
constexpr std::string_view kEventsKind = "session events";

bool event_log_blank(std::string_view line) {
    return line.find_first_not_of(" \t\n\f\r") == std::string_view::npos;
}

std::string line_prefix(const fs::path& path, std::size_t number) {
    // Gives messages a position such as "log:3: " for the third line.
    return path.string() + ":" + std::to_string(number) + ": ";
}

}  // namespace

Result<std::string> encode_event_line(const EventRecord& record) {
    // Log builders in this folder take their event lines from here, so an event over the limit
    // fails before it reaches a file.
    std::string line = ks::format_event_line(record);
    // The limit counts the line feed.
    if (line.size() > kEventLineLimit) return too_large("session event", kEventLineLimit, line.size());
    return line;
}


Result<void> refuse_existing_session_files(const fs::path& dir, std::string_view id,
                                           std::span<const std::string_view> extensions) {
    for (std::string_view ext : extensions) {
        const fs::path path = QV_TRY(sidecar_path(dir, id, ext));
        struct stat st {};
        // lstat does not follow links, so a dangling link also counts as an existing file. ENOENT
        // alone means that the name is free.
        if (::lstat(path.c_str(), &st) == 0) return corrupt(std::string(kEventsKind), path.string() + " already exists");
        if (errno != ENOENT) return io_error(path, errno);
    }
    return ok();
}

Result<void> create_event_session(const fs::path& dir, const SessionLease& lease, const SessionHeader& header,
                                  const SessionMeta& meta, std::span<const EventRecord> initial) {
    QV_TRY(check_lease(dir, lease));
    // The header's id may differ in form from the file name, so it is compared through storage_id;
    // the metadata's id must equal the lease's directly.
    if (storage_id(header.id) != lease.id || meta.id != lease.id) {
        return corrupt(std::string(kEventsKind), "creating " + debug_quoted(lease.id) + " with header " +
                                                     debug_quoted(header.id) + " and meta " + debug_quoted(meta.id));
    }
    if (meta.owner != StorageOwner::Native) return ownership_conflict(lease.id, meta.owner, "create event session");
    std::string log = ks::encode_header_line(header);
    for (const EventRecord& record : initial) {
        if (!ks::is_written_to_log(record.event)) continue;
        log += QV_TRY(encode_event_line(record));
        if (log.size() > kEventLogLimit) return too_large(std::string(kEventsKind), kEventLogLimit, log.size());
    }
    MetaLock lock = QV_TRY(lock_session_meta(dir, lease.id));
    // Checked with the metadata lock held, so another creator that takes the same lock cannot add
    // files between this check and the writes below.
    QV_TRY(refuse_existing_session_files(dir, lease.id, kSessionFileExtensions));
    const fs::path events = QV_TRY(native_events_path(dir, lease.id));
    QV_TRY(atomic_write(events, log));
    auto indexed = write_index(dir, meta);
    // Without its index the log would only block every later attempt to create the session.
    if (!indexed && ::unlink(events.c_str()) != 0 && errno != ENOENT)
        QV_WARN("quorvel_capabilities::session", "the log of a session that failed to be created was left behind",
                {"path", events.string()}, {"error", std::strerror(errno)});
    // The index error is returned even when the log was removed, so the caller still learns that
    // no session was created.
    return indexed;
}

Result<EventLog> parse_event_log(std::string_view bytes, const fs::path& path, bool header_only) {
    EventLog log;
    // The count of line feeds is a size hint: a header or blank lines make it too high, and an
    // unterminated last record makes it one too low.
    if (!header_only) log.records.reserve(static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n')));
    std::size_t number = 0;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const char* end = static_cast<const char*>(std::memchr(bytes.data() + pos, '\n', bytes.size() - pos));
        const bool terminated = end != nullptr;
        const std::size_t stop = terminated ? static_cast<std::size_t>(end - bytes.data()) : bytes.size();
        const std::string_view text = bytes.substr(pos, stop - pos);
        // For "ab" and "cd" parted by one line feed, pos goes 0, 3, 6. The last step lands past
        // the size of 5 and ends the loop.
        pos = stop + 1;
        // Counted before blank lines are skipped, so the numbers in messages match the file.
        ++number;
        if (event_log_blank(text)) continue;

        json::ParseFailure where;
        auto value = json::parse(text, &where);
        if (!value) {
            // Being unterminated is not enough to drop a line: one that parses is decoded like the
            // rest, and a broken one that has its line feed is corruption.
            if (!terminated) {
                // A torn final line: an append in progress, or one a crash cut short.
                QV_WARN("quorvel_capabilities::session", "left out a torn final line of an event log",
                        {"path", path.string()}, {"line", number}, {"bytes", text.size()});
                break;
            }
            return corrupt(std::string(kEventsKind),
                           line_prefix(path, number) + parse_reason_without_text(value.error().to_string()));
        }
        auto line = ks::decode_log_line(*value);
        if (!line) return corrupt(std::string(kEventsKind), line_prefix(path, number) + line.error().to_string());
        if (line->header) {
            // A newer version is refused before its records are decoded, as this code may not know
            // their form.
            if (line->header->version > kEventLogVersion)
                return future_schema(std::string(kEventsKind), line->header->version, kEventLogVersion);
            log.header = std::move(line->header);
            if (header_only) break;
            continue;
        }
        if (!line->seq || !line->event)
            return corrupt(std::string(kEventsKind), line_prefix(path, number) + "not a record");
        auto event = ks::session_event_deserialize(*line->event);
        if (!event) {
            if (ks::is_unknown_variant(event.error())) {
                // An unknown event kind is taken as a sign of a newer format. No version is given
                // for it, so the lowest possible one is reported: with kEventLogVersion at 3, that
                // is 4.
                const std::uint32_t known = log.header ? std::max(log.header->version, kEventLogVersion) : kEventLogVersion;
                return future_schema(std::string(kEventsKind), known + 1, kEventLogVersion);
            }
            const auto kind = line->event->find("kind");
            // The kind is added to the message if it is a string; otherwise the tag stays empty.
            const std::string tag =
                kind != line->event->end() && kind->is_string() ? kind->get<std::string>() : std::string();
            return corrupt(std::string(kEventsKind),
                           line_prefix(path, number) + tag + " " + event.error().to_string());
        }
        log.records.push_back(EventRecord{std::move(event).value(), *line->seq, line->at});
    }
    return log;
}

namespace {

// The header when it is the log's first line, read a block at a time up to that line's end, so
// the header of a long log costs a block, not the whole file. None when the first line is not a
// header (blank, a record, or the file ends first): the caller then reads the whole log.
Result<std::optional<EventLog>> read_leading_header(const fs::path& path, std::uint64_t limit) {
    const std::uint64_t len = QV_TRY(regular_file_len(path));
    // Tested against the whole file's length, so a log over the limit fails here as it would in a
    // full read, even if its header is short.
    if (len > limit) return too_large(std::string(kEventsKind), limit, len);
    UniqueFd fd = QV_TRY(open_regular_file(path));
    std::string head;
    char block[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), block, sizeof block);
        if (n < 0) {
            if (errno == EINTR) continue;
            return io_error(path, errno);
        }
        // The file ended before a line feed, so its only line may be torn. The full read decides
        // what to make of it.
        if (n == 0) return std::optional<EventLog>();
        const std::size_t from = head.size();
        head.append(block, static_cast<std::size_t>(n));
        // Only the new block is searched, as the earlier ones held no line feed: with 16384 bytes
        // already read, the search starts at 16384.
        const std::size_t lf = head.find('\n', from);
        if (lf == std::string::npos) {
            if (head.size() > limit) return too_large(std::string(kEventsKind), limit, head.size());
            continue;
        }
        // The line feed is kept in the view, so parse_event_log sees a finished line and reports a
        // broken header as corrupt instead of leaving it out as torn.
        const std::string_view first = std::string_view(head).substr(0, lf + 1);
        if (event_log_blank(first)) return std::optional<EventLog>();
        EventLog log = QV_TRY(parse_event_log(first, path, /*header_only=*/true));
        if (!log.header) return std::optional<EventLog>();
        return std::optional<EventLog>(std::move(log));
    }
}

}  // namespace

Result<EventLog> read_event_log(const fs::path& dir, std::string_view id, std::uint64_t limit, bool header_only) {
    const fs::path path = QV_TRY(native_events_path(dir, id));
    // A caller can lower the limit but not raise it above kEventLogLimit.
    limit = std::min(limit, kEventLogLimit);
    if (header_only) {
        std::optional<EventLog> leading = QV_TRY(read_leading_header(path, limit));
        if (leading) return std::move(*leading);
    }
    const std::string bytes = QV_TRY(read_file_limited(path, kEventsKind, limit));
    // With header_only this still finds a header that follows blank lines or records, and stops
    // there.
    return parse_event_log(bytes, path, header_only);
}

Result<EventLog> read_events_default(const fs::path& dir, std::string_view id, bool header_only) {
    return read_event_log(dir, id, kEventLogLimit, header_only);
}

Error missing_header(std::string_view id) { return corrupt(std::string(kEventsKind), std::string(id) + ": no header"); }

Result<SessionHeader> read_event_header(const fs::path& dir, std::string_view id) {
    EventLog log = QV_TRY(read_events_default(dir, id, /*header_only=*/true));
    // A log that parses but holds no header is an error here, whereas load_event_state returns its
    // records without asking for one.
    if (!log.header) return missing_header(id);
    return std::move(*log.header);
}

Result<std::vector<EventRecord>> load_event_state(const fs::path& dir, std::string_view id) {
    EventLog log = QV_TRY(read_events_default(dir, id, /*header_only=*/false));
    return std::move(log.records);
}

SessionSnapshot history_from_records(const std::vector<EventRecord>& records) {
    SessionSnapshot snapshot = kernel::message::history_from_messages(kernel::message::assemble_for_display(records));
    // Events that yield no message still count as turns: if the counter stands at 4 and a record
    // belongs to turn 5, it becomes 5. It is never lowered.
    for (const EventRecord& r : records) snapshot.turn_counter = std::max(snapshot.turn_counter, ks::event_turn(r.event));
    return snapshot;
}

}  // namespace quorvel::capabilities::session
