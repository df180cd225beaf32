// The detached datalog flush task.
#include "coding/host_rows/datalog_flush.hpp"

#include <utility>

#include "base/async/clock_recv.hpp"
#include "base/async/runtime.hpp"

namespace quorvel::coding::host_rows {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Gives the writer the sending half of a one-shot channel and waits on the other half against the
// clock, while `start_datalog_flush` runs this as a spawned task.
async::Task<void> flush_datalog(std::shared_ptr<DatalogFlushTarget> writer, const Clock& clock) {
    if (!writer) co_return;
    auto [ack, acknowledged] = async::make_oneshot<DatalogFlushed>();
    if (!writer->request_flush(std::move(ack))) co_return;
    // Gives up this task's share of the writer before the wait, so a slow acknowledgement does not
    // prolong the writer's life.
    writer.reset();
    auto waited = async::recv_by(clock, acknowledged, clock.mono_now() + kDatalogFlushWait);
    (void)co_await std::move(waited);
}
#pragma GCC diagnostic pop

// The task holds `clock` by reference, so the clock must outlive it.
void start_datalog_flush(std::shared_ptr<DatalogFlushTarget> writer, const Clock& clock) {
    async::spawn(flush_datalog(std::move(writer), clock), "datalog-flush");
}

}  // namespace quorvel::coding::host_rows
