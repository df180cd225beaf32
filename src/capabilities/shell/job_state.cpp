// Storing a job's status.
#include "capabilities/shell/job_state.hpp"

namespace quorvel::capabilities::shell::background {

void set_job_status(JobState& state, bool killed, std::int32_t code) {
    *state.status.lock() = JobStatus{killed ? JobStatusKind::Killed : JobStatusKind::Exited, code};
    state.changed.ring();
}

}  // namespace quorvel::capabilities::shell::background
