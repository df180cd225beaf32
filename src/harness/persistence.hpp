// The session-persistence service as agents read it: a session's stored metadata, header and records.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/task.hpp"
#include "base/result.hpp"
#include "harness/session.hpp"
#include "kernel/session/header.hpp"

namespace quorvel::plexus {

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
};

}  // namespace quorvel::plexus
