// The native compaction checkpoint row in whole turns: tool batches wait for the turn's workspace
// capture, one checkpoint per turn, and the stored snapshot follows each compaction.
#include "coding/host_rows/native_checkpoint_row.hpp"

#include <thread>

#include "base/temp_dir.hpp"
#include "bridge_fixture.hpp"
#include "capabilities/session/snapshot.hpp"
#include "harness/fixture.hpp"
#include "support/captured_log.hpp"

namespace quorvel::coding {
namespace {

using bridge_testing::BridgeFixture;
using harness::testing::config_of;
using harness::testing::text_reply;
using harness::testing::tool_reply;
using session_store::CaptureOutcome;
namespace sev = kernel::session::ev;

// Runs whole turns against the mounted row, with the tests playing the host on one shared
// NativeSessionState. A test begins and completes captures there, or points its store folder
// elsewhere, and the row picks the state up while the agent works. What came of it is then read
// from three places: the agent's log, the notice slots and the snapshot file. Each test calls
// start, mount_row and make in that order before it sends anything.
class NativeCheckpointTest : public BridgeFixture {
protected:
    // Declared before native because native's initializer reads store.path(), and members are
    // built in declaration order. It is also destroyed after native, so the folder outlives the
    // fixture's own hold on the state.
    quorvel::testing_support::TempDir store;
    std::shared_ptr<session_store::NativeSessionState> native = [this] {
        auto state = std::make_shared<session_store::NativeSessionState>();
        state->store_dir = store.path();
        // Matches the agent the tests create as "main"; the snapshot test relies on this to tell
        // the session's own agent from a delegated one.
        state->session_id = "main";
        return state;
    }();

    // A failed ASSERT_TRUE returns from this helper only, so the calling test still runs on after
    // the failure is recorded.
    void mount_row() { ASSERT_TRUE(mount(host_rows::native_compaction_checkpoint_row(native), config_of(""))); }

    // Where in the log the first record of kind E sits; the log's size when there is none.
    template <typename E>
    static std::size_t position_of(const harness::AgentRef& agent) {
        const auto records = harness::session::log_events(*agent->session());
        for (std::size_t i = 0; i < records.size(); ++i)
            if (std::holds_alternative<E>(records[i].event)) return i;
        // Being one past the last index, this fails a "comes before" check when the earlier record
        // is absent, since size is not less than size or less than a real index.
        return records.size();
    }

    void commit_compaction(const harness::AgentRef& agent) {
        // Commits the record straight to the session without asking a model for a summary, so the
        // test picks the moment and the row only has the commit to react to.
        harness::session::commit(core, root.realm(), *agent->session(), sev::Compacted{1, 2, "the summary", 0});
    }
};

TEST_F(NativeCheckpointTest, AToolBatchWaitsForTheRunningCaptureAndTheTurnRecordsItOnce) {
    // Two tool replies give two batches inside one turn, which is what makes a second checkpoint
    // possible if the row did not remember the first.
    start({tool_reply("c1", "echo", "{}"), tool_reply("c2", "echo", "{}"), text_reply("done")});
    mount_row();
    auto main = make("main");
    // Begun before the message is sent, so the turn finds a capture already pending.
    std::shared_ptr<session_store::PendingCapture> capture = native->capture->begin();
    std::thread capturing([capture] {
        // The delay keeps the capture open while the scripted reply asks for its first tool. A row
        // that did not wait would log the tool result first and break the order checked below.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        capture->complete(CaptureOutcome::succeeded("cp-7"));
    });
    const harness::TurnOutcome outcome = send(main, "go");
    // Joined before the test can end, because destroying a std::thread that is still joinable
    // terminates the process.
    capturing.join();

    EXPECT_EQ(outcome.reply, "done");
    // One record for two batches, carrying the id the capture completed with.
    EXPECT_EQ(logged<sev::Checkpointed>(main), (std::vector<sev::Checkpointed>{{1, "cp-7"}}));
    EXPECT_LT(position_of<sev::Checkpointed>(main), position_of<sev::ToolResultLogged>(main))
        << "the checkpoint is in before any tool ran";
    EXPECT_EQ(logged<sev::ToolResultLogged>(main).size(), 2u);
    // The slot holds a notice only after a failure, so a successful capture must leave it empty.
    EXPECT_FALSE(native->slots->capture.current());
}

TEST_F(NativeCheckpointTest, WithoutACaptureToolsRunAtOnceAndNothingIsRecorded) {
    start({tool_reply("c1", "echo", "{}"), text_reply("done")});
    mount_row();
    auto main = make("main");
    EXPECT_EQ(send(main, "go").reply, "done");
    EXPECT_TRUE(logged<sev::Checkpointed>(main).empty());
    EXPECT_EQ(logged<sev::ToolResultLogged>(main).size(), 1u);
}

TEST_F(NativeCheckpointTest, AFailedCaptureWarnsOncePostsTheNoticeAndTheTurnGoesOn) {
    quorvel::testing::CapturedLog log("quorvel_coding::native_checkpoint", "native-checkpoint-");
    start({tool_reply("c1", "echo", "{}"), tool_reply("c2", "echo", "{}"), text_reply("done")});
    mount_row();
    auto main = make("main");
    // The capture is already finished when the turn starts, so no thread is needed; the row meets
    // a stored failure instead of a pending result.
    native->capture->begin()->complete(CaptureOutcome::failed("disk full"));
    const harness::TurnOutcome outcome = send(main, "go");

    EXPECT_EQ(outcome.stop, kernel::StopReason::Stopped);
    EXPECT_EQ(logged<sev::ToolResultLogged>(main).size(), 2u);
    EXPECT_TRUE(logged<sev::Checkpointed>(main).empty());
    // The notice is still posted after the turn has ended, where the host can pick it up.
    EXPECT_EQ(native->slots->capture.current(), std::optional<std::string>(host_rows::kCaptureUnavailableNotice));
    const auto warned = log.lines_with("workspace checkpoint unavailable for this turn");
    // Two batches ran, so a warning per batch would give two lines here. The ASSERT also guards
    // the index below.
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find("phase=\"workspace_capture\""), std::string::npos) << warned[0];
}

TEST_F(NativeCheckpointTest, ACompactionReplacesTheStoredSnapshotOfTheOwnAgentOnly) {
    start({text_reply("hello back")});
    mount_row();
    auto main = make("main");
    auto child = make("child", "main");
    send(main, "hello");

    // The child goes first on purpose: once main has compacted the file exists, and its absence
    // could no longer be checked.
    commit_compaction(child);
    EXPECT_FALSE(std::filesystem::exists(store / "main.snapshot")) << "a delegated agent writes no snapshot";

    commit_compaction(main);
    auto read = capabilities::session::read_snapshot_file(store.path(), "main");
    ASSERT_TRUE(read) << read.error().to_string();
    const auto& messages = read->snapshot.messages;
    // A system prompt and at least one further message are needed, and the check keeps the index
    // below in range.
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[0].role, kernel::Role::System);
    EXPECT_EQ(messages[0].text, "You are the test agent.");
    bool summarised = false;
    // Searches all the messages because the test does not fix where the summary lands.
    for (const kernel::Message& m : messages) summarised |= m.text.find("the summary") != std::string::npos;
    EXPECT_TRUE(summarised);
    EXPECT_FALSE(native->slots->compaction_notice.current());
}

TEST_F(NativeCheckpointTest, AFailedSaveLeavesTheEventAndPostsTheCompactionNotice) {
    start({text_reply("hello back")});
    // The store path names a plain file, so no snapshot can be created beneath it and the save
    // fails on the file system itself.
    native->store_dir = store / "not-a-folder";
    quorvel::testing_support::write_plain(native->store_dir, "x");
    mount_row();
    auto main = make("main");
    send(main, "hello");
    commit_compaction(main);

    EXPECT_EQ(logged<sev::Compacted>(main).size(), 1u);
    const std::optional<std::string> notice = native->slots->compaction_notice.current();
    ASSERT_TRUE(notice);
    // Only the two ends of the notice are pinned; the text in the brackets comes from the failed
    // save and may differ between systems.
    EXPECT_TRUE(notice->starts_with("the compaction could not be saved (")) << *notice;
    EXPECT_TRUE(notice->ends_with("); the last saved state is intact — resolve the error and compact again")) << *notice;
    EXPECT_FALSE(native->slots->persistence_error.current());
}

}  // namespace
}  // namespace quorvel::coding
