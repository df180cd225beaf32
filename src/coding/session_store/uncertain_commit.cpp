// Uncertain snapshot commits.
#include "coding/session_store/uncertain_commit.hpp"

#include "capabilities/session/store_error.hpp"

namespace quorvel::coding::session_store {

// Picks out one kind of store error by its type, not its text; for any other error the slot keeps
// what it held.
bool note_uncertain_commit(NoticeSlot& slot, const Error& error) {
    const auto* store_error = capabilities::session::store_error(error);
    if (!store_error || !store_error->as<capabilities::session::store_err::UncertainCommit>()) return false;
    slot.post(error.to_string());
    return true;
}

}  // namespace quorvel::coding::session_store
