// The datalog's flush at the end of a turn: a detached task that asks the writer to flush and
// waits briefly for its acknowledgement, so that the turn never waits on the disk.
#pragma once

#include <chrono>
#include <memory>

#include "base/async/oneshot.hpp"
#include "base/async/task.hpp"
#include "base/clock.hpp"

namespace quorvel::coding::host_rows {

inline constexpr std::chrono::milliseconds kDatalogFlushWait{500};

struct DatalogFlushed {};

// The datalog writer's channel as the flush task reaches it.
class DatalogFlushTarget {
public:
    virtual ~DatalogFlushTarget() = default;
    // Sends one flush request carrying `ack`; false when the writer is gone (the request is dropped).
    virtual bool request_flush(async::OneshotSender<DatalogFlushed> ack) = 0;
};

// Ends when the writer acknowledges, drops the acknowledgement, is gone, or 500 ms have passed;
// reports nothing either way.
async::Task<void> flush_datalog(std::shared_ptr<DatalogFlushTarget> writer, const Clock& clock = system_clock());

// Starts the flush on the current asynchronous runtime and forgets it.
void start_datalog_flush(std::shared_ptr<DatalogFlushTarget> writer, const Clock& clock = system_clock());

}  // namespace quorvel::coding::host_rows
