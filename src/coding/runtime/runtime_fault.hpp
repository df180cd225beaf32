// What the runtime task does when one of its handlers throws: nothing it serves is left waiting,
// and the task still ends on release.
#pragma once

#include <exception>
#include <string_view>

namespace quorvel::coding::runtime {

struct RuntimeState;

inline constexpr std::string_view kHandlerFaultPrefix = "coding runtime handler failed; runtime stopped: ";

// Logs the fault and stops serving the agent: phase Stopped, a running turn ended in its failure
// form, snapshot waiters failed, every later command but release refused `Unavailable`; true, the
// task goes on. A fault during a release or the stop sequence (or while recovering) ends the task
// here instead: queued commands answered, the exit record published, and false. A cancellation is
// rethrown, so that the task ends as any cancelled task does.
bool recover_from_handler_fault(RuntimeState& state, std::exception_ptr fault);

}  // namespace quorvel::coding::runtime
