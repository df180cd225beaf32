// Detached requests on tasks of their own.
#include "coding/runtime/detached_requests.hpp"

#include <utility>

#include "base/async/runtime.hpp"

namespace quorvel::coding::runtime::detached {

namespace {

async::Task<void> run_undo(RuntimeHandle handle, std::optional<std::uint64_t> prompt_number) {
    (void)co_await handle.undo(prompt_number);
}

}  // namespace

bool undo(RuntimeHandle handle, std::optional<std::uint64_t> prompt_number) {
    if (handle.is_closed()) return false;
    async::spawn(run_undo(std::move(handle), prompt_number), "detached-undo");
    return true;
}

}  // namespace quorvel::coding::runtime::detached
