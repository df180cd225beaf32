// Undoing the person's prompts: the plan over a snapshot, and the commit through the runtime's
// handle against a stored session in a scratch folder.
#include "coding/runtime/undo_command.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "coding/runtime/detached_requests.hpp"
#include "coding/runtime/undo_plan.hpp"
#include "undo_fixture.hpp"

namespace quorvel::coding::runtime {
namespace {

using undo_testing::SessionBytes;
using undo_testing::UndoSession;
using undo_testing::UndoSessionOptions;
namespace cs = capabilities::session;

// Tests undo from two sides: `plan_undo` as a plain function over a snapshot built in memory, and
// the commit against session files that an `UndoSession` writes to a scratch folder. A commit
// reaches the runtime either through `s.undo`, which goes through the handle and picks the prompt
// there, or through `s.commit`, which sends a ready plan with a generation and revision chosen by
// the test. The fixture starts its runtime late, so files, failures and engine replies have to be
// arranged before `start()` is called. After each commit the tests compare the answer, the files
// on disk and the runtime's phase.
kernel::Message undo_message(kernel::Role role, std::string text) {
    kernel::Message message;
    message.role = role;
    message.text = std::move(text);
    return message;
}

TEST(UndoCommand, PlanTable) {
    using kernel::Role;
    // Eight messages with prompts at indexes 1, 4 and 6; the interruption marker sits at index 3.
    // The two counters are set to recognisable values only so that the plan can be seen to carry
    // them over unchanged.
    kernel::SessionSnapshot snapshot;
    snapshot.turn_counter = 9;
    snapshot.request_counter = 4;
    snapshot.messages = {undo_message(Role::System, "sys"),
                         undo_message(Role::User, "first"),
                         undo_message(Role::Assistant, "a1"),
                         kernel::message::user_interruption_marker(),
                         undo_message(Role::User, "second"),
                         undo_message(Role::Assistant, "a2"),
                         undo_message(Role::User, "third"),
                         undo_message(Role::Assistant, "a3")};
    struct Case {
        const char* name;
        std::optional<std::uint64_t> number;
        std::size_t kept;  // messages left
        std::string prompt;
        std::uint64_t planned;
    };
    // The number kept equals the index of the prompt being undone, since that prompt goes too.
    // Prompt 2 is "second" at index 4, so four messages stay: "sys", "first", "a1" and the marker.
    // Were the marker counted as a prompt, number 2 would stop at index 3.
    const Case cases[] = {
        {"the last prompt by default", std::nullopt, 6, "third", 3},
        {"the first prompt keeps what came before it", 1, 1, "first", 1},
        {"the marker is not a prompt", 2, 4, "second", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto plan = plan_undo(snapshot, c.number);
        ASSERT_TRUE(plan);
        EXPECT_EQ(plan->target.messages.size(), c.kept);
        // This form of `std::equal` takes its length from the target alone, so it relies on the
        // target being no longer than the snapshot. It proves the plan cuts a prefix and rewrites
        // nothing.
        EXPECT_TRUE(std::equal(plan->target.messages.begin(), plan->target.messages.end(), snapshot.messages.begin()));
        EXPECT_EQ(plan->target.turn_counter, 9U);
        EXPECT_EQ(plan->target.request_counter, 4U);
        EXPECT_EQ(plan->prompt, c.prompt);
        EXPECT_EQ(plan->prompt_number, c.planned);
        EXPECT_EQ(plan->prompt_count, 3U);
    }

    // `requested` and `available` are the two numbers the error must carry, so a refusal for the
    // wrong reason doesn't pass.
    struct Refusal {
        const char* name;
        std::vector<kernel::Message> messages;
        std::optional<std::uint64_t> number;
        std::uint64_t requested;
        std::uint64_t available;
    };
    // Prompts count from 1. The 0 in the second row is a number that was given, unlike
    // `std::nullopt`; with no number and no prompts the error reports 0 of 0.
    const Refusal refusals[] = {
        {"past the last prompt", snapshot.messages, 4, 4, 3},
        {"prompt zero", snapshot.messages, 0, 0, 3},
        {"no prompt at all", {undo_message(Role::System, "sys")}, std::nullopt, 0, 0},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        kernel::SessionSnapshot only;
        only.messages = r.messages;
        auto plan = plan_undo(only, r.number);
        ASSERT_FALSE(plan);
        EXPECT_EQ(plan.error(), RuntimeError::undo_out_of_range(r.requested, r.available));
    }
}

TEST(UndoCommand, UndoThroughTheHandleShortensTheStoredConversation) {
    UndoSession s;
    // Kept from before the undo: it feeds the engine's transcript reply and later serves as the
    // outdated basis for the second commit.
    const kernel::SessionSnapshot stored = s.stored();
    // An undo through the handle names only a prompt number, so the engine must be able to supply
    // the conversation. Tests that call `commit` bring their own plan and skip this.
    s.answer_transcripts_with(stored.messages);
    s.runtime->start();

    auto answer = s.undo(std::nullopt);
    ASSERT_TRUE(answer) << answer.error().display();
    const UndoCommitAnswer& undone = **answer;
    EXPECT_EQ(undone.prompt, "prompt 3");
    EXPECT_EQ(undone.prompt_number, 3U);
    EXPECT_EQ(undone.prompt_count, 3U);
    EXPECT_EQ(undone.generation, 1U);
    ASSERT_TRUE(undone.session);
    // The fixture stores three prompts with three answers; undoing prompt 3 drops its prompt and
    // answer, 6 - 2 = 4.
    ASSERT_EQ(undone.session->messages.size(), 4U);
    EXPECT_EQ(s.stored().messages, undone.session->messages);
    EXPECT_EQ(s.meta().turn_count, 2U);
    EXPECT_EQ(s.runtime->generation(), 1U);
    EXPECT_EQ(s.runtime->phase(), RuntimePhase::Idle);
    // Starting the runtime composes nothing here, so the single composition belongs to the agent
    // started again after the undo, which is also what moved the generation from 0 to 1.
    EXPECT_EQ(s.assembly->compositions, 1);

    // Prepared against the conversation before: the revision moved on, so it is refused.
    auto again = s.commit(plan_undo(stored, 1).value(), std::make_shared<const kernel::SessionSnapshot>(stored), 1, 0);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), RuntimeError::busy());
    EXPECT_EQ(s.stored().messages, undone.session->messages);
}

TEST(UndoCommand, StaleOrConflictingUndosAreBusyAndLeaveTheRuntimeServing) {
    struct Case {
        const char* name;
        std::uint64_t generation;
        std::uint64_t revision;
        bool stale_expectation;
    };
    // Each row spoils one of the three checks and leaves the other two matching. A fresh runtime
    // is at generation 0 and revision 0, so 3 and 2 are simply values that differ.
    const Case cases[] = {
        {"older generation", 3, 0, false},
        {"older conversation revision", 0, 2, false},
        {"the stored conversation changed underneath", 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UndoSession s;
        s.runtime->start();
        const kernel::SessionSnapshot stored = s.stored();
        const SessionBytes before = s.bytes();
        // Equal bytes can't reveal a file rewritten with the same content; the modification time
        // can.
        const std::int64_t meta_time = undo_testing::mtime_ns(s.path("index"));
        auto expected = std::make_shared<kernel::SessionSnapshot>(stored);
        // The expectation now holds five messages while the files hold six. The plan itself still
        // comes from the full conversation.
        if (c.stale_expectation) expected->messages.pop_back();
        auto answer = s.commit(plan_undo(stored, std::nullopt).value(), expected, c.generation, c.revision);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), RuntimeError::busy());
        EXPECT_EQ(s.bytes(), before);
        EXPECT_EQ(undo_testing::mtime_ns(s.path("index")), meta_time);
        EXPECT_EQ(s.runtime->phase(), RuntimePhase::Idle);
        EXPECT_TRUE(s.runtime->script->commands().empty()) << "the agent was neither stopped nor told";
    }
}

TEST(UndoCommand, AFailedCommitOnFilesThatNoLongerOpenStopsTheRuntime) {
    UndoSession s;
    const kernel::SessionSnapshot stored = s.stored();
    // Changes only the owner in the index, after the snapshot was read and before the runtime
    // starts. The plan is therefore valid and it's the files that make the commit fail.
    s.set_owner(cs::StorageOwner::Legacy);
    s.runtime->start();
    // With no expected conversation and matching generation and revision, nothing turns the
    // request away as busy before it gets to the stored files.
    auto answer = s.commit(plan_undo(stored, std::nullopt).value(), nullptr, 0, 0);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind(), RuntimeError::Kind::ReconfigureFailed);
    EXPECT_NE(answer.error().display().find("commit native runtime mutation"), std::string::npos);
    EXPECT_EQ(s.runtime->phase(), RuntimePhase::Stopped);
    bool told = false;
    // The notice has to arrive as a kernel event, and its text must hold both the undo failure and
    // the later health check failure.
    for (const LiveEvent& event : s.runtime->queued_events()) {
        const KernelEvent* kernel_event = transcript_kernel_event(event);
        const auto* notice = kernel_event ? std::get_if<harness::frontend::NoticeText>(kernel_event) : nullptr;
        if (notice && notice->text.starts_with("undo persistence could not be proven safe; runtime stopped: ") &&
            notice->text.find("; canonical native session health check failed: ") != std::string::npos)
            told = true;
    }
    EXPECT_TRUE(told);
    auto later = s.runtime->ask<SnapshotAnswer>([](auto reply) { return command::RequestSnapshot{0, std::move(reply)}; });
    // There are two layers: the outer one says that a reply came at all, the inner one is the
    // reply. A stopped runtime still replies, with an error, and doesn't leave the caller waiting.
    ASSERT_TRUE(later);
    ASSERT_FALSE(*later);
    EXPECT_EQ(later->error(), RuntimeError::unavailable());
}

TEST(UndoCommand, AWarningTheTurnCheckpointsLeftIsPublishedWhenTheUndoIsDone) {
    // The test holds the same slots as the runtime's parts, so it can leave a warning where a
    // turn's checkpoint would.
    auto slots = std::make_shared<session_store::SessionWriteSlots>();
    UndoSession s(UndoSessionOptions{.write_slots = slots});
    const kernel::SessionSnapshot stored = s.stored();
    s.answer_transcripts_with(stored.messages);
    s.runtime->start();
    const std::string warning = "this turn's rewind point could not be saved (disk full); `/rewind` will not offer it";
    // Posted after the start and before the undo, so the undo is the step that has to pick it up.
    capabilities::session::post_turn_notice(slots->checkpoint, warning);
    auto answer = s.undo(std::nullopt);
    ASSERT_TRUE(answer) << answer.error().display();
    bool shown = false;
    for (const LiveEvent& event : s.runtime->queued_events()) {
        const auto* notice = std::get_if<live::Notice>(&event);
        shown = shown || (notice && notice->text == warning);
    }
    EXPECT_TRUE(shown);
    EXPECT_FALSE(capabilities::session::take_turn_notice(slots->checkpoint)) << "taken once";
}

TEST(UndoCommand, AFailedStartPutsTheConversationBackAndStartsTheAgentAgain) {
    UndoSession s;
    // Only the first composition is refused: the undo's own attempt fails and the next one, for
    // the restored conversation, succeeds. That makes two compositions in all.
    s.assembly->failures = 1;
    s.runtime->start();
    const kernel::SessionSnapshot stored = s.stored();
    const SessionBytes before = s.bytes();
    auto answer = s.commit(plan_undo(stored, 2).value(), std::make_shared<const kernel::SessionSnapshot>(stored), 0, 0);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), RuntimeError::reconfigure_failed("composition refused"));
    EXPECT_EQ(s.bytes(), before);
    // A rolled back undo doesn't count as a new generation, so requests prepared for generation 0
    // still match.
    EXPECT_EQ(s.runtime->generation(), 0U);
    EXPECT_EQ(s.runtime->phase(), RuntimePhase::Idle);
    EXPECT_EQ(s.assembly->compositions, 2);
}

TEST(UndoCommand, ADetachedUndoReturnsBeforeTheRuntimeAnswersAndStillTakesEffect) {
    UndoSession s;
    const kernel::SessionSnapshot stored = s.stored();
    s.answer_transcripts_with(stored.messages);
    const RuntimeHandle handle = *s.runtime->handle;
    // The runtime's task has not started: nothing can answer yet.
    auto send = [&]() -> async::Task<bool> { co_return detached::undo(handle, std::nullopt); };
    EXPECT_TRUE(s.runtime->runtime.block_on(send()));
    // The call has already returned true, yet the files still hold all six messages.
    EXPECT_EQ(s.stored().messages, stored.messages);
    s.runtime->start();
    const auto give_up = std::chrono::steady_clock::now() + quorvel::testing::kRuntimeTestPatience;
    // Polls the files, as a detached undo hands back no result to wait for. The steady clock
    // bounds the wait, and on a timeout the size check below fails.
    while (s.stored().messages.size() == stored.messages.size() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(s.stored().messages.size(), 4U);
}

TEST(UndoCommand, ADetachedUndoOnAClosedRuntimeStartsNothing) {
    UndoSession s;
    s.runtime->start();
    const RuntimeHandle handle = *s.runtime->handle;
    s.runtime->send_unanswered(command::Release{0});
    (void)s.runtime->wait_ended();
    // The wrapper makes the plain call a task that `block_on` can run. The lambda needs a name:
    // its coroutine reads the captured handle through the closure, which must outlive it.
    auto send = [&]() -> async::Task<bool> { co_return detached::undo(handle, std::nullopt); };
    EXPECT_FALSE(s.runtime->runtime.block_on(send()));
}

}  // namespace
}  // namespace quorvel::coding::runtime
