// Finishing or undoing a rewind whose journal an earlier run left behind.
#include "capabilities/session/rewind_recover.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <fstream>
#include <sstream>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "capabilities/session/load.hpp"
#include "capabilities/session/paths.hpp"
#include "capabilities/session/rewind_error.hpp"
#include "capabilities/session/rewind_ops.hpp"
#include "capabilities/session/snapshot.hpp"
#include "platform/git_runner.hpp"

namespace quorvel::capabilities::session::rewind {

namespace {

// Settles the journal of an interrupted rewind. recover_pending reads it and, under the state's
// mutex, lets recovery_settle choose: a rewind that was committed, or whose target conversation is
// already stored, keeps the shortened ledger; otherwise the previous points return and the files
// are put back from the recovery tree. Files that look edited since the stop are left out of that.
// When the state has no store, the one on disk is opened after checks on its layout, marker and
// lock file.
constexpr std::string_view kRecoveryLogTarget = "quorvel_capabilities::session::rewind";

// A snapshot that cannot be loaded counts as not reached, as does a journal without a target, so
// an uncommitted rewind is then undone instead of finished.
bool recovery_target_reached(const RewindTransactionJournal& journal, const RewindFiles& files) {
    if (!journal.target_snapshot) return false;
    auto current = load_snapshot(files.dir, files.session_id);
    return current && snapshots_equal(*current, *journal.target_snapshot);
}

// The marker text as a recovery_quoted literal: quotes, backslashes and control characters escaped.
std::string recovery_quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    char buffer[12];
                    std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
                    out += buffer;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

enum class RecoveryEntryShape { missing, real_dir, plain_file, other };

// Uses lstat, so a symbolic link is reported as other and never as what it points to. Any lstat
// failure gives missing; a caller that must tell absence from, say, a permission error has to pass
// error and look at the errno.
RecoveryEntryShape recovery_entry_shape(const std::filesystem::path& path, int* error = nullptr) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (error) *error = errno;
        return RecoveryEntryShape::missing;
    }
    if (S_ISDIR(info.st_mode)) return RecoveryEntryShape::real_dir;
    if (S_ISREG(info.st_mode)) return RecoveryEntryShape::plain_file;
    return RecoveryEntryShape::other;
}

// Returns git's output untrimmed, trailing newline included. A git that could not be run becomes
// an I/O error, a non-zero exit an error with git's own message.
Result<std::string> recovery_plain_git(const std::filesystem::path& dir, std::vector<std::string> args, const EnvSnapshot& env) {
    platform::GitCommand command{dir, std::move(args), {}, rewind_git_environment()};
    auto ran = platform::run_git(command, env);
    if (!ran) return io(dir, ran.error().to_string());
    if (!ran->succeeded()) return git_failed("resolve Git worktree", std::string(text::trim(utf8::decode_lossy(ran->err))));
    return std::move(ran->out);
}

// The tree the interrupted rewind was restoring: the before tree of its target, the first point
// the ledger was to lose. None when the journal does not say.
std::optional<std::string> recovery_rewind_target_tree(const RewindTransactionJournal& journal) {
    const std::size_t kept = journal.retained_points.size();
    // Retained points are taken as the leading part of the previous ones: with 5 previous and 3
    // retained, index 3, the fourth point, is the first to be dropped. Equal counts mean nothing
    // was dropped, so there is no target.
    if (kept >= journal.previous_points.size()) return std::nullopt;
    return journal.previous_points[kept].before_tree;
}

// A file the stopped rewind may have been writing when it died: missing, or a strict prefix of
// the version it was writing. A git killed mid-checkout leaves exactly that behind.
bool recovery_cut_short(const RewindGitStore& store, std::string_view target, const std::string& path) {
    const std::filesystem::path file = store.work_tree() / path;
    struct stat info {};
    // Only ENOENT counts as cut short; after another failure the file's state is unknown and it
    // stays classed as edited.
    if (::lstat(file.c_str(), &info) != 0) return errno == ENOENT;
    if (!S_ISREG(info.st_mode)) return false;
    auto blob = store.run({"cat-file", "blob"}, {std::string(target) + ":" + path});
    // A file as long as the blob or longer is no strict prefix. If the blob cannot be read, as
    // when the target tree lacks the path, the file also stays classed as edited and is kept.
    if (!blob || static_cast<std::uint64_t>(info.st_size) >= blob->size()) return false;
    std::ifstream in(file, std::ios::binary);
    std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The stream test fails when fewer bytes arrive than lstat reported. An empty file passes
    // against any non-empty blob, being a prefix of it.
    return in && blob->starts_with(bytes);
}

// Puts the journal's files back from the recovery tree, except those edited since the run
// stopped: a file that is neither as the rewind found it, nor as it was rewinding it to, nor cut
// short on the way there, was written by someone after the crash, and that edit is newer than
// anything the journal knows.
Result<void> recovery_restore_unless_edited(RewindGitStore& store, const RewindTransactionJournal& journal) {
    auto guard = store.lock();
    if (!guard) return std::move(guard).error();
    std::vector<std::string> paths = journal.restored_files;
    // Without a target tree an edit cannot be told from a file the rewind had already written, so
    // every listed file is then put back.
    if (const std::optional<std::string> target = recovery_rewind_target_tree(journal); target && !paths.empty()) {
        const std::string now = QV_TRY(capture(store));
        // Capturing the workspace as a tree lets both comparisons below work between trees and see
        // the same moment.
        const std::vector<std::string> off_recovery = QV_TRY(changed_paths(store, *journal.recovery_tree, now, paths));
        const std::vector<std::string> off_target = QV_TRY(changed_paths(store, *target, now, paths));
        std::vector<std::string> edited;
        // set_intersection needs sorted input, which changed_paths guarantees. A file already
        // rewound differs from the recovery tree but not from the target, so it is in one list
        // only and gets restored; a file in both lists matches neither version.
        std::set_intersection(off_recovery.begin(), off_recovery.end(), off_target.begin(), off_target.end(),
                              std::back_inserter(edited));
        // Half-written files also differ from both trees. Taking them out of the edited list puts
        // them back among the files to restore.
        std::erase_if(edited, [&](const std::string& p) { return recovery_cut_short(store, *target, p); });
        if (!edited.empty()) {
            std::string names;
            for (const std::string& name : edited) names += (names.empty() ? "" : ", ") + name;
            log::write(log::Level::warn, kRecoveryLogTarget, "pending rewind recovery kept files edited since the stop",
                       {log::Field("paths", names)});
            // The binary search relies on edited still being sorted; erase_if above keeps the
            // order.
            std::erase_if(paths, [&](const std::string& p) { return std::binary_search(edited.begin(), edited.end(), p); });
        }
    }
    // The store's locks are already held by guard, so this calls the variant that does not take
    // them itself.
    return restore_paths(store, *journal.recovery_tree, paths);
}

// Settles the journal under the state's lock; the failure is a recovery failure.
Result<void> recovery_settle(RewindState& state, const RecoveryContext& context, const RewindTransactionJournal& journal) {
    const RewindFiles& files = context.files;
    if (journal.committed || recovery_target_reached(journal, files)) {
        QV_TRY(apply_points(files, state, journal.retained_points));
        // The result is dropped on purpose: a reference left behind does not undo the settled
        // ledger, and failing here would keep the journal and block rewinding.
        if (state.store) (void)release_recovery_refs(*state.store);
        return clear_journal(files);
    }
    QV_TRY(apply_points(files, state, journal.previous_points));
    // Without a recovery tree there is nothing to put files back from, so restoring the ledger
    // completes the undo.
    if (!journal.recovery_tree) return clear_journal(files);
    RewindGitStoreHandle store = state.store;
    if (!store) store = QV_TRY(open_legacy_store(context));
    QV_TRY(recovery_restore_unless_edited(*store, journal));
    (void)release_recovery_refs(*store);
    return clear_journal(files);
}

}  // namespace

std::filesystem::path store_dir(const std::filesystem::path& user_data_dir, std::string_view bucket,
                                std::string_view session_id) {
    return user_data_dir / "rewind" / std::string(bucket) / std::string(session_id);
}

// The mutex is not recursive and stays held through the whole settlement, git runs included, so
// nothing called from recovery_settle may lock the cell again.
void recover_pending(RewindStateCell& cell, const RecoveryContext& context) {
    auto journal = read_journal(context.files.dir, context.files.session_id);
    if (!journal) {
        std::lock_guard lock(cell.mutex);
        cell.state.failure = "pending rewind transaction is unreadable: " + journal.error().message();
        return;
    }
    // A successful read can still hold no journal, meaning no rewind was interrupted; the state is
    // then left untouched.
    if (!*journal) return;
    std::lock_guard lock(cell.mutex);
    if (auto settled = recovery_settle(cell.state, context, **journal); !settled)
        cell.state.failure = "pending rewind recovery failed: " + settled.error().message();
}

Result<RewindGitStoreHandle> open_legacy_store(const RecoveryContext& context) {
    std::error_code ec;
    const std::filesystem::path dir = std::filesystem::canonical(context.working_dir, ec);
    if (ec) return io(context.working_dir, ec.message());
    platform::GitCommand inside{dir, {"-C", dir.string(), "rev-parse", "--is-inside-work-tree"}, {}, rewind_git_environment()};
    auto probed = platform::run_git(inside, context.env);
    if (!probed) return io(dir, probed.error().to_string());
    // Both tests are needed: inside a .git directory git exits with success but prints "false".
    if (!probed->succeeded() || text::trim(utf8::decode_lossy(probed->out)) != "true")
        return unavailable("code rewind requires a Git worktree");
    const std::string top = QV_TRY(recovery_plain_git(dir, {"-C", dir.string(), "rev-parse", "--show-toplevel"}, context.env));
    const std::string trimmed(text::trim(utf8::decode_lossy(top)));
    const std::filesystem::path root = std::filesystem::canonical(trimmed, ec);
    if (ec) return io(trimmed, ec.message());
    const std::string& id = context.files.session_id;
    // The id becomes a directory name below. Allowing neither "/" nor "." keeps values such as
    // "../x" from leading out of the bucket.
    const bool id_ok = !id.empty() && id.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_") ==
                                          std::string::npos;
    if (!id_ok) return unsafe_path(id);
    const std::filesystem::path store =
        store_dir(context.user_data_dir, project_bucket(root, context.project_dir_name), id);
    // Because the shapes come from lstat, a store directory, HEAD or objects entry that is a
    // symbolic link is refused too.
    if (recovery_entry_shape(store) != RecoveryEntryShape::real_dir || recovery_entry_shape(store / "HEAD") != RecoveryEntryShape::plain_file ||
        recovery_entry_shape(store / "objects") != RecoveryEntryShape::real_dir)
        return unavailable("legacy rewind store is unavailable at " + store.string());
    const std::filesystem::path marker = store / kRewindVersionFile;
    if (recovery_entry_shape(marker) != RecoveryEntryShape::plain_file)
        return unavailable("legacy rewind store marker is unsafe at " + marker.string());
    std::ifstream in(marker, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (!in) return io(marker, "cannot read the marker");
    // The whole file is compared byte for byte, so even an extra newline makes the version
    // unsupported; quoting makes such a difference visible in the message.
    if (text.str() != kRewindVersionMarker)
        return unavailable("unsupported legacy rewind store version " + recovery_quoted(text.str()));
    const std::filesystem::path lock = store / kRewindOperationLock;
    int lock_error = 0;
    const RecoveryEntryShape lock_shape = recovery_entry_shape(lock, &lock_error);
    // An absent lock file is accepted, but only when the errno is ENOENT; any other lstat failure
    // is reported as an I/O error.
    if (lock_shape == RecoveryEntryShape::missing && lock_error != ENOENT) return io(lock, std::strerror(lock_error));
    if (lock_shape == RecoveryEntryShape::real_dir || lock_shape == RecoveryEntryShape::other)
        return unavailable("legacy rewind operation lock is unsafe at " + lock.string());
    return RewindGitStore::attach(store, root, context.env);
}

}  // namespace quorvel::capabilities::session::rewind
