// Publishing the warnings the session's rows and hooks leave in the runtime's slots.
#pragma once

namespace quorvel::coding::runtime {

struct RuntimeState;

// Each pending warning becomes a notice for the front ends; the slots are left empty.
void publish_session_warnings(RuntimeState& state);

}  // namespace quorvel::coding::runtime
