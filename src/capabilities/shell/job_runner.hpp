// The task that watches one background job until its shell has exited and its output has drained,
// and the output pump that captures the output and watches standard error for git credential
// failures.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/async/cancel.hpp"
#include "base/async/channel.hpp"
#include "base/async/task.hpp"
#include "capabilities/shell/job_state.hpp"
#include "capabilities/shell/shell_backend.hpp"
#include "capabilities/shell/shell_process.hpp"

namespace quorvel::capabilities::shell::background {

inline constexpr std::string_view kJobLogTarget = "quorvel_capabilities::tools::bash::background";
// How long the output may keep coming after the shell's exit before the exit is reported anyway
// (and, after a kill, before the rest is abandoned).
inline constexpr std::chrono::milliseconds kJobDrainGrace{200};
// Standard error is scanned in pieces of this size through a window of the newest bytes.
inline constexpr std::size_t kCredentialScanPiece = 4096;
inline constexpr std::size_t kCredentialScanWindow = 8192;

// One message asks the runner to kill the job's whole process tree.
struct KillRequest {};

// Runs the job to its end; spawned once per job on the async runtime. The pump runs as a task of
// its own beside it.
async::Task<void> background_job_run(std::string job_id, std::shared_ptr<JobState> state,
                                     std::shared_ptr<ShellProcess> process, async::Receiver<KillRequest> kill,
                                     std::shared_ptr<const ShellBackend> backend);

// Captures output until both pipes have closed, or until `stop` fires.
async::Task<void> pump_output(std::shared_ptr<JobState> state, std::shared_ptr<ShellProcess> process,
                              std::shared_ptr<const ShellBackend> backend, async::CancelToken stop = {});

}  // namespace quorvel::capabilities::shell::background
