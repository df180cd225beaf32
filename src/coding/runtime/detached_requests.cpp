// Detached requests on tasks of their own.
#include "coding/runtime/detached_requests.hpp"

#include <utility>

#include "base/async/runtime.hpp"
#include "coding/runtime/context_report.hpp"
#include "coding/runtime/rewind_records.hpp"

namespace quorvel::coding::runtime::detached {

namespace {

// The handle is taken by value so that the coroutine owns it: the function that spawned the task
// has returned long before the answer arrives.
async::Task<void> run_undo(RuntimeHandle handle, std::optional<std::uint64_t> prompt_number) {
    (void)co_await handle.undo(prompt_number);
}

async::Task<void> run_rewind(RuntimeHandle handle, std::uint64_t turn_id, bool code_only) {
    (void)co_await handle.rewind_to_turn(turn_id, code_only);
}

async::Task<void> run_persona_report(RuntimeHandle handle) { (void)co_await handle.context_report(); }

}  // namespace

// True only says that the task was started; whether the undo succeeded is not reported here. The
// closed check has to come before the handle is moved into the task.
bool undo(RuntimeHandle handle, std::optional<std::uint64_t> prompt_number) {
    if (handle.is_closed()) return false;
    async::spawn(run_undo(std::move(handle), prompt_number), "detached-undo");
    return true;
}

// Both arguments are copied into the task, so nothing of the caller's has to outlive this call.
bool rewind(RuntimeHandle handle, std::uint64_t turn_id, bool code_only) {
    if (handle.is_closed()) return false;
    async::spawn(run_rewind(std::move(handle), turn_id, code_only), "detached-rewind");
    return true;
}

bool persona_report(RuntimeHandle handle) {
    if (handle.is_closed()) return false;
    async::spawn(run_persona_report(std::move(handle)), "detached-persona-report");
    return true;
}

}  // namespace quorvel::coding::runtime::detached
