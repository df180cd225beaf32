// Opening a session: by id under the metadata lock, under a runtime's lease (cutting a legacy
// session over to the native layout), and for a runtime with the prompt a legacy session was
// answering when its process stopped.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "capabilities/session/load.hpp"
#include "capabilities/session/locks.hpp"
#include "kernel/message.hpp"

namespace quorvel::capabilities::session {

struct OpenedSession {
    LoadedSession session;
    // The user prompt a legacy session was answering when it stopped, when offering it again is safe.
    std::optional<kernel::Message> pending_prompt;
};

// Loads the session (metadata, whole conversation, presentation) under its metadata lock.
Result<LoadedSession> open_session(const std::filesystem::path& dir, std::string_view id);

// Refuses a native session kept under the session it was delegated from, or written by a newer
// format; a session without an index passes.
Result<void> refuse_delegated(const std::filesystem::path& dir, std::string_view id);

// Prepares the leased session for appending; true when a legacy session was cut over.
Result<bool> open_under_lease(const std::filesystem::path& dir, const SessionLease& lease,
                              const Clock& clock = system_clock());

// Appends a user-set title event when the metadata's user-given name is not the log's latest
// own title. Never fails: every error leaves the log as it was.
void reconcile_user_title(const std::filesystem::path& dir, const SessionLease& lease,
                          const Clock& clock = system_clock());

// Opens the leased session for a runtime, cutting a legacy one over first; texts of problems that
// did not stop the opening are added to `warnings`.
Result<OpenedSession> open_under_lease_with_history(const std::filesystem::path& dir, const SessionLease& lease,
                                                    std::vector<std::string>& warnings,
                                                    const Clock& clock = system_clock());

// Opens the leased session as it is, with a legacy session's pending prompt from its in-flight
// snapshot when that snapshot is the conversation plus one plain user message.
Result<OpenedSession> open_for_runtime(const std::filesystem::path& dir, const SessionLease& lease,
                                       std::vector<std::string>& warnings);

}  // namespace quorvel::capabilities::session
