// The handle's requests for snapshots, undo and the context report: one command each over the
// command channel.
#include <utility>

#include "coding/runtime/runtime_handle.hpp"
#include "coding/runtime/runtime_request.hpp"
#include "coding/runtime/undo_plan.hpp"

namespace quorvel::coding::runtime {

// Each request wraps its arguments in a command together with a reply slot, sends it through
// ask_runtime and returns the answer as it comes. The snapshot and context requests stamp the
// command with the generation read from the status word, while commit_undo takes generation and
// revision from its caller. undo() chains them: snapshot, a plan computed on it, then the commit.
async::Task<RuntimeAnswer<SnapshotAnswer>> RuntimeHandle::request_snapshot() const {
    const std::uint64_t generation = status().generation;
    auto make = [generation](Reply<SnapshotAnswer> reply) {
        return command::RequestSnapshot{generation, std::move(reply)};
    };
    co_return co_await ask_runtime<SnapshotAnswer>(commands, make);
}

async::Task<RuntimeAnswer<Shared<UndoCommitAnswer>>> RuntimeHandle::commit_undo(
    UndoPlan plan, std::optional<std::uint64_t> turn_id, std::shared_ptr<const kernel::SessionSnapshot> expected,
    std::uint64_t generation, std::uint64_t revision) const {
    auto request = std::make_shared<const UndoCommitRequest>(UndoCommitRequest{std::move(plan), std::move(expected), turn_id});
    auto make = [&](Reply<Shared<UndoCommitAnswer>> reply) {
        // The request is moved out of the captured pointer, so this lambda can build a command
        // just once.
        return command::CommitUndo{generation, revision, std::move(request), std::move(reply)};
    };
    co_return co_await ask_runtime<Shared<UndoCommitAnswer>>(commands, make);
}

async::Task<RuntimeAnswer<Shared<ContextReportAnswer>>> RuntimeHandle::context_report() const {
    const std::uint64_t generation = status().generation;
    auto make = [generation](Reply<Shared<ContextReportAnswer>> reply) {
        return command::ContextReport{generation, /*harness_view=*/0, std::move(reply)};
    };
    co_return co_await ask_runtime<Shared<ContextReportAnswer>>(commands, make);
}

async::Task<RuntimeAnswer<Shared<UndoCommitAnswer>>> RuntimeHandle::undo(std::optional<std::uint64_t> prompt_number) const {
    const std::uint64_t generation = status().generation;
    auto snapshot = co_await request_snapshot();
    if (!snapshot) co_return std::move(snapshot).error();
    const std::shared_ptr<const kernel::SessionSnapshot> session = snapshot->session;
    if (!session) co_return RuntimeError::unavailable();
    auto plan = plan_undo(*session, prompt_number);
    if (!plan) co_return std::move(plan).error();
    // The commit carries the very session the plan was computed on, its revision, and the
    // generation read before the snapshot was asked for. Taking fresher values here would hide a
    // change made in between.
    co_return co_await commit_undo(std::move(*plan), std::nullopt, session, generation, snapshot->revision);
}

}  // namespace quorvel::coding::runtime
