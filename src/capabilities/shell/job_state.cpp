// Storing a job's status.
#include "capabilities/shell/job_state.hpp"

namespace quorvel::capabilities::shell::background {

void set_job_status(JobState& state, bool killed, std::int32_t code) {
    *state.status.lock() = JobStatus{killed ? JobStatusKind::Killed : JobStatusKind::Exited, code};
    // The guard taken in the statement above is a temporary that is gone by now, so a waiter woken
    // here can take the status lock at once and finds the new status already stored.
    state.changed.ring();
}

std::string status_text(const JobStatus& status) {
    switch (status.kind) {
        case JobStatusKind::Running:
            return "status: running";
        case JobStatusKind::Exited:
            return "status: exited (code " + std::to_string(status.code) + ")";
        case JobStatusKind::Killed:
            return "status: killed";
    }
    // The switch covers all three kinds, so this is reached only when `kind` holds a value outside
    // the enumeration.
    return "status: killed";
}

std::string status_line(const JobStatus& status, bool draining) {
    std::string line = status_text(status);
    if (draining)
        line += "; what it started is still running and writing here — keep polling, or stop it with bash_kill";
    return line;
}

}  // namespace quorvel::capabilities::shell::background
