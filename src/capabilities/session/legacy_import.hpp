// Importing a legacy session into the native store under its lease and metadata lock: the legacy
// intent, the import commits (plain and compare-and-swap), sidecar repair, the recovery of an
// import that stopped after its metadata, and the removal of interrupted writes' residue.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"
#include "capabilities/session/locks.hpp"
#include "capabilities/session/meta.hpp"
#include "capabilities/session/presentation.hpp"
#include "kernel/message.hpp"

namespace quorvel::capabilities::session {

// The result of a compare-and-swap commit: written, or the state found on disk instead (nothing
// written; the caller may retry from it).
struct NativeCommitOutcome {
    struct Committed {
        SessionMeta meta;
    };
    struct Conflict {
        SessionMeta meta;
        std::optional<kernel::SessionSnapshot> snapshot;
        std::optional<PresentationFile> presentation;
    };
    std::variant<Committed, Conflict> value;

    const Committed* committed() const { return std::get_if<Committed>(&value); }
    const Conflict* conflict() const { return std::get_if<Conflict>(&value); }
};

// The bytes of `<id>.json`, at most 64 MiB ("legacy session").
Result<std::string> read_legacy_session_file(const std::filesystem::path& dir, std::string_view id);

// Writes the intent (owner legacy, no import record) over no metadata or a legacy-owned one.
Result<void> begin_legacy_import(const std::filesystem::path& dir, const SessionLease& lease,
                                 const SessionMeta& intent);

// Writes the intent when the state on disk still equals the expected one; false otherwise.
Result<bool> begin_legacy_import_cas(const std::filesystem::path& dir, const SessionLease& lease,
                                     const std::optional<SessionMeta>& expected_meta,
                                     const std::optional<kernel::SessionSnapshot>& expected_snapshot,
                                     const std::optional<PresentationFile>& expected_presentation,
                                     const SessionMeta& intent);

// Commits a natively owned import over no metadata or a legacy-owned session; importing the same
// state again writes nothing.
Result<void> import_session(const std::filesystem::path& dir, const SessionLease& lease,
                            const kernel::SessionSnapshot& snapshot, const PresentationFile& presentation,
                            const SessionMeta& meta);

// Takes an unconfirmed session into the native store when its state is still the expected one.
// A new snapshot or presentation left out keeps the current file.
Result<NativeCommitOutcome> commit_native_import_cas(const std::filesystem::path& dir, const SessionLease& lease,
                                                     const SessionMeta& expected_meta,
                                                     const std::optional<kernel::SessionSnapshot>& expected_snapshot,
                                                     const std::optional<PresentationFile>& expected_presentation,
                                                     const std::optional<kernel::SessionSnapshot>& new_snapshot,
                                                     const std::optional<PresentationFile>& new_presentation,
                                                     const SessionMeta& new_meta);

// Replaces a native session's metadata when its metadata, conversation and presentation are still
// the expected ones; false otherwise. The sidecars are not written.
Result<bool> commit_sidecar_repair(const std::filesystem::path& dir, const SessionLease& lease,
                                   const SessionMeta& expected_meta, const kernel::SessionSnapshot& expected_snapshot,
                                   const PresentationFile& expected_presentation, const SessionMeta& new_meta);

// Completes an import that stopped after an empty metadata-only commit with the full import of
// the same legacy source.
Result<NativeCommitOutcome> recover_import(const std::filesystem::path& dir, const SessionLease& lease,
                                           const SessionMeta& expected_meta,
                                           const kernel::SessionSnapshot& expected_snapshot,
                                           const PresentationFile& expected_presentation,
                                           const kernel::SessionSnapshot& new_snapshot,
                                           const PresentationFile& new_presentation, const SessionMeta& new_meta);

// Removes the temporary files an interrupted write of the session's snapshot, metadata or
// presentation left in the folder; a folder or link of such a name is UnsafeFile.
Result<void> clear_import_staging(const std::filesystem::path& dir, std::string_view id);

}  // namespace quorvel::capabilities::session
