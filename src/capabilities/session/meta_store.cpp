// Metadata files: read, write, the native index, the update protocol and the project listing.
#include "capabilities/session/meta_store.hpp"

#include <algorithm>
#include <limits>
#include <map>

#include "base/debug_quote.hpp"
#include "capabilities/session/atomic_write.hpp"
#include "capabilities/session/files.hpp"
#include "capabilities/session/locks.hpp"
#include "capabilities/session/paths.hpp"

namespace quorvel::capabilities::session {

namespace fs = std::filesystem;

namespace {

Result<StoredMeta> read_stored_meta_file(const fs::path& path) {
    std::string bytes = QV_TRY(read_file_limited(path, "session meta", kMetaLimit));
    SessionMeta meta = QV_TRY(decode_meta(bytes));
    // Checked before validation, so a record from a newer schema is reported as such and not as
    // corrupt for breaking rules that may no longer apply to it.
    if (meta.v > kMetaVersion) return future_schema("session meta", meta.v, kMetaVersion);
    QV_TRY(validate_meta(meta));
    return StoredMeta{std::move(meta), std::move(bytes)};
}

Result<SessionMeta> read_meta_file(const fs::path& path) {
    StoredMeta stored = QV_TRY(read_stored_meta_file(path));
    return std::move(stored.meta);
}

}  // namespace

Result<SessionMeta> read_meta(const fs::path& dir, std::string_view id) {
    const fs::path path = QV_TRY(meta_path(dir, id));
    SessionMeta meta = QV_TRY(read_meta_file(path));
    // Guards against a file that was copied or renamed to another session's name: its content
    // would otherwise be taken for that session.
    if (meta.id != id) {
        return corrupt("session meta", "file id " + std::string(id) + " does not match stored id " + meta.id);
    }
    return meta;
}

Result<StoredMeta> read_meta_for_update(const fs::path& dir, std::string_view id) {
    const fs::path path = QV_TRY(meta_path(dir, id));
    StoredMeta stored = QV_TRY(read_stored_meta_file(path));
    QV_TRY(check_id_unchanged(id, stored.meta));
    return stored;
}

// Validation and encoding finish before the file is touched, so an invalid or oversized record
// leaves the stored one as it was. The path comes from meta.id, so a changed id would write to
// another session's file; update_meta checks the id first for that reason.
Result<void> write_meta(const fs::path& dir, const SessionMeta& meta) {
    QV_TRY(validate_meta(meta));
    const std::string bytes = QV_TRY(encode_meta(meta, "session meta"));
    const fs::path path = QV_TRY(meta_path(dir, meta.id));
    return atomic_write(path, bytes);
}

Result<void> write_index(const fs::path& dir, const SessionMeta& meta) {
    SessionMeta copy = meta;
    // Raises but does not lower: 0 becomes 15, while 16 stays 16. The change is made on a copy, so
    // the caller's record keeps its own value.
    copy.format_version = std::max(copy.format_version, kNativeFormatVersion);
    QV_TRY(validate_meta(copy));
    const std::string bytes = QV_TRY(encode_meta(copy, "session index"));
    const fs::path path = QV_TRY(index_path(dir, copy.id));
    return atomic_write(path, bytes);
}

Result<void> check_id_unchanged(std::string_view expected, const SessionMeta& meta) {
    if (meta.id == expected) return ok();
    return corrupt("session meta", "mutation changed session id from " + debug_quoted(expected) + " to " +
                                       debug_quoted(meta.id));
}

Result<SessionMeta> update_meta(const fs::path& dir, std::string_view id,
                                const std::function<Result<void>(SessionMeta&)>& mutate, MetaUpdateOptions options) {
    // Held until the function returns, so the read, the mutation and the write form one step for
    // everyone who takes this lock. The mutation must not call update_meta for the same session:
    // it would wait for the lock its own caller holds and end in SessionInUse.
    MetaLock lock = QV_TRY(lock_session_meta(dir, id, options.clock ? *options.clock : system_clock()));
    SessionMeta meta = QV_TRY(read_meta(dir, id));
    if (meta.owner == StorageOwner::Legacy) {
        return ownership_conflict(std::string(id), meta.owner, "update native metadata");
    }
    // Remembered before the mutation, which edits the record in place. With keep_owner off, a
    // mutation may turn Unconfirmed into Native, but a record already owned by Legacy has been
    // refused above either way.
    const StorageOwner before = meta.owner;
    QV_TRY(mutate(meta));
    QV_TRY(check_id_unchanged(id, meta));
    if (options.keep_owner && meta.owner != before) {
        return ownership_conflict(std::string(id), meta.owner, "change storage owner through metadata update");
    }
    QV_TRY(write_meta(dir, meta));
    return meta;
}

Result<std::int64_t> seconds_to_millis(std::uint64_t seconds) {
    // Division rounds down to 9223372036854775 seconds, which still fits once multiplied by 1000;
    // one second more would pass the signed maximum. Comparing first keeps the multiplication from
    // overflowing.
    constexpr std::uint64_t kMaxSeconds = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 1000;
    if (seconds > kMaxSeconds) {
        return corrupt("legacy session",
                       "timestamp " + std::to_string(seconds) + " seconds does not fit epoch milliseconds");
    }
    return static_cast<std::int64_t>(seconds * 1000);
}

std::vector<SessionMeta> scan_project_metas(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // A folder that is missing or cannot be opened gives an empty list, the same as one without
    // sessions.
    if (ec) return {};
    // Stems with an `.index` read from it; a `.meta` beside one is the same session.
    std::map<std::string, fs::path> chosen;
    // Each stem once, in the order the folder yielded it; the map alone would give them sorted by
    // name.
    std::vector<std::string> order;
    for (const auto& entry : it) {
        const fs::path& path = entry.path();
        const std::string ext = path.extension().string();
        if (ext != ".meta" && ext != ".index") continue;
        const std::string stem = path.stem().string();
        auto [slot, inserted] = chosen.try_emplace(stem, path);
        if (inserted) {
            order.push_back(stem);
        } else if (ext == ".index") {
            // The outcome does not depend on which file comes first: a.meta then a.index replaces
            // the path here, and a.index then a.meta leaves it alone.
            slot->second = path;
        }
    }
    std::vector<SessionMeta> metas;
    for (const auto& stem : order) {
        const fs::path& path = chosen[stem];
        auto meta = read_meta_file(path);
        // One damaged record is skipped without hiding the others. When an .index is unreadable
        // its .meta is not tried instead, so that session is missing from the list.
        if (!meta || meta->id != stem) continue;
        metas.push_back(std::move(meta).value());
    }
    // Stable, so sessions with equal updated_at keep the folder's order.
    std::stable_sort(metas.begin(), metas.end(),
                     [](const SessionMeta& a, const SessionMeta& b) { return a.updated_at > b.updated_at; });
    return metas;
}

std::vector<SessionMeta> list_root_metas(const fs::path& dir) {
    auto metas = scan_project_metas(dir);
    // Only `parent` marks a child here; a fork, which has fork_info, stays listed unless it also
    // has a parent.
    std::erase_if(metas, [](const SessionMeta& m) { return m.parent.has_value(); });
    return metas;
}

std::vector<SessionMeta> list_project_metas(const fs::path& dir) {
    auto metas = list_root_metas(dir);
    // Catches delegated sessions that carry no parent and so passed the filter in list_root_metas.
    // Erasing keeps the newest-first order.
    std::erase_if(metas, [](const SessionMeta& m) { return m.origin == SessionOrigin::Delegated; });
    return metas;
}

}  // namespace quorvel::capabilities::session
