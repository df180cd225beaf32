// Keeping the text of a snapshot commit whose rollback was incomplete, for the runtime to stop on.
#pragma once

#include "base/error.hpp"
#include "coding/session_store/notice_slot.hpp"

namespace quorvel::coding::session_store {

// When `error` is the store's uncertain commit, posts its text to `slot` (replacing what was
// there) and answers true; any other error is left to the caller.
bool note_uncertain_commit(NoticeSlot& slot, const Error& error);

}  // namespace quorvel::coding::session_store
