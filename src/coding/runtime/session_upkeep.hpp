// Keeping the session store in step with a rebuild: creating a bound session's deferred files and
// removing the session a failed rebuild created.
#pragma once

#include <optional>
#include <string>

#include "base/result.hpp"
#include "coding/parts/runtime_parts.hpp"
#include "coding/runtime/rebuild_request.hpp"

namespace quorvel::coding::runtime {

// Writes the files of the parts' deferred new session under its lease. Nothing to do without a
// native session or a pending creation. A failure drops the pending creation, so it is never tried
// twice, and is returned: a runtime bound to a session it cannot write must not run as if it could.
Result<void> event_session(parts::RuntimeParts& parts);

// Deletes the session a new-session or change-directory rebuild created for `parts`, once that
// rebuild failed; other kinds bind sessions that existed before and keep them. The message for the
// person when the files could not be deleted.
std::optional<std::string> discard_uncommitted_session(RebuildKind kind, const parts::RuntimeParts& parts);

}  // namespace quorvel::coding::runtime
