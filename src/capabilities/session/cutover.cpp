// The cut-over from the legacy layout to the native one.
#include "capabilities/session/cutover.hpp"

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>

#include "base/text.hpp"
#include "capabilities/session/atomic_write.hpp"
#include "capabilities/session/event_log.hpp"
#include "capabilities/session/files.hpp"
#include "capabilities/session/locks.hpp"
#include "capabilities/session/meta_store.hpp"
#include "capabilities/session/naming.hpp"
#include "capabilities/session/paths.hpp"
#include "capabilities/session/reconcile.hpp"
#include "kernel/message_list.hpp"

namespace quorvel::capabilities::session {

namespace fs = std::filesystem;
namespace ks = kernel::session;

namespace detail_cutover {

// Turns a loaded legacy session into a native one, in memory first and on disk second. The
// messages become event records stamped from the transcript's turn times, a header line goes in
// front, and the whole log is encoded before the metadata lock is taken. Under that lock the log
// is written, then the sidecars under their native extensions, then the index, whose presence
// marks a session as native elsewhere. The legacy files are renamed after the lock is released, so
// the originals stay in place until the index exists.
struct SidecarName {
    std::string_view legacy;
    std::string_view native;
};
// The legacy extensions here also stand in kLegacyLeftoverExtensions, so each original is moved
// aside after its copy. An entry added here alone would leave its legacy file in place.
constexpr SidecarName kCopiedSidecars[] = {
    {"ui.json", "ui"}, {"rewind.json", "rewind"}, {"rewind.txn.json", "rewind.txn"}, {"todos.json", "todos"}};

// A plain cast would turn -1 into 18446744073709551615, so a negative time becomes 0.
std::uint64_t unsigned_ms(std::int64_t ms) { return ms < 0 ? 0 : static_cast<std::uint64_t>(ms); }

// A prompt is stamped with its turn's start, everything else with its end; a turn the transcript
// does not know keeps 0.
std::uint64_t legacy_event_time(const ks::SessionEvent& event, const std::map<std::uint64_t, TurnTimes>& times) {
    const auto found = times.find(ks::event_turn(event));
    if (found == times.end()) return 0;
    const bool opens_turn =
        std::holds_alternative<ks::ev::TurnStart>(event) || std::holds_alternative<ks::ev::UserMessage>(event);
    // For a turn that started at 1000 and ended at 5000, the UserMessage gets 1000 and a later
    // event 5000. Without a recorded start, the prompt falls through to 5000 as well.
    if (opens_turn && found->second.start) return unsigned_ms(*found->second.start);
    return unsigned_ms(found->second.end);
}

Result<void> copy_sidecar(const fs::path& dir, std::string_view id, const SidecarName& name) {
    const fs::path from = QV_TRY(sidecar_path(dir, id, name.legacy));
    auto bytes = read_file_limited(from, "session sidecar", kSessionSidecarLimit);
    if (!bytes) {
        // A session need not have each sidecar, so a missing one counts as copied. Other read
        // errors stop the cut-over before the index is written.
        if (bytes.error().kind() == ErrorKind::not_found) return ok();
        return bytes.error();
    }
    return atomic_write(QV_TRY(sidecar_path(dir, id, name.native)), *bytes);
}

}  // namespace detail_cutover

std::vector<ks::EventRecord> cutover_events(const LoadedSession& session,
                                            const std::map<std::uint64_t, TurnTimes>& times) {
    std::vector<ks::EventRecord> records =
        events_from_messages(kernel::message::history_from_messages(session.snapshot.messages));
    for (ks::EventRecord& record : records) record.at = detail_cutover::legacy_event_time(record.event, times);

    const std::string title(text::trim(session.meta.name));
    if (!title.empty() && !is_placeholder_name(title, session.meta.id)) {
        std::uint64_t turn = 0;
        for (const auto& record : records) turn = std::max(turn, ks::event_turn(record.event));
        // The title continues the numbering: after a last seq of 12 it gets 13, and in an empty
        // conversation it gets 1. Its turn is the highest one seen and its time that of the last
        // record.
        const std::uint64_t seq = records.empty() ? 1 : records.back().seq + 1;
        const std::uint64_t at = records.empty() ? 0 : records.back().at;
        records.push_back(ks::EventRecord{ks::ev::Titled{turn, title, session.meta.user_renamed}, seq, at});
    }
    return records;
}

ks::SessionHeader cutover_header(const LoadedSession& session) {
    ks::SessionHeader header;
    header.version = kEventLogVersion;
    header.id = session.meta.id;
    header.created_at = detail_cutover::unsigned_ms(session.meta.created_at);
    header.cwd = session.meta.working_dir;
    if (session.meta.fork_info) header.parent = session.meta.fork_info->parent_id;
    header.inherited = 0;
    header.context = system_prompt_text(session.snapshot.messages);
    return header;
}

Result<void> cut_over_to_native(const fs::path& dir, std::string_view id, const LoadedSession& session) {
    // Turn times the transcript cannot give leave the events at 0.
    auto times = turn_timestamps(dir, id);
    const std::vector<ks::EventRecord> records =
        cutover_events(session, times ? *times : std::map<std::uint64_t, TurnTimes>{});
    std::string log = ks::encode_header_line(cutover_header(session));
    for (const auto& record : records) {
        log += QV_TRY(encode_event_line(record));
        if (log.size() > kEventLogLimit) return too_large("session events", kEventLogLimit, log.size());
    }
    // The check in the loop stops an oversized log from growing further; this one covers a session
    // without records, where the header is the whole log.
    if (log.size() > kEventLogLimit) return too_large("session events", kEventLogLimit, log.size());
    {
        MetaLock lock = QV_TRY(lock_session_meta(dir, id));
        QV_TRY(atomic_write(QV_TRY(native_events_path(dir, id)), log));
        for (const auto& name : detail_cutover::kCopiedSidecars) QV_TRY(detail_cutover::copy_sidecar(dir, id, name));
        QV_TRY(write_index(dir, session.meta));
    }
    // A failure here is returned although the native session is already complete on disk.
    return migrate_legacy_leftovers(dir, id);
}

Result<void> migrate_legacy_leftovers(const fs::path& dir, std::string_view id) {
    for (std::string_view ext : kLegacyLeftoverExtensions) {
        const fs::path path = QV_TRY(sidecar_path(dir, id, ext));
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            // Names that are already gone are skipped, so a run that stopped halfway can be
            // repeated.
            if (errno == ENOENT) continue;
            return io_error(path, errno);
        }
        fs::path moved = path;
        moved += ".migrated";
        if (std::rename(path.c_str(), moved.c_str()) != 0) return io_error(path, errno);
    }
    return ok();
}

std::vector<SessionMeta> list_child_metas(const fs::path& dir, std::string_view id) {
    std::vector<SessionMeta> metas = scan_project_metas(dir);
    // A session without a parent compares unequal to the id and is dropped too.
    std::erase_if(metas, [&](const SessionMeta& m) { return m.parent != id; });
    return metas;
}

}  // namespace quorvel::capabilities::session
