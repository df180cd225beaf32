// Conversation snapshots as stored in `<id>.snapshot`.
#include "capabilities/session/snapshot.hpp"

#include "capabilities/session/files.hpp"
#include "capabilities/session/paths.hpp"
#include "capabilities/session/snapshot_limits.hpp"
#include "capabilities/session/store_error.hpp"
#include "kernel/message_json.hpp"

namespace quorvel::capabilities::session {

// The limit applies to the finished text, so the whole snapshot is serialised before it can be
// refused; exactly the limit still passes. The field limits of validate_snapshot are not checked
// here.
Result<std::string> encode_snapshot(const kernel::SessionSnapshot& snapshot, std::string_view kind) {
    std::string bytes = kernel::to_json_text(snapshot);
    if (bytes.size() > kSnapshotLimit) return too_large(std::string(kind), kSnapshotLimit, bytes.size());
    return bytes;
}

Result<kernel::SessionSnapshot> decode_snapshot(std::string_view bytes) {
    auto snapshot = kernel::parse_snapshot(bytes);
    // The parser's message can quote the file's content, so the quotation is removed before it
    // becomes part of the error.
    if (!snapshot) return corrupt("snapshot", parse_reason_without_text(snapshot.error().to_string()));
    return std::move(snapshot).value();
}

Result<StoredSnapshot> read_snapshot_file(const std::filesystem::path& dir, std::string_view id) {
    const std::filesystem::path path = QV_TRY(snapshot_path(dir, id));
    std::string bytes = QV_TRY(read_file_limited(path, "snapshot", kSnapshotLimit));
    kernel::SessionSnapshot snapshot = QV_TRY(decode_snapshot(bytes));
    QV_TRY(validate_snapshot(snapshot));
    // The bytes are moved out last, because decoding reads them through a view.
    return StoredSnapshot{std::move(snapshot), std::move(bytes)};
}

Result<std::optional<StoredSnapshot>> read_snapshot_opt(const std::filesystem::path& dir, std::string_view id) {
    auto stored = read_snapshot_file(dir, id);
    if (!stored) {
        // Absence is recognised by the error kind alone. A bad id, an oversized file or a corrupt
        // one still comes back as an error, so damage is not mistaken for a session without a
        // snapshot.
        if (stored.error().kind() == ErrorKind::not_found) return std::optional<StoredSnapshot>();
        return stored.error();
    }
    return std::optional<StoredSnapshot>(std::move(stored).value());
}

bool snapshots_equal(const kernel::SessionSnapshot& a, const kernel::SessionSnapshot& b) {
    // The plain counters are compared first, sparing the message walk when they differ. The equal
    // sizes checked here also keep the index into `b` in range below.
    if (a.version != b.version || a.cache_epoch != b.cache_epoch || a.turn_counter != b.turn_counter ||
        a.request_counter != b.request_counter || a.messages.size() != b.messages.size())
        return false;
    for (std::size_t i = 0; i < a.messages.size(); ++i)
        if (!kernel::messages_equal(a.messages[i], b.messages[i])) return false;
    return true;
}

bool snapshot_changed(const kernel::SessionSnapshot* stored, const kernel::SessionSnapshot* supplied) {
    if (stored && supplied) return !snapshots_equal(*stored, *supplied);
    // Two null pointers mean nothing was stored and nothing is supplied, which is no change; a
    // snapshot appearing or disappearing is one.
    return (stored != nullptr) != (supplied != nullptr);
}

}  // namespace quorvel::capabilities::session
