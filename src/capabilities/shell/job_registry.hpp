// The process-wide registry of background jobs: one record per job from its start until a poll
// collects it, each owned by the session that started it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/async/channel.hpp"
#include "base/async/task.hpp"
#include "base/guarded.hpp"
#include "capabilities/shell/job_runner.hpp"
#include "capabilities/shell/job_state.hpp"
#include "capabilities/shell/shell_backend.hpp"

namespace quorvel::capabilities::shell {

namespace bash_jobs {

struct JobRecord {
    std::string command;  // as the start was given it
    std::shared_ptr<background::JobState> state;
    async::Sender<background::KillRequest> kill;  // closed once the runner has completed
    std::shared_ptr<const ShellBackend> backend;  // its `decode_output` turns the captured bytes into text
    std::uint64_t cursor = 0;                     // output bytes the polls have already returned
    bool wrapped = false;                         // the command's status may mask a tool it ran
    // The session that started the job; every look-up names its session and sees only its jobs.
    std::string session;
};

using JobRegistry = std::unordered_map<std::string, JobRecord>;

// Creates the empty registry once per process; later calls do nothing.
void ensure_registry();
// Exclusive access to the registry; never held across an await. A poisoned lock ends the process.
Guarded<JobRegistry>::Lock lock_registry();
// The record of `job_id` (exact match) when `session` owns it; null otherwise.
JobRecord* find_job(JobRegistry& registry, std::string_view job_id, std::string_view session);

// Registered jobs, running or ended but not yet collected, counted across every session.
inline constexpr std::size_t kJobLimit = 64;

// One of the `kJobLimit` places, held from the limit check until the job's record takes it, so
// that starts racing each other never register more than the limit. Given back when dropped
// unadopted (a spawn that failed, a start abandoned while spawning).
class JobPlace {
public:
    JobPlace(JobPlace&& other) noexcept : held_(std::exchange(other.held_, false)) {}
    JobPlace& operator=(JobPlace&&) = delete;
    JobPlace(const JobPlace&) = delete;
    ~JobPlace();

private:
    friend struct JobPlaceAccess;
    JobPlace() = default;
    bool held_ = true;
};

// None when the registered jobs and the places held already reach the limit.
std::optional<JobPlace> reserve_job_place();

// The ids of `session`'s jobs that have ended but that no poll has collected, in start order.
std::vector<std::string> uncollected_jobs(std::string_view session);

// "bg-" and the next number of the process-wide counter (1, 2, 3 ...); ids are never reused.
std::string next_job_id();

struct JobLaunch {
    std::string command;
    std::string session;
    bool wrapped = false;
};

// Makes `process`, just spawned, a registered job: takes the next id, starts the job's runner and
// adds the record, in the place given when there is one. Only on a thread of the async runtime.
std::string adopt_job(std::shared_ptr<ShellProcess> process, std::shared_ptr<const ShellBackend> backend,
                      JobLaunch launch, std::optional<JobPlace> place = std::nullopt);

// Spawns the command through `backend` and adopts the process; a spawn that fails takes no id.
using JobStart = std::variant<std::string, ShellSpawnError>;
async::Task<JobStart> start_job(std::shared_ptr<const ShellBackend> backend, JobLaunch launch, SpawnOptions options,
                                std::optional<JobPlace> place = std::nullopt);

}  // namespace bash_jobs

namespace background {

// None when `session` has no job `job_id`; else a task that ends once the job is done. Waiting
// leaves the record registered, for a poll to collect.
std::optional<async::Task<JobFinish>> wait_for_job_finish(std::string_view job_id, std::string_view session);

}  // namespace background

}  // namespace quorvel::capabilities::shell
