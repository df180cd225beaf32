// The job registry, job ids, starting a job and waiting for its end.
#include "capabilities/shell/job_registry.hpp"

#include <algorithm>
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

// The last number handed out, so the first job gets "bg-1".
std::atomic<std::uint64_t> last_job_number{0};

// Places reserved but not yet taken by a record; changed only under the registry lock.
std::size_t places_held = 0;

// "bg-9" before "bg-10": the ids share their prefix, so the shorter number is the smaller one.
bool started_earlier(const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

async::Task<background::JobFinish> await_done(std::string job_id, std::shared_ptr<background::JobState> state) {
    for (;;) {
        // The epoch is read before `done`, so a change that lands between the check and the wait
        // is newer than `seen` and is not slept through.
        const std::uint64_t seen = state->changed.epoch();
        if (state->done.load()) {
            const background::JobStatus status = state->read_status();
            co_return background::JobFinish{std::move(job_id), status.kind == background::JobStatusKind::Exited,
                                            status.code, status.kind == background::JobStatusKind::Killed};
        }
        auto rung = co_await state->changed.wait(seen);
        // A wait that ends without a ring is reported as a cancellation, never as a finished job.
        if (!rung) throw async::Cancelled();
    }
}

}  // namespace job_registry_detail

namespace bash_jobs {

struct JobPlaceAccess {
    // Under the registry lock: the place no longer counts as held.
    static void settle(JobPlace& place) {
        // Clearing the flag first makes a second call harmless: `places_held` drops once per
        // place, and the destructor finds nothing left to give back.
        if (!std::exchange(place.held_, false)) return;
        --job_registry_detail::places_held;
    }
    static JobPlace make() { return JobPlace(); }
};

JobPlace::~JobPlace() {
    // Moved-from and settled places leave before taking the lock. This matters because such a
    // place can be destroyed while the registry is already locked.
    if (!held_) return;
    auto registry = lock_registry();
    JobPlaceAccess::settle(*this);
}

std::optional<JobPlace> reserve_job_place() {
    ensure_registry();
    auto registry = lock_registry();
    // The check and the increment share one lock, so two starts cannot both take the last place:
    // with 60 records and 4 places held, the sum is 64 and the next start is refused.
    if (registry->size() + job_registry_detail::places_held >= kJobLimit) return std::nullopt;
    ++job_registry_detail::places_held;
    // The temporary moved into the optional is destroyed with the lock still held, which works
    // only because the move cleared its `held_`.
    return JobPlaceAccess::make();
}

std::vector<std::string> uncollected_jobs(std::string_view session) {
    std::vector<std::string> ids;
    ensure_registry();
    {
        auto registry = lock_registry();
        for (const auto& [id, record] : *registry)
            if (record.session == session && record.state->done.load()) ids.push_back(id);
    }
    // The map has no useful order, so start order is rebuilt from the ids, after the lock is
    // released.
    std::sort(ids.begin(), ids.end(), job_registry_detail::started_earlier);
    return ids;
}

void ensure_registry() { (void)job_registry_detail::registry(); }

Guarded<JobRegistry>::Lock lock_registry() { return job_registry_detail::registry().lock(); }

// An unknown id and another session's job give the same null. The pointer refers into the map, so
// use it only while the caller holds the lock and the record stays registered.
JobRecord* find_job(JobRegistry& registry, std::string_view job_id, std::string_view session) {
    auto found = registry.find(std::string(job_id));
    if (found == registry.end() || found->second.session != session) return nullptr;
    return &found->second;
}

std::string next_job_id() { return "bg-" + std::to_string(job_registry_detail::last_job_number.fetch_add(1) + 1); }

// The runner and the record share one `state`, and the channel joins them: the record keeps the
// sending end for kill requests, the runner the receiving end. Without a place the job is
// registered all the same, as the limit is checked only in `reserve_job_place`.
std::string adopt_job(std::shared_ptr<ShellProcess> process, std::shared_ptr<const ShellBackend> backend,
                      JobLaunch launch, std::optional<JobPlace> place) {
    std::string job_id = next_job_id();
    auto state = std::make_shared<background::JobState>();
    auto [kill_sender, kill_receiver] = async::make_unbounded_channel<background::KillRequest>();
    // `state` and `backend` are copied here because the record takes the originals below.
    async::spawn(background::background_job_run(job_id, state, std::move(process), std::move(kill_receiver), backend),
                 "background-job");
    ensure_registry();
    JobRecord record{std::move(launch.command), std::move(state), std::move(kill_sender), std::move(backend), 0,
                     launch.wrapped, std::move(launch.session)};
    // Adding the record and settling the place under one lock keeps the sum tested in
    // `reserve_job_place` exact: no other start sees this job counted twice or not at all.
    auto registry = lock_registry();
    registry->insert_or_assign(job_id, std::move(record));
    if (place) JobPlaceAccess::settle(*place);
    return job_id;
}

async::Task<JobStart> start_job(std::shared_ptr<const ShellBackend> backend, JobLaunch launch, SpawnOptions options,
                                std::optional<JobPlace> place) {
    SpawnOutcome spawned = co_await backend->spawn(launch.command, std::move(options));
    // Returning before `adopt_job` leaves the place unsettled, so its destructor gives it back.
    if (auto* failed = std::get_if<ShellSpawnError>(&spawned)) co_return std::move(*failed);
    auto process = std::get<std::shared_ptr<ShellProcess>>(std::move(spawned));
    co_return adopt_job(std::move(process), std::move(backend), std::move(launch), std::move(place));
}

}  // namespace bash_jobs

namespace background {

// The look-up happens at the call, not when the task is awaited, so an unknown job is reported at
// once. The task holds its own reference to the state and can finish even if the record is removed
// meanwhile.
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
