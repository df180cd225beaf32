// The `tool-exec-parallel` row: the calls of a step that declare themselves safe to overlap run together.
#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/rw_lock.hpp"
#include "base/async/semaphore.hpp"
#include "harness/plugins/agent_loop_events.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/seams.hpp"
#include "harness/tool_exec.hpp"
#include "harness/toolbox.hpp"
#include "plexus/config_record.hpp"
#include "plexus/core.hpp"
#include "plexus/row_records.hpp"
#include "plexus/scope.hpp"

// g++ 12 reports Asio's own coroutine frame allocator as mismatched; the pairing is Asio's and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvel::harness::parallel_batch {

namespace {

// Runs the tool calls of one batch concurrently and returns their results in call order. The
// handler starts one coroutine per call; each takes a semaphore permit, which bounds how many are
// in flight, then a read-write lock, shared for calls that may overlap and exclusive for the rest.
// They all work on one shared block that also holds the result slots, and the handler waits for
// the whole group before turning exceptions into results.
constexpr std::uint64_t kMostInFlight = 256;

// The results must be sized to the batch before a call starts: each coroutine writes only the slot
// at its own index, so the vector needs no lock while its size stays fixed.
struct BatchShared {
    explicit BatchShared(std::size_t permits) : permits(permits) {}
    async::RwLock exclusion;
    async::Semaphore permits;
    std::vector<kernel::ToolResult> results;
};

// One call: a permit, then the lock (shared when it overlaps), then the tool, unless the batch
// was cancelled while it waited.
plexus::Async<void> run_one(std::shared_ptr<BatchShared> shared, std::size_t index, kernel::ToolCall call, bool overlaps,
                            const ToolBatch& batch, plexus::Context ctx) {
    // Every call takes the permit before the lock, so a call holding the lock already has its
    // permit and cannot be stuck behind calls that hold permits while waiting for that lock.
    Result<async::Semaphore::Permit> permit = co_await shared->permits.acquire();
    if (!permit) throw async::Cancelled();
    auto locking = overlaps ? shared->exclusion.lock_shared() : shared->exclusion.lock();
    Result<async::RwLock::Guard> held = co_await std::move(locking);
    if (!held) throw async::Cancelled();
    // Checked after both waits, since cancellation may arrive during them; the call then gets an
    // error result in its slot instead of throwing.
    if (batch.cancel.is_cancelled()) {
        shared->results[index] = exec::error_result(call.id, std::string(exec::kCancelledBeforeStart));
        co_return;
    }
    ToolCallChain payload;
    payload.call = std::move(call);
    payload.working_dir = batch.working_dir;
    payload.turn = batch.turn;
    payload.round = batch.step;
    shared->results[index] = co_await exec::run_tool_call(batch.working_dir, std::move(payload), ctx, batch.cancel);
}

class ParallelBatch final : public plexus::ChainHandler<ToolBatchChain> {
public:
    ParallelBatch(plexus::Context ctx, std::uint64_t max_parallel) : ctx_(std::move(ctx)), max_parallel_(max_parallel) {}

    plexus::Async<std::vector<kernel::ToolResult>> call(ToolBatch batch, plexus::Next<ToolBatchChain> next) override {
        // A limit of 0 or 1 also lands here, so the semaphore below has at least 2 permits. Past
        // this point `next` is not run: this handler executes the batch itself.
        if (batch.calls.size() < 2 || max_parallel_ < 2)
            co_return co_await plexus::event::run_next(std::move(next), std::move(batch));
        std::optional<plexus::Context> now = plexus::context::current();
        const plexus::Context ctx = now ? *now : ctx_;
        // A configured 1000 becomes 256 permits, while 8 stays 8.
        auto shared = std::make_shared<BatchShared>(static_cast<std::size_t>(std::min(max_parallel_, kMostInFlight)));
        shared->results.resize(batch.calls.size());
        std::shared_ptr<plexus::Toolbox> toolbox = service::lookup_tools(ctx.core(), ctx.realm());

        namespace asio = boost::asio;
        auto executor = co_await asio::this_coro::executor;
        using Op = decltype(asio::co_spawn(executor, run_one(shared, 0, {}, false, batch, ctx), asio::deferred));
        std::vector<Op> ops;
        ops.reserve(batch.calls.size());
        for (std::size_t i = 0; i < batch.calls.size(); ++i) {
            const kernel::ToolCall& call = batch.calls[i];
            kernel::ToolHandle tool = toolbox ? seams::toolbox_find(*toolbox, call.name) : nullptr;
            // A tool that cannot be found takes the exclusive lock. The question is asked per call
            // because the answer may depend on the arguments.
            const bool overlaps = tool && tool->is_parallel_safe(call.arguments);
            // Deferred, so nothing runs until the group is awaited. The batch goes in by
            // reference, which holds because it lives in this coroutine's frame and the frame
            // waits for every call.
            ops.push_back(asio::co_spawn(executor, run_one(shared, i, call, overlaps, batch, ctx), asio::deferred));
        }
        auto group = asio::experimental::make_parallel_group(std::move(ops));
        // Waiting for all means one failing call does not cancel the others. Exceptions are
        // indexed by launch position, not finishing order, so entry i belongs to call i.
        auto [order, failures] = co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
        for (std::size_t i = 0; i < failures.size(); ++i) {
            if (!failures[i]) continue;
            try {
                std::rethrow_exception(failures[i]);
            } catch (const async::Cancelled&) {
                // Cancellation ends the whole batch, and the results already gathered are dropped.
                throw;
            } catch (const std::exception& e) {
                // If the second of three calls throws, slots 0 and 2 keep their results and slot 1
                // gets a failure built from the exception's text.
                shared->results[i] = exec::failed_result(batch.calls[i], e.what());
            } catch (...) {
                shared->results[i] = exec::failed_result(batch.calls[i], "unknown exception");
            }
        }
        co_return std::move(shared->results);
    }

private:
    plexus::Context ctx_;
    std::uint64_t max_parallel_;
};

plexus::Async<Result<void>> mount_parallel(plexus::Context ctx, const plexus::RowConfig& config) {
    auto row = plexus::row_config::read_for_mount<plexus::ParallelRow>(ctx, config);
    if (!row) co_return std::move(row).error();
    event::subscribe_tool_batch(ctx, std::make_shared<ParallelBatch>(ctx, row->max_parallel));
    co_return ok();
}

}  // namespace

}  // namespace quorvel::harness::parallel_batch

namespace quorvel::harness::policy {

std::shared_ptr<plexus::Plugin> tool_exec_parallel_row() {
    return make_row({"tool-exec-parallel", "overlap the tool calls that declare themselves safe to overlap", {"tools"},
                     {"stream-recovery-progress"}, {}},
                    [](plexus::Context ctx, const plexus::RowConfig& config) {
                        return parallel_batch::mount_parallel(std::move(ctx), config);
                    });
}

}  // namespace quorvel::harness::policy

#pragma GCC diagnostic pop
