// The rewind driver against a runtime the test plays: every request is answered as the case needs,
// so a turn ending between two steps, a refused compensation and a driver dropped while it waits
// for the commit can be staged exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/async/cancel.hpp"
#include "base/async/runtime.hpp"
#include "base/async/timeout.hpp"
#include "coding/runtime/detached_requests.hpp"
#include "coding/runtime/rewind_records.hpp"
#include "coding/runtime/runtime_channels.hpp"
#include "coding/runtime/undo_records.hpp"

namespace quorvel::coding::runtime {
namespace {

// Builds a user-role message; the snapshot's history and the undo plan's target are both made of
// these.
kernel::Message driver_prompt(std::string text) {
    kernel::Message message;
    message.role = kernel::Role::User;
    message.text = std::move(text);
    return message;
}

// What the played runtime answers; each step's default is a success.
struct RewindPlayedAnswers {
    // The two revisions agree by default. Set apart, such as 4 and 5, they play a turn that ended
    // between the listing and the snapshot, and the driver answers busy.
    std::uint64_t listing_revision = 4;
    std::uint64_t snapshot_revision = 4;
    std::optional<RuntimeError> commit_error;
    // Takes precedence over `commit_error`: a held commit gets neither a success nor an error.
    bool hold_commit = false;  // keep the commit's reply unanswered
    // Runs on the serving task when the commit arrives, before it is answered or held, so the
    // driver is still waiting at that moment.
    std::function<void()> on_commit;
    // Applies to a finish whose outcome is Compensation; a Recovery finish still succeeds.
    std::optional<RuntimeError> compensation_error;
};

// The runtime's end of a command channel, served on its own task; records each tag and the
// outcome of each finish.
class RewindPlayedRuntime {
public:
    // The channels and the handle must be in place before `serve` is spawned, since the task reads
    // `channels_` as soon as it runs.
    explicit RewindPlayedRuntime(RewindPlayedAnswers answers) : answers_(std::move(answers)) {
        channels_.emplace(new_runtime_channels());
        handle.emplace(channels_->handle);
        runtime.spawn(serve(), "played-runtime");
    }
    // The shutdown has to come before the members go: `channels_`, `mutex_` and the vectors are
    // declared after `runtime` and so destroyed before it, while `serve` uses all of them.
    ~RewindPlayedRuntime() { runtime.shutdown(); }

    // Returns a copy taken under the lock, because the serving task may append while the test
    // reads.
    std::vector<std::uint8_t> tags() const {
        std::lock_guard lock(mutex_);
        return tags_;
    }
    std::vector<std::uint8_t> finishes() const {
        std::lock_guard lock(mutex_);
        return finishes_;
    }
    // Waits until `count` commands were served; false when they never were.
    bool wait_for_commands(std::size_t count) const {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (tags().size() < count) {
            if (std::chrono::steady_clock::now() > give_up) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    async::Runtime runtime{async::RuntimeOptions{2}};
    std::optional<RuntimeHandle> handle;

private:
    async::Task<void> serve() {
        for (;;) {
            // Commands are taken one at a time in channel order; an empty result means no more
            // will come, and it ends the task.
            std::optional<RuntimeCommand> command = co_await channels_->runtime.commands.recv();
            if (!command) co_return;
            // Recorded before the answer: the answer wakes the driver, and the test may read the
            // tags the moment the driver returns.
            {
                // The lock is confined to this block because answering a FinishRewind takes the
                // same non-recursive mutex; holding it across `answer` would deadlock.
                std::lock_guard lock(mutex_);
                tags_.push_back(command->tag());
            }
            answer(*command);
        }
    }

    void answer(RuntimeCommand& command) {
        // Overload resolution picks the answer by request type: an exact non-template overload
        // wins over the `auto&` one, which takes whatever is left.
        std::visit([this](auto& request) { answer_one(request); }, command.request);
    }

    void answer_one(command::RewindPoints& request) {
        auto listing = std::make_shared<RewindListing>();
        // The points chain: "tree-1" stands in both, closing the first and opening the second, and
        // "tree-2" comes back as the receipt's recovery tree.
        listing->points = {RewindPoint{1, 1, "first", "tree-0", "tree-1", {}},
                           RewindPoint{2, 2, "second", "tree-1", "tree-2", {}}};
        listing->generation = 3;
        listing->revision = answers_.listing_revision;
        (void)request.reply.send(Shared<RewindListing>(std::move(listing)));
    }
    void answer_one(command::RequestSnapshot& request) {
        auto conversation = std::make_shared<const std::vector<kernel::Message>>(
            std::vector<kernel::Message>{driver_prompt("first"), driver_prompt("second")});
        auto session = std::make_shared<kernel::SessionSnapshot>();
        // The session carries the same two prompts as the conversation, so both views of the
        // history agree.
        session->messages = *conversation;
        (void)request.reply.send(SnapshotAnswer{conversation, std::move(session), answers_.snapshot_revision});
    }
    void answer_one(command::PrepareRewind& request) {
        auto plan = std::make_shared<UndoPlan>();
        // The plan for going back to turn 2: "first" stays in the target, and "second", prompt 2
        // of 2, is the one taken back.
        plan->target.messages = {driver_prompt("first")};
        plan->prompt = "second";
        plan->prompt_number = 2;
        plan->prompt_count = 2;
        (void)request.reply.send(Shared<UndoPlan>(std::move(plan)));
    }
    void answer_one(command::RewindCheckpoint& request) {
        RewindReceipt receipt;
        receipt.session_id = "played";
        receipt.recovery_tree = "tree-2";
        receipt.restored_files = {"a.txt"};
        (void)request.reply.send(std::make_shared<RewindTransaction>(std::move(receipt), request.sender, request.generation));
    }
    void answer_one(command::CommitUndo& request) {
        if (answers_.on_commit) answers_.on_commit();
        if (answers_.hold_commit) {
            // The reply is moved into a member because the command dies at the end of the loop
            // pass and would take the reply with it. Returning lets `serve` go on to the finish
            // that follows.
            held_commit_.emplace(std::move(request.reply));
            return;
        }
        if (answers_.commit_error) {
            (void)request.reply.send(*answers_.commit_error);
            return;
        }
        auto done = std::make_shared<UndoCommitAnswer>();
        // One above the generation 3 given in the listing.
        done->generation = 4;
        (void)request.reply.send(Shared<UndoCommitAnswer>(std::move(done)));
    }
    void answer_one(command::FinishRewind& request) {
        {
            // Recorded before the reply for the same reason as the tags: the test may read the
            // outcomes once the driver returns.
            std::lock_guard lock(mutex_);
            finishes_.push_back(request.outcome);
        }
        // The request carries the outcome as a raw byte, hence the cast.
        if (request.outcome == static_cast<std::uint8_t>(FinishOutcome::Compensation) && answers_.compensation_error) {
            (void)request.reply.send(*answers_.compensation_error);
            return;
        }
        (void)request.reply.send(RuntimeAnswer<void>());
    }
    // Nothing else is part of a rewind; its reply is dropped unanswered.
    void answer_one(auto&) {}

    // Set before the task is spawned and not changed afterwards, so it is read without the mutex,
    // which guards `tags_` and `finishes_`.
    RewindPlayedAnswers answers_;
    std::optional<RuntimeChannels> channels_;
    std::optional<Reply<Shared<UndoCommitAnswer>>> held_commit_;
    mutable std::mutex mutex_;
    std::vector<std::uint8_t> tags_;
    std::vector<std::uint8_t> finishes_;
};

// Written as plain numbers, so renumbering the command tags makes these tests fail.
constexpr std::uint8_t kDriverListTag = 34;
constexpr std::uint8_t kDriverSnapshotTag = 7;
constexpr std::uint8_t kDriverFinishTag = 43;

TEST(RewindDriver, ATurnEndingBetweenListingAndSnapshotIsBusyBeforeAnythingIsPrepared) {
    RewindPlayedAnswers answers;
    answers.listing_revision = 4;
    answers.snapshot_revision = 5;
    RewindPlayedRuntime played(answers);
    for (const bool code_only : {false, true}) {
        SCOPED_TRACE(code_only ? "code only" : "conversation and code");
        // Both passes share one played runtime, so the tags of the earlier pass are skipped by
        // count.
        const std::size_t before = played.tags().size();
        auto outcome = played.runtime.block_on(played.handle->rewind_to_turn(2, code_only));
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), RuntimeError::busy());
        const std::vector<std::uint8_t> tags = played.tags();
        // Exact equality: a prepare request after the snapshot would add a third tag and fail
        // here.
        EXPECT_EQ(std::vector<std::uint8_t>(tags.begin() + static_cast<std::ptrdiff_t>(before), tags.end()),
                  (std::vector<std::uint8_t>{kDriverListTag, kDriverSnapshotTag}));
    }
    EXPECT_TRUE(played.finishes().empty());
}

// With the compensation accepted the caller gets the commit's own error; with it refused, one
// error holding both texts, the commit's first.
TEST(RewindDriver, ARefusedCommitIsCompensatedAndARefusedCompensationIsNamedAfterIt) {
    const RuntimeError commit = RuntimeError::reconfigure_failed("commit refused");
    struct Case {
        const char* name;
        std::optional<RuntimeError> compensation;
        RuntimeError expected;
    };
    const std::vector<Case> cases{
        {"compensation accepted", std::nullopt, commit},
        {"compensation busy", RuntimeError::busy(),
         RuntimeError::reconfigure_failed(commit.display() + "; rewind compensation failed: coding runtime is busy")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RewindPlayedAnswers answers;
        answers.commit_error = commit;
        answers.compensation_error = c.compensation;
        RewindPlayedRuntime played(answers);
        auto outcome = played.runtime.block_on(played.handle->rewind_to_turn(2, false));
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), c.expected) << outcome.error().display();
        // Exactly one finish in both cases: a refused compensation is neither repeated nor
        // followed by a recovery.
        EXPECT_EQ(played.finishes(), std::vector<std::uint8_t>{static_cast<std::uint8_t>(FinishOutcome::Compensation)});
    }
}

TEST(RewindDriver, ADriverDroppedWhileTheCommitIsPendingSendsOneRecoveryFinish) {
    async::CancelToken drop;
    RewindPlayedAnswers answers;
    answers.hold_commit = true;
    // Cancelling from inside the commit's handling pins the drop to the pending commit without any
    // sleep.
    answers.on_commit = [drop] { drop.cancel(); };
    RewindPlayedRuntime played(answers);
    auto dropped = played.runtime.block_on(async::with_cancel(drop, played.handle->rewind_to_turn(2, false)));
    EXPECT_FALSE(dropped);
    // Anything the driver sent on its way out is in the channel before this listing.
    auto later = played.runtime.block_on(played.handle->rewind_points());
    ASSERT_TRUE(later);
    // Commands are served in order and a finish is recorded while it is served, so once the
    // listing is answered an earlier finish is already in the vector.
    EXPECT_EQ(played.finishes(), std::vector<std::uint8_t>{static_cast<std::uint8_t>(FinishOutcome::Recovery)});
    const std::vector<std::uint8_t> tags = played.tags();
    EXPECT_EQ(std::count(tags.begin(), tags.end(), kDriverFinishTag), 1);
}

TEST(DetachedRequests, EachSendsItsFirstRequestWithoutWaitingForAnAnswerAndNoneOnceClosed) {
    struct Case {
        const char* name;
        std::function<bool(RuntimeHandle)> start;
        std::uint8_t first_tag;
    };
    const std::vector<Case> cases{
        {"undo", [](RuntimeHandle h) { return detached::undo(std::move(h), std::nullopt); }, kDriverSnapshotTag},
        {"rewind", [](RuntimeHandle h) { return detached::rewind(std::move(h), 2, false); }, kDriverListTag},
        {"persona report", [](RuntimeHandle h) { return detached::persona_report(std::move(h)); }, 11},
    };
    async::Runtime runtime{async::RuntimeOptions{2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Nobody serves the channel: a start that waited for an answer would never return.
        std::optional<RuntimeChannels> channels(new_runtime_channels());
        // Published before the start, because the request's generation is expected to be this 6.
        channels->runtime.status_word->publish(6, RuntimePhase::Idle);
        // A copy of the handle, so it outlives the reset of the channels below.
        const RuntimeHandle handle = channels->handle;
        // The start is called from inside a task on the runtime. The lambda is named because its
        // captures live in the closure, which must last until `block_on` returns.
        auto start = [&]() -> async::Task<bool> { co_return c.start(handle); };
        EXPECT_TRUE(runtime.block_on(start()));
        auto first = runtime.block_on(channels->runtime.commands.recv_for(std::chrono::seconds(30)));
        // Two layers to check: the result of the timed wait, then the command inside it.
        ASSERT_TRUE(first && *first);
        RuntimeCommand& command = **first;
        EXPECT_EQ(command.tag(), c.first_tag);
        EXPECT_EQ(command.generation(), std::optional<std::uint64_t>(6)) << "read from the status word";
        // Holds for the persona report alone; the other two cases pass by this check.
        if (const auto* report = std::get_if<command::ContextReport>(&command.request))
            EXPECT_EQ(report->harness_view, 0) << "without the harness view";

        // Destroys the receiving end, after which a start must report false instead of queueing a
        // request.
        channels.reset();
        EXPECT_TRUE(handle.is_closed());
        EXPECT_FALSE(runtime.block_on(start()));
    }
}

}  // namespace
}  // namespace quorvel::coding::runtime
