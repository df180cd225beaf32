// Delegated members' sessions: leased, repaired or created when their agents are created, and
// released when they leave.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "coding/session_store/store_persistence.hpp"
#include "plexus/context.hpp"

namespace quorvel::coding::session_store {

// A member that cannot be kept gets a start refusal and a notice; others get their lease recorded.
void on_member_created(const plexus::Context& ctx, StorePersistence& store, std::uint64_t agent_id);
void on_member_removed(StorePersistence& store, std::string_view name, std::uint64_t agent_id);
// Appends one committed event of a persisted agent to its log; a failed write cancels its turn.
void on_event_committed(const plexus::Context& ctx, StorePersistence& store, std::string_view agent_name,
                        const EventRecord& record);

}  // namespace quorvel::coding::session_store
