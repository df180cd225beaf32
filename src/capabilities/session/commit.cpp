// Multi-file commits with rollback.
#include "capabilities/session/commit.hpp"

#include <cerrno>
#include <unistd.h>

#include "capabilities/session/atomic_write.hpp"
#include "capabilities/session/files.hpp"
#include "capabilities/session/store_error.hpp"

namespace quorvel::capabilities::session {

namespace {

std::string display_of(const Error& error) {
    if (const auto* s = store_error(error)) return s->display();
    return error.to_string();
}

// Puts one file back as it was: earlier contents are written again, and a file that did not exist
// is removed. Finding it already gone counts as success.
Result<void> undo_entry(const CommitEntry& entry) {
    if (entry.previous) return atomic_write(entry.path, *entry.previous);
    if (::unlink(entry.path.c_str()) != 0 && errno != ENOENT) return io_error(entry.path, errno);
    return ok();
}

}  // namespace

Result<void> commit_files(std::string_view id, const std::vector<CommitEntry>& entries) {
    // Counts completed writes only. The entry whose write failed is not included, so the rollback
    // does not touch it.
    std::size_t written = 0;
    std::optional<Error> failure;
    for (const auto& entry : entries) {
        auto result = atomic_write(entry.path, entry.contents);
        if (!result) {
            failure = std::move(result).error();
            break;
        }
        ++written;
    }
    if (!failure) return ok();
    std::vector<std::string> rollback_errors;
    // If the write of entries[2] fails, `written` is 2 and entries[1] is undone before entries[0].
    // A failed undo is noted and the loop goes on, so the remaining files still get their chance.
    while (written > 0) {
        const CommitEntry& entry = entries[--written];
        if (auto undone = undo_entry(entry); !undone) {
            rollback_errors.push_back(entry.path.string() + ": " + display_of(undone.error()));
        }
    }
    // With every undo successful, the caller gets the error that stopped the commit; otherwise
    // that error's text travels along with the list of failed restores.
    if (rollback_errors.empty()) return std::move(*failure);
    return into_io_error(
        store_err::UncertainCommit{std::string(id), display_of(*failure), std::move(rollback_errors)});
}

}  // namespace quorvel::capabilities::session
