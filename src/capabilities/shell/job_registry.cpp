// The job registry, job ids, starting a job and waiting for its end.
#include "capabilities/shell/job_registry.hpp"

#include <atomic>
#include <utility>

#include "base/async/runtime.hpp"

namespace quorvel::capabilities::shell {

namespace job_registry_detail {

Guarded<bash_jobs::JobRegistry>& registry() {
    // Never destroyed: runners may still touch their records while the process exits.
    static auto* const shared = new Guarded<bash_jobs::JobRegistry>("background job registry poisoned");
    return *shared;
}

std::atomic<std::uint64_t> last_job_number{0};

async::Task<background::JobFinish> await_done(std::string job_id, std::shared_ptr<background::JobState> state) {
    for (;;) {
        const std::uint64_t seen = state->changed.epoch();
        if (state->done.load()) {
            const background::JobStatus status = state->read_status();
            co_return background::JobFinish{std::move(job_id), status.kind == background::JobStatusKind::Exited,
                                            status.code, status.kind == background::JobStatusKind::Killed};
        }
        auto rung = co_await state->changed.wait(seen);
        if (!rung) throw async::Cancelled();
    }
}

}  // namespace job_registry_detail

namespace bash_jobs {

void ensure_registry() { (void)job_registry_detail::registry(); }

Guarded<JobRegistry>::Lock lock_registry() { return job_registry_detail::registry().lock(); }

JobRecord* find_job(JobRegistry& registry, std::string_view job_id, std::string_view session) {
    auto found = registry.find(std::string(job_id));
    if (found == registry.end() || found->second.session != session) return nullptr;
    return &found->second;
}

std::string next_job_id() { return "bg-" + std::to_string(job_registry_detail::last_job_number.fetch_add(1) + 1); }

std::string adopt_job(std::shared_ptr<ShellProcess> process, std::shared_ptr<const ShellBackend> backend,
                      JobLaunch launch) {
    std::string job_id = next_job_id();
    auto state = std::make_shared<background::JobState>();
    auto [kill_sender, kill_receiver] = async::make_unbounded_channel<background::KillRequest>();
    async::spawn(background::background_job_run(job_id, state, std::move(process), std::move(kill_receiver), backend),
                 "background-job");
    ensure_registry();
    JobRecord record{std::move(launch.command), std::move(state), std::move(kill_sender), std::move(backend), 0,
                     launch.wrapped, std::move(launch.session)};
    lock_registry()->insert_or_assign(job_id, std::move(record));
    return job_id;
}

async::Task<JobStart> start_job(std::shared_ptr<const ShellBackend> backend, JobLaunch launch, SpawnOptions options) {
    SpawnOutcome spawned = co_await backend->spawn(launch.command, std::move(options));
    if (auto* failed = std::get_if<ShellSpawnError>(&spawned)) co_return std::move(*failed);
    auto process = std::get<std::shared_ptr<ShellProcess>>(std::move(spawned));
    co_return adopt_job(std::move(process), std::move(backend), std::move(launch));
}

}  // namespace bash_jobs

namespace background {

std::optional<async::Task<JobFinish>> wait_for_job_finish(std::string_view job_id, std::string_view session) {
    bash_jobs::ensure_registry();
    std::shared_ptr<JobState> state;
    {
        auto registry = bash_jobs::lock_registry();
        const bash_jobs::JobRecord* record = bash_jobs::find_job(*registry, job_id, session);
        if (!record) return std::nullopt;
        state = record->state;
    }
    return job_registry_detail::await_done(std::string(job_id), std::move(state));
}

}  // namespace background

}  // namespace quorvel::capabilities::shell
