// The front end's rewind to a turn over the runtime handle: six requests, each answer checked
// before the next, and the working tree compensated when the conversation cannot follow.
#include <algorithm>
#include <memory>

#include <boost/asio/this_coro.hpp>

#include "base/crash_point.hpp"
#include "coding/runtime/rewind_records.hpp"
#include "coding/runtime/runtime_handle.hpp"
#include "coding/runtime/runtime_request.hpp"
#include "coding/runtime/undo_records.hpp"

namespace quorvel::coding::runtime {

namespace handle_rewind_detail {

// Takes a session back to before a chosen turn, restoring files and, unless code_only is set, the
// conversation too. rewind_to_turn first gathers a listing, a snapshot and an undo plan that must
// agree, then opens a transaction on the working tree. Its receipt is the key to the end:
// finish_rewind consumes it with either a commit or a compensation. The tree goes first and the
// conversation second, so a refused conversation commit can still be answered by putting the tree
// back.
constexpr std::string_view kReceiptMissing = "active rewind transaction has a receipt";
constexpr std::string_view kPlanMissing = "conversation rewind must have an undo plan";

}  // namespace handle_rewind_detail

async::Task<RuntimeAnswer<Shared<RewindListing>>> RuntimeHandle::rewind_points() const {
    const std::uint64_t generation = status().generation;
    auto make = [generation](auto reply) { return command::RewindPoints{generation, std::move(reply)}; };
    auto answer = co_await ask_runtime<Shared<RewindListing>>(commands, std::move(make));
    co_return answer;
}

async::Task<RuntimeAnswer<Shared<UndoPlan>>> RuntimeHandle::prepare_rewind(std::uint64_t generation,
                                                                           std::uint64_t revision,
                                                                           std::uint64_t turn_id) const {
    auto make = [=](auto reply) { return command::PrepareRewind{generation, revision, turn_id, std::move(reply)}; };
    auto answer = co_await ask_runtime<Shared<UndoPlan>>(commands, std::move(make));
    co_return answer;
}

async::Task<RuntimeAnswer<void>> RuntimeHandle::finish_rewind(RewindReceipt receipt, std::uint64_t generation,
                                                              std::uint8_t outcome) const {
    auto shared = std::make_shared<const RewindReceipt>(std::move(receipt));
    // The command gets a copy of the shared pointer, so the receipt itself is not copied.
    auto make = [&](auto reply) { return command::FinishRewind{generation, outcome, shared, std::move(reply)}; };
    auto answer = co_await ask_runtime<void>(commands, std::move(make));
    co_return answer;
}

async::Task<RuntimeAnswer<RewindOutcome>> RuntimeHandle::rewind_to_turn(std::uint64_t turn_id, bool code_only) const {
    namespace d = handle_rewind_detail;
    auto listed = co_await rewind_points();
    if (!listed) co_return std::move(listed).error();
    // A reference into the listing held by the answer above, which stays alive in the coroutine
    // frame across the later awaits.
    const RewindListing& listing = **listed;
    const auto found = std::find_if(listing.points.begin(), listing.points.end(),
                                    [&](const RewindPoint& p) { return p.turn_id == turn_id; });
    if (found == listing.points.end()) co_return RuntimeError::rewind_point_unavailable(turn_id);
    const RewindPoint point = *found;
    // A note on the listing blocks a code-only rewind before anything is opened. With the
    // conversation included, the note is not checked here and the rewind goes on.
    if (code_only && listing.note) co_return RuntimeError::code_rewind_unavailable(code_rewind_note_text(*listing.note));

    auto snapshot = co_await request_snapshot();
    if (!snapshot) co_return std::move(snapshot).error();
    // Listing and snapshot come from two separate requests, so the conversation may have moved
    // between them. A listing at revision 7 with a snapshot at revision 8 answers Busy, and
    // nothing has been changed yet.
    if (snapshot->revision != listing.revision) co_return RuntimeError::busy();

    // Stays null for a code-only rewind; the target snapshot below is then null as well.
    Shared<UndoPlan> plan;
    if (!code_only) {
        auto prepared = co_await prepare_rewind(listing.generation, listing.revision, point.turn_id);
        if (!prepared) co_return std::move(prepared).error();
        plan = std::move(*prepared);
    }

    auto sender = std::make_shared<RuntimeCommandSender>(commands);
    auto shared_point = std::make_shared<const RewindPoint>(point);
    std::shared_ptr<const kernel::SessionSnapshot> target;
    if (plan) target = std::make_shared<const kernel::SessionSnapshot>(plan->target);
    // The lambda captures locals by reference, which holds because this coroutine's frame outlives
    // the awaited request.
    auto make = [&](auto reply) {
        return command::RewindCheckpoint{static_cast<std::uint8_t>(code_only ? 1 : 0),
                                         listing.generation,
                                         listing.revision,
                                         sender,
                                         target,
                                         shared_point,
                                         std::move(reply)};
    };
    // From here on a transaction is open, so each way out has to settle its receipt or leave that
    // to the transaction's release.
    auto opened = co_await ask_runtime<std::shared_ptr<RewindTransaction>>(commands, std::move(make));
    if (!opened) co_return std::move(opened).error();
    std::shared_ptr<RewindTransaction> transaction = std::move(*opened);

    if (code_only) {
        std::optional<RewindReceipt> receipt = transaction->take_receipt();
        if (!receipt) co_return RuntimeError::reconfigure_failed(std::string(d::kReceiptMissing));
        // The file list and the outcome are built before the receipt is moved into finish_rewind,
        // since the receipt cannot be read after that.
        const auto files = restored_files(*receipt);
        RewindOutcome outcome{point, {files.begin(), files.end()}, std::nullopt, snapshot->session,
                              listing.generation, true};
        // A code-only rewind commits no conversation change, so the listing's generation is still
        // the one to finish under.
        auto finished = co_await finish_rewind(std::move(*receipt), listing.generation,
                                               static_cast<std::uint8_t>(FinishOutcome::Commit));
        if (!finished) co_return std::move(finished).error();
        co_return outcome;
    }

    if (!plan) co_return RuntimeError::reconfigure_failed(std::string(d::kPlanMissing));
    // The plan is copied, and the commit is tied to the snapshot's session and the listing's
    // revision, which were found equal to each other's revision above.
    auto committed = co_await commit_undo(*plan, std::nullopt, snapshot->session, listing.generation, listing.revision);
    if (committed) {
        crash_point::reach("rewind.conversation_committed");
        std::optional<RewindReceipt> receipt = transaction->take_receipt();
        if (!receipt) co_return RuntimeError::reconfigure_failed(std::string(d::kReceiptMissing));
        const UndoCommitAnswer& answer = **committed;
        const auto files = restored_files(*receipt);
        RewindOutcome outcome{point, {files.begin(), files.end()}, answer.prompt, answer.session, answer.generation,
                              false};
        // Finishes under the generation the commit answered with, not the listing's, because the
        // commit may have moved it. An error from this step comes after the conversation was
        // committed, so it does not mean the conversation is unchanged.
        auto finished = co_await finish_rewind(std::move(*receipt), answer.generation,
                                               static_cast<std::uint8_t>(FinishOutcome::Commit));
        if (!finished) co_return std::move(finished).error();
        co_return outcome;
    }
    // Kept aside because it stays the answer even when the compensation succeeds: the caller
    // learns why the rewind did not happen.
    RuntimeError commit_error = std::move(committed).error();
    // Dropped while waiting for the commit: the commit may still land, so compensating could leave
    // the old tree under the new conversation. The transaction's release hands the receipt over as
    // a recovery, which keeps the rewind exactly when the commit did.
    const auto cancel_state = co_await boost::asio::this_coro::cancellation_state;
    if (cancel_state.cancelled() != boost::asio::cancellation_type::none) co_return commit_error;
    std::optional<RewindReceipt> receipt = transaction->take_receipt();
    if (!receipt) co_return RuntimeError::reconfigure_failed(std::string(d::kReceiptMissing));
    // The conversation commit was refused, so the listing's generation is used again, this time to
    // put the working tree back.
    auto compensated = co_await finish_rewind(std::move(*receipt), listing.generation,
                                              static_cast<std::uint8_t>(FinishOutcome::Compensation));
    if (compensated) co_return commit_error;
    // Both steps failed, so the message joins both reasons. With a Busy commit it begins "coding
    // runtime is busy; rewind compensation failed: ", and display() puts its reconfiguration
    // prefix in front.
    co_return RuntimeError::reconfigure_failed(commit_error.display() + "; rewind compensation failed: " +
                                               compensated.error().display());
}

}  // namespace quorvel::coding::runtime
