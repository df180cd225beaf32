// Reading a session's log in place, for readers that would otherwise copy a long log.
#pragma once

#include <functional>
#include <vector>

#include "harness/session.hpp"

namespace quorvel::harness::session {

// Runs `read` over the records under the log's read lock: `read` must not commit to this session,
// whose commits wait until it returns.
void read_log(const Session& session, const std::function<void(const std::vector<LogRecord>&)>& read);

}  // namespace quorvel::harness::session
