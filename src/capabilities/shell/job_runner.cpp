// The background job runner and its output pump.
#include "capabilities/shell/job_runner.hpp"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/async/runtime.hpp"
#include "base/async/timer.hpp"
#include "base/log.hpp"
#include "capabilities/shell/output_helpers.hpp"
#include "capabilities/shell/output_sanitizer.hpp"

namespace quorvel::capabilities::shell::background {

namespace job_runner_detail {

std::int64_t whole_millis(async::Clock::duration duration) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

std::int32_t exit_code_of(const Result<ProcessExit>& waited) {
    if (!waited) return -1;
    if (waited->code) return *waited->code;
    if (waited->signal) return 128 + *waited->signal;
    return -1;
}

// Git's credential refusal can arrive split over several reads, so each piece is tested together
// with the newest bytes before it.
class CredentialScan {
public:
    explicit CredentialScan(const ShellBackend& backend) : backend_(backend) {}

    // True once a piece of `bytes` completes a credential failure line.
    bool hit(std::string_view bytes) {
        while (!bytes.empty()) {
            const std::size_t piece = std::min(bytes.size(), kCredentialScanPiece);
            window_.append(bytes.substr(0, piece));
            bytes.remove_prefix(piece);
            if (is_git_credential_failure(sanitize_output(backend_.decode_output(window_)))) {
                window_.clear();
                return true;
            }
            if (window_.size() > kCredentialScanWindow) window_.erase(0, window_.size() - kCredentialScanWindow);
        }
        return false;
    }

private:
    const ShellBackend& backend_;
    std::string window_;
};

// Tells the runner that the pump has ended, however it ended.
struct PumpEnd {
    PumpEnd(async::CancelToken done, async::Doorbell wake) : done(std::move(done)), wake(std::move(wake)) {}
    PumpEnd(const PumpEnd&) = delete;
    PumpEnd& operator=(const PumpEnd&) = delete;
    ~PumpEnd() {
        done.cancel();
        wake.ring();
    }
    async::CancelToken done;
    async::Doorbell wake;
};

async::Task<void> run_pump(std::shared_ptr<JobState> state, std::shared_ptr<ShellProcess> process,
                           std::shared_ptr<const ShellBackend> backend, async::CancelToken stop,
                           async::CancelToken done, async::Doorbell wake) {
    const PumpEnd ending(std::move(done), std::move(wake));
    co_await pump_output(std::move(state), std::move(process), std::move(backend), std::move(stop));
}

// A wait given up because the other branch won stores nothing.
async::Task<void> await_exit(ShellProcess& process, std::optional<Result<ProcessExit>>& out) {
    auto exit = co_await process.wait();
    if (!exit && exit.error().kind() == ErrorKind::cancelled) co_return;
    out.emplace(std::move(exit));
}

async::Task<void> await_ring(const async::Doorbell& bell, std::uint64_t seen, Result<void>& out) {
    out = co_await bell.wait(seen);
}

// True when the pump ends within `grace`.
async::Task<bool> pump_ends_within(const async::CancelToken& pump_done, std::chrono::milliseconds grace) {
    auto slept = co_await async::sleep_for(grace, pump_done);
    if (!slept && !pump_done.is_cancelled()) throw async::Cancelled();
    co_return pump_done.is_cancelled();
}

void log_exited(std::string_view job_id, async::Clock::duration runtime, std::int32_t code, bool kill_requested) {
    QV_INFO(kJobLogTarget, "background_job_exited", {"pid", static_cast<std::int64_t>(::getpid())},
            {"job_id", job_id}, {"observed_runtime_ms", whole_millis(runtime)}, {"exit_code", code},
            {"kill_requested", kill_requested});
}

void log_finished(std::string_view job_id, async::Clock::duration elapsed, async::Clock::duration post_exit,
                  bool kill_requested) {
    QV_INFO(kJobLogTarget, "background_job_finished", {"pid", static_cast<std::int64_t>(::getpid())},
            {"job_id", job_id}, {"job_elapsed_ms", whole_millis(elapsed)}, {"post_exit_ms", whole_millis(post_exit)},
            {"kill_requested", kill_requested});
}

}  // namespace job_runner_detail

async::Task<void> pump_output(std::shared_ptr<JobState> state, std::shared_ptr<ShellProcess> process,
                              std::shared_ptr<const ShellBackend> backend, async::CancelToken stop) {
    job_runner_detail::CredentialScan scan(*backend);
    for (;;) {
        auto next = co_await process->next_output(stop);
        if (!next || !*next) co_return;
        OutputChunk& chunk = **next;
        if (chunk.stream == OutputStream::Stderr && !state->credential_failure.load() && scan.hit(chunk.bytes)) {
            state->credential_failure.store(true);
        }
        state->output.lock()->append(chunk.bytes);
        state->changed.ring();
    }
}

async::Task<void> background_job_run(std::string job_id, std::shared_ptr<JobState> state,
                                     std::shared_ptr<ShellProcess> process, async::Receiver<KillRequest> kill,
                                     std::shared_ptr<const ShellBackend> backend) {
    using namespace boost::asio::experimental::awaitable_operators;
    namespace d = job_runner_detail;
    // Rung by kill requests and by the pump's end, so that one wait sees either.
    const async::Doorbell wake = async::Doorbell::make();
    kill.attach_doorbell(wake);
    const async::CancelToken pump_stop;
    const async::CancelToken pump_done;
    async::spawn(d::run_pump(state, process, std::move(backend), pump_stop, pump_done, wake), "background-job-output");

    bool kill_requested = false;
    bool kill_closed = false;
    // Takes one kill request when there is one and carries it out.
    auto take_kill = [&]() -> bool {
        if (kill_closed) return false;
        if (!kill.try_recv(kill_closed)) return false;
        kill_requested = true;
        return true;
    };

    std::optional<Result<ProcessExit>> waited;
    while (!waited) {
        const std::uint64_t seen = wake.epoch();
        if (take_kill()) {
            co_await process->kill();
            continue;
        }
        Result<void> rung = ok();
        co_await (d::await_exit(*process, waited) || d::await_ring(wake, seen, rung));
        if (!waited && !rung) throw async::Cancelled();
    }
    const std::int32_t code = d::exit_code_of(*waited);
    if (*waited && code != 0) state->nonzero_exit.store(true);
    const auto exited_at = async::Clock::now();
    d::log_exited(job_id, exited_at - state->started_at, code, kill_requested);

    bool drained = co_await d::pump_ends_within(pump_done, kJobDrainGrace);
    if (!drained && !kill_requested) {
        // Processes the command left behind keep the pipes open: the exit is reported now, and the
        // job stays draining until they close them or a kill ends it.
        state->draining.store(true);
        set_job_status(*state, /*killed=*/false, code);
        for (;;) {
            const std::uint64_t seen = wake.epoch();
            if (pump_done.is_cancelled()) {
                drained = true;
                break;
            }
            if (take_kill()) {
                co_await process->kill();
                drained = co_await d::pump_ends_within(pump_done, kJobDrainGrace);
                break;
            }
            auto rung = co_await wake.wait(seen);
            if (!rung) throw async::Cancelled();
        }
    }
    if (!drained) {
        pump_stop.cancel();
        auto ended = co_await async::until_cancelled(pump_done);
        if (!ended) throw async::Cancelled();
    }

    set_job_status(*state, kill_requested, code);
    // Closed before the job counts as done, so a kill sent once the job is seen done learns that
    // nothing was running.
    kill.close();
    state->draining.store(false);
    state->done.store(true);
    state->changed.ring();
    const auto now = async::Clock::now();
    d::log_finished(job_id, now - state->started_at, now - exited_at, kill_requested);
}

}  // namespace quorvel::capabilities::shell::background
