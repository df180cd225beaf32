// What a background job has between its start and its collection, shared by its registry record,
// its runner, its output pump and anyone waiting on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/async/doorbell.hpp"
#include "base/async/timer.hpp"
#include "base/guarded.hpp"
#include "capabilities/shell/job_output.hpp"

namespace quorvel::capabilities::shell::background {

enum class JobStatusKind : std::uint8_t { Running = 0, Exited = 1, Killed = 2 };

struct JobStatus {
    JobStatusKind kind = JobStatusKind::Running;
    std::int32_t code = 0;  // the exit code; for a killed job the one observed after the kill
    bool operator==(const JobStatus&) const = default;
};

// The flags have one writer each and no lock: `credential_failure` is the pump's, the others the
// runner's. When both locks are taken, the output lock comes first.
struct JobState {
    const async::Clock::time_point started_at = async::Clock::now();
    // Rung after every output append and every status change. Waiters read its epoch before they
    // look at the state, so no change between the look and the wait is missed.
    const async::Doorbell changed = async::Doorbell::make();
    Guarded<OutputBuffer> output{"background job output lock poisoned"};
    Guarded<JobStatus> status{"background job status lock poisoned"};
    std::atomic<bool> done = false;                // output drained or abandoned, final status stored
    std::atomic<bool> credential_failure = false;  // git refused to prompt for credentials on stderr
    std::atomic<bool> nonzero_exit = false;        // the wait succeeded with a code other than 0
    std::atomic<bool> draining = false;            // the shell exited, processes it started hold the pipes

    JobStatus read_status() { return *status.lock(); }
};

// How a job ended, for those who awaited it.
struct JobFinish {
    std::string job_id;
    bool exited = false;
    std::int32_t exit_code = 0;
    bool killed = false;
    bool operator==(const JobFinish&) const = default;
};

// "status: running", "status: exited (code N)" or "status: killed".
std::string status_text(const JobStatus& status);
// The status text; while `draining`, followed by the note that what the command started still writes.
std::string status_line(const JobStatus& status, bool draining);

// Stores `Killed` with the code when `killed`, else `Exited` with it, then rings `changed`.
void set_job_status(JobState& state, bool killed, std::int32_t code);

}  // namespace quorvel::capabilities::shell::background
