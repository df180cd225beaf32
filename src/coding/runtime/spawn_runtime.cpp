// Spawning a coding runtime's main task.
#include "coding/runtime/spawn_runtime.hpp"

#include <cstdio>
#include <cstdlib>

#include "base/async/runtime.hpp"
#include "coding/runtime/runtime_spine.hpp"

namespace quorvel::coding::runtime {

namespace spawn_runtime_detail {
// Starts the main task in the background and gives the caller a one-shot receiver to learn of its
// end. The wrapper owns both task and sender, and sends true after the task has returned.
async::Task<void> run_and_signal(async::Task<void> task, async::OneshotSender<bool> done) {
    co_await std::move(task);
    done.send(true);
}
}  // namespace spawn_runtime_detail

RuntimeJoin spawn_coding_runtime(RuntimeRecord record, RuntimePhase start_phase,
                                 std::optional<ProviderUnavailableReason> reason, RuntimeSpine& spine) {
    if (!async::on_runtime_thread()) {
        std::fputs("spawn_coding_runtime called outside an asynchronous runtime\n", stderr);
        std::abort();
    }
    // The phase and provider byte are set before the record is moved into the task, so a handle
    // reads the start state even if the task has not run yet.
    record.ends.status_word->publish(0, start_phase);
    record.ends.provider_byte->store(provider_state_of(reason), std::memory_order_release);
    auto [done, join] = async::make_oneshot<bool>();
    auto task = spawn_runtime_detail::run_and_signal(spine.main_task(std::move(record)), std::move(done));
    async::spawn(std::move(task), "coding-runtime");
    return std::move(join);
}

}  // namespace quorvel::coding::runtime
