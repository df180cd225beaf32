// The `session-store` row: the runtime's committed facts, and its delegated members', appended to
// their logs in the session store.
#pragma once

#include <memory>
#include <string_view>

#include "coding/session_store/store_persistence.hpp"
#include "plexus/plugin.hpp"

namespace quorvel::coding::session_store {

inline constexpr std::string_view kSessionStoreRowId = "session-store";

std::shared_ptr<plexus::Plugin> session_store_row(SessionStoreRowConfig config);

}  // namespace quorvel::coding::session_store
