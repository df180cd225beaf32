// The session-persistence service as agents read it: a session's stored metadata and records.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/async/task.hpp"
#include "base/result.hpp"
#include "harness/session.hpp"

namespace quorvel::plexus {

class SessionPersistence {
public:
    virtual ~SessionPersistence() = default;
    // Null when the store has no metadata for the session.
    virtual async::Task<Result<std::shared_ptr<const capabilities::session::SessionMeta>>> load_meta(
        std::string session_id) = 0;
    // The stored records in seq order; empty for a session the store has never seen.
    virtual async::Task<Result<std::vector<harness::LogRecord>>> load_records(std::string session_id) = 0;
};

}  // namespace quorvel::plexus
