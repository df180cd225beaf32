// The runtime's conversation as transactions read it: the committed session log, and the
// in-memory snapshot of a runtime without a stored session.
#pragma once

#include <memory>
#include <vector>

#include "base/async/task.hpp"
#include "coding/runtime/runtime_command.hpp"
#include "kernel/message.hpp"
#include "kernel/session/event.hpp"

namespace quorvel::coding::parts {
struct SessionBinding;
}  // namespace quorvel::coding::parts

namespace quorvel::coding::runtime {

struct RuntimeState;
struct StopOutcome;

inline constexpr std::string_view kSessionLogUnreadable = "could not read the session log: ";

// A session stored in the native layout gives its log from disk (a store failure is
// `ReconfigureFailed`); any other runtime has no log to give: `Unavailable`.
async::Task<RuntimeAnswer<std::vector<kernel::session::EventRecord>>> read_session_log(const RuntimeState& state);

// Without a session id, the conversation a transaction's stop brought back becomes the
// in-memory snapshot; a stored session keeps its own and nothing changes.
void refresh_memory_snapshot(const parts::SessionBinding& binding, const StopOutcome& outcome,
                             std::shared_ptr<const kernel::SessionSnapshot>& memory_snapshot);

// Without a session id, a harness composed next for `binding` starts from `memory_snapshot` (when
// there is one), not from the conversation the runtime was started with.
void seed_memory_snapshot(parts::SessionBinding& binding,
                          const std::shared_ptr<const kernel::SessionSnapshot>& memory_snapshot);

}  // namespace quorvel::coding::runtime
