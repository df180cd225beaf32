// A running shell command as its callers see it: its output chunks, its exit, killing its whole
// process tree, and gathering everything it prints until it exits.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>

#include "base/async/cancel.hpp"
#include "base/async/task.hpp"
#include "base/async/timer.hpp"
#include "base/result.hpp"
#include "platform/process_tree.hpp"

namespace quorvel::capabilities::shell {

using platform::ProcessExit;

enum class OutputStream { Stdout, Stderr };

// One read of one pipe: 1 to 65,536 bytes, exactly as read.
struct OutputChunk {
    OutputStream stream = OutputStream::Stdout;
    std::string bytes;
};

// Shared between tasks and threads through a shared_ptr. Releasing the last handle before a
// successful `wait` kills the whole tree; after it, processes the command left in the background
// live on.
class ShellProcess {
public:
    virtual ~ShellProcess() = default;

    // The next chunk, or none once both pipes have closed and every chunk was taken. Gives up
    // with cancelled_error() when `stop` fires or the task is cancelled, and with
    // timed_out_error() at `deadline`; a call that gives up never takes a chunk.
    async::Task<Result<std::optional<OutputChunk>>> next_output(async::CancelToken stop = {},
                                                                std::optional<async::Clock::time_point> deadline = {}) {
        return do_next_output(std::move(stop), deadline);
    }
    // Waits for the command's own exit, once; later calls answer the same exit at once. Gives up
    // with cancelled_error() when `stop` fires or the task is cancelled.
    async::Task<Result<ProcessExit>> wait(async::CancelToken stop = {}) { return do_wait(std::move(stop)); }
    // Ends every process of the tree, also after the exit; a command ended this way reports exit
    // code 1. Returns once they are gone.
    async::Task<void> kill() { return do_kill(); }

private:
    virtual async::Task<Result<std::optional<OutputChunk>>> do_next_output(
        async::CancelToken stop, std::optional<async::Clock::time_point> deadline) = 0;
    virtual async::Task<Result<ProcessExit>> do_wait(async::CancelToken stop) = 0;
    virtual async::Task<void> do_kill() = 0;
};

// Each stream keeps its newest bytes up to this many; a longer stream reports the drop.
inline constexpr std::size_t kCollectedStreamCap = std::size_t{8} << 20;
// After the exit, output is gathered until this much silence, and never for longer than the limit
// (processes that inherited the pipes may hold them open).
inline constexpr std::chrono::milliseconds kDrainSilence{250};
inline constexpr std::chrono::seconds kDrainLimit{2};

struct CollectedOutput {
    std::string out;  // standard output, chunks in arrival order, undecoded
    std::string err;  // standard error, likewise
    bool out_dropped = false;  // the beginning of `out` was dropped to keep within the cap
    bool err_dropped = false;
    ProcessExit exit;
};

// Gathers both streams until the command exits (then drains the pipes as above) or `limit`
// passes. None means the limit passed first: nothing collected is returned, and the command is
// left running for the caller to deal with. An error is the one `wait` reported.
async::Task<Result<std::optional<CollectedOutput>>> collect_output_limited(
    ShellProcess& process, std::optional<async::Clock::duration> limit, std::size_t stream_cap = kCollectedStreamCap);

// collect_output_limited without a limit.
async::Task<Result<CollectedOutput>> collect_output(ShellProcess& process, std::size_t stream_cap = kCollectedStreamCap);

// The newest `cap` bytes of a stream, kept as chunks so a long stream costs no copying.
class CappedBuffer {
public:
    explicit CappedBuffer(std::size_t cap) : cap_(cap) {}
    void append(std::string bytes);
    bool dropped() const { return dropped_; }
    // The kept bytes; a cut never starts inside a UTF-8 sequence.
    std::string take();

private:
    std::size_t cap_;
    std::size_t size_ = 0;  // bytes held in `chunks_`
    bool dropped_ = false;
    std::deque<std::string> chunks_;
};

}  // namespace quorvel::capabilities::shell
