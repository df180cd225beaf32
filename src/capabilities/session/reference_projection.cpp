/*
 * Loads another session's stored conversation as a list of messages with its metadata.
 * load_projection checks the metadata first and then takes one of two paths: a session without an
 * index is loaded from its snapshot under the metadata lock, and an indexed one has its event log
 * scanned under a shared file lock. The scan decodes the log line by line, shortens each event and
 * collects the records in rising sequence; these then become messages, either as recorded or as
 * assembled. Damage, newer formats and exceeded limits come back as errors, except that an
 * unparsable last line without a line end is skipped.
 */
#include "capabilities/session/reference_projection.hpp"

#include <sys/file.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/log.hpp"
#include "capabilities/session/files.hpp"
#include "capabilities/session/ids.hpp"
#include "capabilities/session/line_reader.hpp"
#include "capabilities/session/load.hpp"
#include "capabilities/session/locks.hpp"
#include "capabilities/session/meta_store.hpp"
#include "capabilities/session/paths.hpp"
#include "capabilities/session/reference.hpp"
#include "capabilities/session/shorten_event.hpp"
#include "capabilities/session/store_error.hpp"
#include "kernel/message_assembly.hpp"
#include "kernel/session/event.hpp"
#include "kernel/session/header.hpp"

namespace quorvel::capabilities::session::reference {

namespace {

namespace fs = std::filesystem;
namespace ks = kernel::session;
namespace ev = kernel::session::ev;
using Json = nlohmann::ordered_json;
using kernel::session::EventRecord;

// Corruption and newer-format errors for the log both carry this kind.
constexpr std::string_view kProjectionEventsKind = "session events";

// An empty line counts as blank too, since the search finds no character in it.
bool projection_blank(std::string_view line) {
    return line.find_first_not_of(" \t\n\f\r\v") == std::string_view::npos;
}

Error projection_corrupt(std::string message) { return corrupt(std::string(kProjectionEventsKind), std::move(message)); }

// A shared lock without waiting: a writer mid-append is waited out briefly, never for long.
Result<void> lock_shared_briefly(int fd, const fs::path& path, Clock& clock) {
    // Three pauses mean four attempts and at most 10 + 30 + 60 = 100 ms of requested sleep.
    constexpr std::array<std::chrono::milliseconds, 3> kPauses{std::chrono::milliseconds(10),
                                                                std::chrono::milliseconds(30),
                                                                std::chrono::milliseconds(60)};
    // The loop needs no bound of its own: with attempt at 3 a failure returns below, before
    // kPauses could be indexed past its end.
    for (std::size_t attempt = 0;; ++attempt) {
        if (::flock(fd, LOCK_SH | LOCK_NB) == 0) return ok();
        // Copied at once, since later calls may overwrite errno.
        const int code = errno;
        // A signal (EINTR) is treated like a busy lock: it costs one attempt and one pause. Other
        // codes fail on the first try.
        const bool passing = code == EACCES || code == EPERM || code == EWOULDBLOCK || code == EINTR;
        if (!passing || attempt == kPauses.size()) return io_error(path, code);
        clock.sleep_for(kPauses[attempt]);
    }
}

// The messages a log records, one per message-bearing event, whatever later records did to them.
std::vector<kernel::Message> recorded_messages(const std::vector<EventRecord>& records) {
    std::vector<kernel::Message> out;
    for (const EventRecord& r : records) {
        // A fresh message for each record, so no tool call, error mark or synthetic flag carries
        // over from the one before.
        kernel::Message m;
        if (const auto* user = std::get_if<ev::UserMessage>(&r.event)) {
            m.role = kernel::Role::User;
            m.text = user->text;
        } else if (const auto* reply = std::get_if<ev::AssistantMessage>(&r.event)) {
            m.role = kernel::Role::Assistant;
            m.text = reply->text;
            m.tool_calls = reply->tool_calls;
        } else if (const auto* result = std::get_if<ev::ToolResultLogged>(&r.event)) {
            m.role = kernel::Role::Tool;
            m.text = result->content;
            m.tool_call_id = result->call_id;
            m.is_error = result->is_error;
        } else if (const auto* injected = std::get_if<ev::Injected>(&r.event)) {
            // Injected text takes the user role, and the synthetic flag is what tells it from a
            // real user message.
            m.role = kernel::Role::User;
            m.text = injected->text;
            m.synthetic = true;
        } else if (const auto* compacted = std::get_if<ev::Compacted>(&r.event)) {
            m.role = kernel::Role::System;
            m.text = compacted->summary;
            m.synthetic = true;
        } else {
            // Events without a message of their own add nothing, so the result may be shorter than
            // the records.
            continue;
        }
        out.push_back(std::move(m));
    }
    return out;
}

// The projection keeps shortened false and last_sequence empty on this path: nothing is shortened
// here, and no sequence number is read. The stored size is bounded by the limit given to
// load_session.
Result<ReferenceProjection> projection_from_snapshot(const fs::path& dir, std::string_view id, SessionMeta meta,
                                                     bool raw, Clock& clock) {
    if (raw) return corrupt("session reference", "raw history is unavailable for an unmigrated snapshot");
    // Held until the function returns, so the snapshot is loaded under the lock.
    MetaLock lock = QV_TRY(lock_session_meta(dir, id, clock));
    LoadedSession loaded = QV_TRY(load_session(dir, id, kProjectionSizeLimit));
    ReferenceProjection projection;
    projection.meta = std::move(meta);
    projection.messages = std::move(loaded.snapshot.messages);
    return projection;
}

// What is carried from line to line. The header has to be set before the first record is added,
// the records' sequence numbers strictly rise, and size is the running cost of the shortened
// events, which only grows.
struct ProjectionScan {
    std::optional<ks::SessionHeader> header;
    std::vector<EventRecord> records;
    bool shortened = false;
    std::uint64_t size = 0;
};

// One line of the log, its line end stripped, folded into the scan.
Result<void> scan_projection_line(ProjectionScan& scan, std::string_view text, bool terminated, std::string_view id,
                                  std::optional<std::string_view> query, const fs::path& path, std::size_t number) {
    // The number counts from one and includes blank lines, so a bad third line is reported as
    // "<path>:3: ".
    const std::string prefix = path.string() + ":" + std::to_string(number) + ": ";
    json::ParseFailure where;
    auto value = json::parse(text, &where);
    if (!value) {
        // Only a line without its line end may fail to parse. The same text followed by a newline
        // was written whole and counts as corruption, while an unterminated line that does parse
        // is used like the others.
        if (!terminated) {
            // A torn final line: an append cut short by a crash.
            QV_WARN("quorvel_capabilities::session", "left out a torn final line of a referenced session's log",
                    {"path", path.string()}, {"line", number});
            return ok();
        }
        return projection_corrupt(prefix + parse_reason_without_text(value.error().to_string()));
    }
    auto line = ks::decode_log_line(*value);
    if (!line) return projection_corrupt(prefix + line.error().to_string());
    if (line->header) {
        if (scan.header) return projection_corrupt("not an event record");
        // Tested before the id, so that a log of a newer format is reported as such and not as a
        // mismatched header.
        if (line->header->version > kProjectionFormat)
            return future_schema(std::string(kProjectionEventsKind), line->header->version, kProjectionFormat);
        // Both ids are compared in their storage form, not as written.
        if (storage_id(line->header->id) != storage_id(id)) return projection_corrupt("invalid reference session header");
        scan.header = std::move(line->header);
        return ok();
    }
    if (!line->seq || !line->event) return projection_corrupt("not an event record");
    // Gaps are accepted, repeats and steps back are not: after sequence 7, a 9 passes while a 7 or
    // a 6 is refused.
    if (!scan.header || (!scan.records.empty() && *line->seq <= scan.records.back().seq))
        return projection_corrupt("missing header or non-increasing sequence");
    // The decoded line points into `value`, which this scan owns.
    Json& event_json = const_cast<Json&>(*line->event);
    // Comes before the size is counted and before the event is deserialized, so that both work on
    // the shortened text and a long original does not use up the limit.
    events::shorten_event(event_json, query, scan.shortened);
    // The flat 64 makes tiny events count as well: 100 dumped bytes cost 164. Since 8388608 / 64
    // is 131072, fewer records than that can pass the limit.
    scan.size += json::dump_compact(event_json).size() + 64;
    if (scan.size > kProjectionSizeLimit) return too_large("reference projection", kProjectionSizeLimit, scan.size);
    auto event = ks::session_event_deserialize(event_json);
    if (!event) {
        // An event type unknown here is reported as format 16, one above the highest readable one,
        // although the header has already passed the version check.
        if (ks::is_unknown_variant(event.error()))
            return future_schema(std::string(kProjectionEventsKind), kProjectionFormat + 1, kProjectionFormat);
        return projection_corrupt(prefix + event.error().to_string());
    }
    scan.records.push_back(EventRecord{std::move(event).value(), *line->seq, line->at});
    return ok();
}

Result<ProjectionScan> scan_projection_log(const fs::path& path, std::string_view id,
                                           std::optional<std::string_view> query, Clock& clock) {
    // A first look by path refuses an oversized log before it is opened or locked.
    const std::uint64_t len = QV_TRY(regular_file_len(path));
    if (len > kProjectionScanLimit) return too_large("session scan", kProjectionScanLimit, len);
    UniqueFd fd = QV_TRY(open_regular_file(path));
    // The lock belongs to the open file behind fd, so fd has to stay open until the last line is
    // read.
    QV_TRY(lock_shared_briefly(fd.get(), path, clock));
    struct stat st {};
    // Measured again under the lock, because the log may have grown since the first look.
    if (::fstat(fd.get(), &st) != 0) return io_error(path, errno);
    if (static_cast<std::uint64_t>(st.st_size) > kProjectionScanLimit)
        return too_large("session scan", kProjectionScanLimit, static_cast<std::uint64_t>(st.st_size));

    ProjectionScan scan;
    auto reader = std::make_unique<LineReader>(fd.get());
    std::string line;
    std::uint64_t total = 0;
    std::uint64_t count = 0;
    // One byte more than allowed is requested, so that a line that is too long can be told from
    // one that just fits: 16777216 bytes pass, 16777217 do not. The line end is part of the count.
    while (QV_TRY(reader->next(line, kProjectionLineLimit + 1, path))) {
        if (line.size() > kProjectionLineLimit) return too_large("transcript line", kProjectionLineLimit, line.size());
        total += line.size();
        if (total > kProjectionScanLimit) return too_large("session scan", kProjectionScanLimit, total);
        // Tested before counting, so exactly 1000000 lines pass and the next one is refused as
        // number 1000001.
        if (count == kProjectionLinesLimit) return too_large("transcript lines", kProjectionLinesLimit, count + 1);
        ++count;
        std::string_view text = line;
        // Noted before the line end is stripped, because the tolerance for a torn line depends on
        // it.
        const bool terminated = text.ends_with('\n');
        if (terminated) text.remove_suffix(1);
        if (text.ends_with('\r')) text.remove_suffix(1);
        // Skipped only after counting, which keeps reported line numbers equal to those in the
        // file.
        if (projection_blank(text)) continue;
        QV_TRY(scan_projection_line(scan, text, terminated, id, query, path, count));
    }
    // Reached without a header when the log is empty, all blank, or holds nothing but a torn line.
    if (!scan.header) return projection_corrupt("missing session header");
    return scan;
}

}  // namespace

// Decides from the catalogue entry alone; load_projection checks format and owner again from the
// metadata it reads.
bool can_reference(const CatalogEntry& entry) {
    return entry.origin != SessionOrigin::Delegated && !entry.needs_newer_version &&
           entry.source != CatalogEntrySource::LegacyFile && is_valid_identity(entry.project_bucket, entry.id);
}

Result<ReferenceProjection> load_projection(const fs::path& dir, std::string_view id,
                                            std::optional<std::string_view> query, bool raw, Clock& clock) {
    SessionMeta meta = QV_TRY(read_meta(dir, id));
    if (meta.format_version > kProjectionFormat)
        return future_schema(std::string(kProjectionEventsKind), meta.format_version, kProjectionFormat);
    if (meta.owner != StorageOwner::Native) return ownership_conflict(std::string(id), meta.owner, "reference session");
    // The index decides the path. The query is not passed on here, as the snapshot path shortens
    // nothing.
    if (!has_index(dir, id)) return projection_from_snapshot(dir, id, std::move(meta), raw, clock);

    const fs::path path = QV_TRY(native_events_path(dir, id));
    ProjectionScan scan = QV_TRY(scan_projection_log(path, id, query, clock));
    ReferenceProjection projection;
    projection.meta = std::move(meta);
    projection.messages = raw ? recorded_messages(scan.records) : kernel::message::assemble_from_log(scan.records);
    projection.shortened = scan.shortened;
    // Stays empty for a log that holds only its header.
    if (!scan.records.empty()) projection.last_sequence = scan.records.back().seq;
    return projection;
}

}  // namespace quorvel::capabilities::session::reference
