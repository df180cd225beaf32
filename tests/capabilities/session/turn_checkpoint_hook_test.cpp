// The per-turn checkpoint hook against a git-backed rewind store: captures that succeed, fail or
// die, the in-flight snapshot's replay flag step by step, an unwritable session folder, the turn's
// counters and the prompt number and preview.
#include "capabilities/session/turn_checkpoint_hook.hpp"

#include <sys/stat.h>

#include <chrono>
#include <future>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/read_file.hpp"
#include "capabilities/session/in_flight.hpp"
#include "capabilities/session/session_rewind_store.hpp"
#include "support/git_repo.hpp"
#include "support/git_rewind_store.hpp"

namespace quorvel::capabilities::session::snapshot {
namespace {

using kernel::Message;
using kernel::Role;

// Runs the checkpoint hook through whole turns in the order a session would: prompt check, turn
// start, replies, turn end. Two results are watched side by side, the rewind point that ends up in
// the store and the in-flight file that records the prompt for use after a crash. Failures on
// either path do not stop the turn; they leave a text in a notice slot shared by the fixture and
// the hook. Taking a notice empties the slot, so each check sees only what was posted since the
// last one. The closing tests cover the counters and the prompt preview without a hook.
Message user_text(std::string text, bool synthetic = false) {
    Message m;
    m.role = Role::User;
    m.text = std::move(text);
    m.synthetic = synthetic;
    return m;
}

// The calls get the ids c0, c1 and so on. Passing no metadata makes a step that reports no usage,
// which the counters must accept.
Message step_reply(std::size_t tool_calls, std::optional<kernel::MessageMeta> meta) {
    Message m;
    m.role = Role::Assistant;
    for (std::size_t i = 0; i < tool_calls; ++i) m.tool_calls.push_back({"c" + std::to_string(i), "read_file", "{}"});
    m.meta = std::move(meta);
    return m;
}

// The hook reads the turn id from the round inside the state, so that is the only field to fill
// in.
kernel::TurnState turn_numbered(std::uint64_t id) {
    kernel::TurnState turn;
    turn.round.turn_id = id;
    return turn;
}

// Each test gets a fresh fixture, with its own folders, notice slot and runtime, so notices and
// files cannot leak from one test to another.
class TurnCheckpointFixture : public ::testing::Test {
protected:
    // The workspace starts with one file, so the first capture has content that later ones can be
    // compared with. The sessions folder must exist before a hook can write there.
    TurnCheckpointFixture() {
        quorvel::testing::write_text(workspace / "main.c", "int main() {}\n");
        std::filesystem::create_directories(sessions);
    }

    // Every call uses the same path for the store, so a test that needs separate histories has to
    // build its own.
    std::shared_ptr<quorvel::testing::GitRewindStore> make_store() {
        return std::make_shared<quorvel::testing::GitRewindStore>(scratch / "store", workspace);
    }

    // An empty folder argument means the usual sessions folder. All hooks share the fixture's
    // notice slot, and the session id is always s1, which inflight() relies on.
    std::shared_ptr<TurnCheckpointHook> make_hook(RewindStoreHandle store, std::filesystem::path dir = {}) {
        TurnCheckpointBinding binding;
        binding.session_id = "s1";
        binding.session_dir = dir.empty() ? sessions : dir;
        binding.store = std::move(store);
        binding.warning_slot = slot;
        return std::make_shared<TurnCheckpointHook>(std::move(binding));
    }

    // Blocks the test's thread until the task has finished, so consecutive calls run strictly one
    // after the other.
    template <typename T>
    T run(async::Task<T> task) {
        return runtime.block_on(std::move(task));
    }

    // Slots 1 and 2 of a turn with `conversation`.
    void start_turn(TurnCheckpointHook& hook, const kernel::Hook::Conversation& conversation) {
        (void)run(hook.check_prompt(conversation.back().text));
        // The prompt check before this gets only the newest message's text, while the turn start
        // gets the whole conversation, from which the prompt number can be counted. Callers must
        // pass at least one message, since the helper calls back().
        run(hook.on_turn_start(conversation));
    }

    // The value() call makes a read error fail the test, so an empty result here always means that
    // there is no file.
    std::optional<InflightSnapshot> inflight() { return read_inflight_snapshot(sessions, "s1").value(); }

    // Declared first because both paths below are built from it. Members are destroyed in reverse
    // order, so the runtime goes before the folder its tasks may still be using.
    quorvel::testing::ScratchDir scratch;
    std::filesystem::path workspace = scratch / "ws";
    std::filesystem::path sessions = scratch / "sessions";
    TurnNoticeSlot slot = new_turn_notice_slot();
    async::Runtime runtime{async::RuntimeOptions{.worker_threads = 2}};
};

TEST_F(TurnCheckpointFixture, CapturedTurnIsRecordedQueriedAndSaved) {
    auto store = make_store();
    auto hook = make_hook(store);
    const kernel::Hook::Conversation conversation{user_text("fix the build")};
    start_turn(*hook, conversation);

    // The capture runs apart from the turn start, so its tree id has to be awaited before status()
    // can be expected to show it.
    const std::optional<std::string> tree = run(hook->await_capture());
    ASSERT_TRUE(tree.has_value());
    EXPECT_TRUE(check_tree_id(*tree));
    EXPECT_EQ(hook->status(), tree);
    // Every later waiter shares the one capture.
    run(hook->on_reply(step_reply(0, std::nullopt)));
    EXPECT_EQ(store->captures.load(), 1);
    ASSERT_EQ(store->pins.size(), 1u);
    // The pin's name holds the process id followed by a part that is not fixed, so only the
    // beginning is compared.
    EXPECT_TRUE(store->pins[0].starts_with("refs/quorvel/capture/" + std::to_string(::getpid()) + "-"));

    run(hook->on_turn_end(conversation, kernel::StopReason::Stopped, turn_numbered(7)));
    const std::vector<TurnRewindRecord> saved = store->saved_points();
    ASSERT_EQ(saved.size(), 1u);
    // The 7 is the turn id handed in at the end of the turn, while the 1 is counted from the
    // prompts in the conversation; the two numbers are independent.
    EXPECT_EQ(saved[0], (TurnRewindRecord{7, 1, "fix the build", tree}));
    EXPECT_EQ(hook->status(), std::nullopt);  // the prompt record left with the save
    EXPECT_EQ(take_turn_notice(slot), std::nullopt);

    // The next turn captures afresh; the store sees the new file.
    quorvel::testing::write_text(workspace / "util.c", "void f() {}\n");
    start_turn(*hook, {user_text("fix the build"), user_text("and add util")});
    const std::optional<std::string> second = run(hook->await_capture());
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(second, tree);
    const auto changes = store->tree_changes(*tree, *second).value();
    ASSERT_EQ(changes.size(), 1u);
    // Comparing the two trees shows just the new file, with one line added and none removed, so
    // main.c was captured unchanged both times.
    EXPECT_EQ(changes[0], (FileChangeSummary{"util.c", 1, 0, false}));
}

TEST_F(TurnCheckpointFixture, NextPromptWaitsForTheCaptureStillRunning) {
    auto store = make_store();
    std::promise<void> release;
    // The capture waits on this shared future until the promise is fulfilled, which keeps it
    // running for as long as the test wants.
    store->hold_next = release.get_future().share();
    auto hook = make_hook(store);
    start_turn(*hook, {user_text("first")});
    EXPECT_EQ(hook->status(), std::nullopt);  // still capturing

    // The release must come from another thread because the second start_turn blocks this one
    // until the first capture is over; releasing after that call would never happen. The pause
    // gives the second turn time to reach its wait.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        release.set_value();
    });
    start_turn(*hook, {user_text("first"), user_text("second")});
    releaser.join();
    EXPECT_TRUE(run(hook->await_capture()).has_value());

    const std::vector<std::string> events = store->events();
    // Awaiting the second capture above makes sure that its end is logged too, giving a begin and
    // an end for each of the two.
    ASSERT_EQ(events.size(), 4u);
    ASSERT_EQ(store->pins.size(), 2u);
    // The second capture starts only after the first has ended.
    EXPECT_EQ(events[0], "begin " + store->pins[0]);
    EXPECT_EQ(events[1], "end " + store->pins[0]);
    EXPECT_EQ(events[2], "begin " + store->pins[1]);
    // Waiting for an earlier capture is not a failure, so nothing is announced.
    EXPECT_EQ(take_turn_notice(slot), std::nullopt);
}

TEST_F(TurnCheckpointFixture, FailedOrLostCaptureLeavesTurnWithoutRewindPoint) {
    struct Case {
        const char* name;
        bool fails;
        bool throws;
    };
    // One capture returns an error and the other throws; from outside, both must look the same.
    for (const Case& c : {Case{"store error", true, false}, Case{"capture thread died", false, true}}) {
        SCOPED_TRACE(c.name);
        auto store = make_store();
        if (c.fails) store->fail_next = "workspace checkpoint git command failed: disk full";
        store->throw_next = c.throws;
        auto hook = make_hook(store);
        const kernel::Hook::Conversation conversation{user_text("go")};
        start_turn(*hook, conversation);

        // A lost capture ends the wait with an empty result instead of hanging or rethrowing, so
        // the turn can go on.
        EXPECT_EQ(run(hook->await_capture()), std::nullopt);
        EXPECT_EQ(hook->status(), std::nullopt);
        EXPECT_EQ(take_turn_notice(slot), std::string(kNoCheckpointNotice));

        run(hook->on_turn_end(conversation, kernel::StopReason::Stopped, turn_numbered(1)));
        EXPECT_TRUE(store->saved_points().empty());
        // The first notice was already taken, so this one has been posted again since, around the
        // end of the turn. No point is saved, as a store that should capture code has no tree to
        // record.
        EXPECT_EQ(take_turn_notice(slot), std::string(kNoCheckpointNotice));
        // The in-flight snapshot does not depend on the capture.
        ASSERT_TRUE(inflight().has_value());
    }
}

TEST_F(TurnCheckpointFixture, StoreWithoutCodeRewindSavesConversationPointsQuietly) {
    struct Case {
        const char* name;
        RewindUnavailable why;
    };
    const Case cases[] = {
        {"turned off", RewindUnavailable{RewindUnavailable::Why::disabled, {}, {}}},
        {"set-up failed", RewindUnavailable{RewindUnavailable::Why::reason, "code rewind requires a Git worktree", {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own folder, so the two ledgers and leases do not mix and both cases
        // can expect exactly two points.
        const std::filesystem::path dir = scratch / c.name;
        std::filesystem::create_directories(dir);
        auto cell = std::make_shared<RewindStateCell>();
        // The state is marked unavailable before the store is built, so the hook knows from the
        // start that there will be no tree.
        cell->state.unavailable = c.why;
        auto store = std::make_shared<SessionRewindStore>(cell, rewind::RewindFiles{dir, "s1", acquire_lease(dir, "s1").value()});
        auto hook = make_hook(store, dir);
        const kernel::Hook::Conversation first{user_text("explain main")};
        start_turn(*hook, first);
        run(hook->on_turn_end(first, kernel::StopReason::Stopped, turn_numbered(1)));
        const kernel::Hook::Conversation second{user_text("explain main"), user_text("and util")};
        start_turn(*hook, second);
        run(hook->on_turn_end(second, kernel::StopReason::Stopped, turn_numbered(2)));

        EXPECT_EQ(take_turn_notice(slot), std::nullopt) << "no capture was expected, so none is missed";
        const std::vector<RewindPoint> points = rewind::read_ledger(dir, "s1").value();
        // Unlike a capture that failed, code rewind being unavailable still lets each turn save a
        // point for the conversation alone.
        ASSERT_EQ(points.size(), 2u);
        EXPECT_EQ(points[1].turn_id, 2u);
        // The second conversation holds both prompts, so its point is number 2 and its preview
        // comes from the newest one.
        EXPECT_EQ(points[1].prompt_number, 2u);
        EXPECT_EQ(points[1].prompt_preview, "and util");
        EXPECT_EQ(points[1].before_tree, std::nullopt);
        EXPECT_EQ(points[1].after_tree, std::nullopt);
        // The store's own list agrees with the ledger read back from disk.
        EXPECT_EQ(store->list_points().size(), 2u);
    }
}

TEST_F(TurnCheckpointFixture, WithoutStoreNothingIsCapturedOrAnnounced) {
    // A null store is a valid binding: captures and saved points fall away, while the in-flight
    // file is written as usual.
    auto hook = make_hook(nullptr);
    const kernel::Hook::Conversation conversation{user_text("hello")};
    start_turn(*hook, conversation);
    EXPECT_EQ(run(hook->await_capture()), std::nullopt);
    EXPECT_EQ(hook->status(), std::nullopt);
    run(hook->on_turn_end(conversation, kernel::StopReason::Stopped, turn_numbered(1)));
    EXPECT_EQ(take_turn_notice(slot), std::nullopt);
    const std::optional<InflightSnapshot> written = inflight();
    ASSERT_TRUE(written.has_value());
    EXPECT_TRUE(written->replay_safe);
    // The file holds the conversation as it was at the start of the turn, including the prompt
    // still waiting for its answer.
    EXPECT_EQ(written->snapshot.messages, conversation);
}

TEST_F(TurnCheckpointFixture, FirstStepEndsReplaySafetyAndLaterStepsLeaveFileAlone) {
    auto hook = make_hook(nullptr);
    // Before any prompt checkpoint there is no file: a step writes none and warns of nothing.
    run(hook->on_reply(step_reply(1, std::nullopt)));
    EXPECT_EQ(inflight(), std::nullopt);

    start_turn(*hook, {user_text("one")});
    ASSERT_TRUE(inflight()->replay_safe);

    const std::filesystem::path file = inflight_snapshot_path(sessions, "s1").value();
    run(hook->on_reply(step_reply(1, std::nullopt)));
    // The first reply turns the flag off, because once the turn has taken a step its prompt can no
    // longer be offered as if nothing had happened.
    EXPECT_FALSE(inflight()->replay_safe);
    // The inode is remembered along with the bytes: replacing the file by a rename would give a
    // new inode even with equal content, while a write in place would show in the bytes if it
    // changed them.
    struct stat first {};
    ASSERT_EQ(::stat(file.c_str(), &first), 0);
    const std::string bytes = quorvel::read_regular_file(file).value();

    run(hook->on_reply(step_reply(2, std::nullopt)));
    struct stat second {};
    ASSERT_EQ(::stat(file.c_str(), &second), 0);
    EXPECT_EQ(second.st_ino, first.st_ino);  // not rewritten
    EXPECT_EQ(quorvel::read_regular_file(file).value(), bytes);
    EXPECT_EQ(take_turn_notice(slot), std::nullopt);

    // The next prompt is replay-safe again.
    start_turn(*hook, {user_text("one"), user_text("two")});
    EXPECT_TRUE(inflight()->replay_safe);
}

TEST_F(TurnCheckpointFixture, FileInPlaceOfSessionFolderWarnsAndTurnGoesOn) {
    // A file where the folder should be defeats even root, unlike permission bits.
    const std::filesystem::path blocked = scratch / "blocked";
    // The hook creates no folder here and has to live with a path that can never hold its file.
    quorvel::testing::write_text(blocked, "not a folder");
    auto store = make_store();
    auto hook = make_hook(store, blocked);
    const kernel::Hook::Conversation conversation{user_text("go")};
    start_turn(*hook, conversation);

    const std::optional<std::string> notice = take_turn_notice(slot);
    ASSERT_TRUE(notice.has_value());
    // The cause in parentheses depends on the system, so only the text around it is fixed. The
    // length check below makes sure that the cause adds something to the constant text.
    EXPECT_TRUE(notice->starts_with("this turn's prompt could not be checkpointed (")) << *notice;
    EXPECT_TRUE(notice->ends_with("); a crash now would lose it")) << *notice;
    EXPECT_GT(notice->size(), std::string_view(kPromptCheckpointFailed).size());

    // The turn still captures, steps and saves.
    EXPECT_TRUE(run(hook->await_capture()).has_value());
    run(hook->on_reply(step_reply(1, std::nullopt)));  // nothing there to update
    EXPECT_EQ(take_turn_notice(slot), std::nullopt);
    run(hook->on_turn_end(conversation, kernel::StopReason::Stopped, turn_numbered(3)));
    // The rewind point goes to the store and not to the blocked folder, so it is saved although
    // the in-flight file never existed.
    EXPECT_EQ(store->saved_points().size(), 1u);
}

TEST_F(TurnCheckpointFixture, UnreadableInflightSnapshotWarnsAfterStep) {
    auto hook = make_hook(nullptr);
    start_turn(*hook, {user_text("go")});
    // The JSON is cut off, so the file is there but cannot be read. That is worth a notice,
    // whereas a step that finds no file stays silent.
    quorvel::testing::write_text(inflight_snapshot_path(sessions, "s1").value(), "{\"version\":1,");
    run(hook->on_reply(step_reply(1, std::nullopt)));
    const std::optional<std::string> update = take_turn_notice(slot);
    ASSERT_TRUE(update.has_value());
    // The update notice differs from the one for a failed prompt checkpoint, since here the prompt
    // is on disk and only its flag could not be changed.
    EXPECT_TRUE(update->starts_with("this turn's checkpoint could not be updated (")) << *update;
    EXPECT_TRUE(update->ends_with("); a resume after a crash may offer its prompt again")) << *update;
    EXPECT_GT(update->size(), std::string_view(kInflightUpdateFailed).size());
}

TEST_F(TurnCheckpointFixture, FailedSaveIsAnnouncedAndLeasedIdNamesTheFile) {
    auto store = make_store();
    store->fail_save = "ledger is read-only";
    auto lease = acquire_lease(sessions, "s1").value();
    TurnCheckpointBinding binding;
    // The binding's id disagrees with the lease on purpose. The inflight() helper looks for s1, so
    // finding a file below proves that the lease's id is the one used for the path.
    binding.session_id = "stale-binding-id";
    binding.session_dir = sessions;
    binding.lease = lease;
    binding.store = store;
    binding.warning_slot = slot;
    TurnCheckpointHook hook(std::move(binding));
    const kernel::Hook::Conversation conversation{user_text("go")};
    start_turn(hook, conversation);
    EXPECT_TRUE(inflight().has_value());

    run(hook.on_turn_end(conversation, kernel::StopReason::Stopped, turn_numbered(2)));
    // The store's own error text is passed on inside the parentheses. The capture itself
    // succeeded, so this is the only notice.
    EXPECT_EQ(take_turn_notice(slot),
              "this turn's rewind point could not be saved (ledger is read-only); `/rewind` will not offer it");
}

TEST_F(TurnCheckpointFixture, StatsResetAtTurnStartAndAddEachStep) {
    auto hook = make_hook(nullptr);
    start_turn(*hook, {user_text("go")});
    kernel::MessageMeta usage;
    usage.tokens = {100, 20, 30};
    usage.ctx_window = 200000;
    usage.used_tokens = 120;
    run(hook->on_reply(step_reply(2, usage)));
    usage.tokens = {10, 5, 50};  // more cached than prompted: no input tokens, not a wrap-around
    usage.used_tokens = 15;
    run(hook->on_reply(step_reply(1, usage)));
    // A reply without usage counts as a round but leaves the token sums and the last-request
    // values as they were.
    run(hook->on_reply(step_reply(0, std::nullopt)));

    TurnStats stats = hook->stats();
    EXPECT_GT(stats.started_at_ms, 0);
    EXPECT_EQ(stats.rounds, 3u);
    EXPECT_EQ(stats.tool_calls, 3u);
    // Input counts prompt tokens that were not cached: 100 - 30 = 70 from the first step and 0
    // from the second, where 50 cached exceed 10 prompted.
    EXPECT_EQ(stats.input_tokens, 70u);
    EXPECT_EQ(stats.output_tokens, 25u);
    EXPECT_EQ(stats.cached_tokens, 80u);
    // This is the second step's 10 + 5, replacing the first step's 120 and not added to it; the
    // cached tokens are not taken off here.
    EXPECT_EQ(stats.last_request_tokens, 15u);
    EXPECT_EQ(stats.last_context_window, 200000u);
    EXPECT_EQ(stats.last_used_tokens, 15u);

    (void)run(hook->check_prompt("next"));
    // The prompt check alone clears the counters, before the turn start has run.
    stats = hook->stats();
    EXPECT_EQ(stats.rounds, 0u);
    EXPECT_EQ(stats.input_tokens, 0u);
}

TEST(TurnStatsTest, AdditionsStopAtTheLargestValue) {
    constexpr auto u32max = std::numeric_limits<std::uint32_t>::max();
    constexpr auto u64max = std::numeric_limits<std::uint64_t>::max();
    TurnStats stats;
    stats.rounds = u32max;
    // One below the maximum, so adding 10 calls has to stop at the limit instead of wrapping to a
    // small number. The input sum is likewise only 5 short.
    stats.tool_calls = u32max - 1;
    stats.input_tokens = u64max - 5;
    stats.output_tokens = u64max;
    kernel::MessageMeta usage;
    // With no cached tokens, the whole prompt count goes to the input sum.
    usage.tokens = {u32max, u32max, 0};
    add_step(stats, 10, &usage);
    EXPECT_EQ(stats.rounds, u32max);
    EXPECT_EQ(stats.tool_calls, u32max);
    EXPECT_EQ(stats.input_tokens, u64max);
    EXPECT_EQ(stats.output_tokens, u64max);
    EXPECT_EQ(stats.last_request_tokens, u32max);  // prompt + completion overflows 32 bits
}

TEST(PromptRecordTest, NumberAndPreviewCountOnlyRealPrompts) {
    // The first 150 letters already exceed the 120 a preview keeps, so no b may appear in it.
    const std::string long_prompt = std::string(150, 'a') + std::string(150, 'b');
    std::string accented;
    // Each é takes two bytes in UTF-8. The 130 of them make 260 bytes, and the expected preview
    // keeps 120 characters, which are 240 bytes; a cut by bytes would keep only 60.
    for (int i = 0; i < 130; ++i) accented += "é";
    Message assistant;
    assistant.role = Role::Assistant;
    assistant.text = "done";

    struct Case {
        const char* name;
        kernel::Hook::Conversation conversation;
        std::uint64_t number;
        std::string preview;
    };
    std::string accented_120;
    for (int i = 0; i < 120; ++i) accented_120 += "é";
    // Synthetic messages have the user role too, but neither count as prompts nor supply the
    // preview. In the fourth case the later note is skipped, which leaves number 2 and "second".
    // With no real prompt the number is 0 and the preview empty.
    const Case cases[] = {
        {"300 characters", {user_text(long_prompt)}, 1, std::string(120, 'a')},
        {"characters, not bytes", {user_text(accented)}, 1, accented_120},
        {"only synthetic prompts", {user_text("<reminder>", true), assistant, user_text("[interrupted]", true)}, 0, ""},
        {"last real prompt wins", {user_text("first"), assistant, user_text("second"), user_text("note", true)}, 2,
         "second"},
        {"empty conversation", {}, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(prompt_number(c.conversation), c.number);
        EXPECT_EQ(prompt_preview(c.conversation), c.preview);
    }
}

}  // namespace
}  // namespace quorvel::capabilities::session::snapshot
