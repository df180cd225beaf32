// The bound session's stored conversation, read on the blocking pool.
#include "coding/runtime/stored_snapshot.hpp"

#include "base/async/runtime.hpp"
#include "capabilities/session/load.hpp"

namespace quorvel::coding::runtime {

// Loads the conversation of the bound session on a blocking thread and returns it as a shared,
// immutable snapshot, or null.
async::Task<std::shared_ptr<const kernel::SessionSnapshot>> load_stored_snapshot(const parts::SessionBinding& binding) {
    if (!binding.session_id || !binding.session_store) co_return nullptr;
    // The directory and id are copied into the closure, so the blocking thread never reads the
    // binding itself.
    auto load = [dir = binding.session_store->dir, id = *binding.session_id]() {
        return capabilities::session::load_snapshot(dir, id);
    };
    auto loaded = co_await async::spawn_blocking(load);
    if (!loaded) co_return nullptr;
    co_return std::make_shared<const kernel::SessionSnapshot>(std::move(*loaded));
}

}  // namespace quorvel::coding::runtime
