// The session-persistence service as agents read it: a session's stored metadata, header and records.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/task.hpp"
#include "base/result.hpp"
#include "harness/session.hpp"
#include "kernel/session/header.hpp"

namespace quorvel::plexus {

// What a stored session amounts to, read back from its log.
struct SessionLogSummary {
    std::optional<kernel::session::SessionHeader> header;
    std::optional<std::string> title;  // the last `titled` event past the inherited ones
    std::uint64_t turns = 0;           // `turn_start` events, inherited ones included
    std::uint64_t events = 0;          // stored entries
    bool operator==(const SessionLogSummary&) const = default;
};

class SessionPersistence {
public:
    virtual ~SessionPersistence() = default;
    // Null when the store has no metadata for the session.
    virtual async::Task<Result<std::shared_ptr<const capabilities::session::SessionMeta>>> load_meta(
        std::string session_id) = 0;
    // The stored records in seq order; empty for a session the store has never seen.
    virtual async::Task<Result<std::vector<harness::LogRecord>>> load_records(std::string session_id) = 0;
    // The stored session's header; none when no such session is stored (a store that keeps no
    // headers knows of none).
    virtual async::Task<Result<std::optional<kernel::session::SessionHeader>>> read_header(std::string session_id);
    // The stored sessions' ids, most recent first; a store that cannot list answers none.
    virtual async::Task<Result<std::vector<std::string>>> list_sessions();

    // Starts a session's log with its header; a store that writes its headers its own way does
    // nothing here.
    virtual async::Task<Result<void>> create(kernel::session::SessionHeader header);
    // Adds committed records to a session's log; a store that keeps its logs its own way refuses.
    virtual async::Task<Result<void>> append(std::string session_id, std::vector<harness::LogRecord> records);
    // From `read_header` and `load_records`; none when the session has neither header nor records.
    virtual async::Task<Result<std::optional<SessionLogSummary>>> summary(std::string session_id);
    // The headers, in `list_sessions` order, of the sessions forked from `parent`; sessions whose
    // header cannot be read are left out.
    virtual async::Task<Result<std::vector<kernel::session::SessionHeader>>> list_children(std::string parent);
    // Where the session's log is kept, for people to read; none when the store cannot say.
    virtual std::optional<std::string> log_location(const std::string& session_id) const;
};

namespace persistence {

// The summary of a session from its header and records (`inherited` from the header, 0 without).
SessionLogSummary summarise(std::optional<kernel::session::SessionHeader> header,
                            const std::vector<harness::LogRecord>& records);

}  // namespace persistence

}  // namespace quorvel::plexus
