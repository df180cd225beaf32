// Renewing the runtime's live-state record.
#include "coding/runtime/live_state.hpp"

#include "coding/runtime/runtime_state.hpp"

namespace quorvel::coding::runtime {

void reset_live_state(RuntimeState& state, std::uint64_t generation) { state.job_watch.reset(generation); }

}  // namespace quorvel::coding::runtime
