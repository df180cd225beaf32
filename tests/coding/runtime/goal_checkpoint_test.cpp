// The controller checkpoint on disk: written only on change, blocked after a failure, read back
// with its limit and its binding checks, and brought up to date for the time away.
#include "coding/runtime/goal_checkpoint.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <limits>

#include "../../base/temp_dir.hpp"
#include "capabilities/session/event_log.hpp"
#include "capabilities/session/locks.hpp"
#include "capabilities/session/paths.hpp"
#include "coding/parts/new_session_records.hpp"
#include "coding/runtime/goal_progress_json.hpp"

namespace quorvel::coding::runtime {
namespace {

namespace fs = std::filesystem;
namespace cp_session = capabilities::session;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Runs the checkpoint writer and reader against real files in a temporary session store. The
// fixture publishes a goal's progress, asks for a write, or places a checkpoint by hand and reads
// it back, with a manual clock standing in for the time away. Writer and reader share one state:
// the last written progress suppresses equal writes, and a blocked reason set by a failure on
// either side silences later writes. A test therefore has to look at the file and the reason as
// well as the returned value.
constexpr std::string_view kCheckpointSessionId = "54545454-5454-4545-8545-545454545454";
constexpr std::string_view kCheckpointOtherId = "55555555-5555-4555-8555-555555555555";

// A native session in a fresh store, bound to a checkpoint writer, with a manual clock.
struct CheckpointSession {
    // With native set to false the event session is left out while the lease and binding stay the
    // same, which is how the legacy case gets a store the writer must refuse.
    explicit CheckpointSession(bool native = true) {
        dir = root / "sessions";
        fs::create_directories(dir);
        auto lease = cp_session::acquire_lease(dir, kCheckpointSessionId);
        EXPECT_TRUE(lease);
        if (native) {
            const auto meta = parts::new_session_record(kCheckpointSessionId, "/work/project", 1000);
            auto owned = meta;
            owned.owner = cp_session::StorageOwner::Native;
            EXPECT_TRUE(cp_session::create_event_session(dir, **lease, parts::new_session_stamp(kCheckpointSessionId), owned));
        }
        // The binding takes the lease along, so the session remains leased for as long as the
        // fixture's writer state lives.
        writer.binding = CheckpointBinding{dir / (std::string(kCheckpointSessionId) + ".index"), dir,
                                           std::string(kCheckpointSessionId), "/work/project", *lease};
    }

    fs::path controller() const { return dir / (std::string(kCheckpointSessionId) + ".controller"); }

    // Makes a new allocation each time, so an unchanged goal can be recognised by its value but
    // not by its pointer.
    void publish(const GoalProgress& progress) { *projection.lock() = std::make_shared<const GoalProgress>(progress); }
    // An empty result means written, nothing to write, or blocked earlier. Text comes back just
    // for the call that fails.
    std::optional<std::string> write() { return goal_checkpoint::write_checkpoint(writer, projection, clock); }

    // A checkpoint placed by hand, as an earlier run (or another program) left it.
    void place(const GoalCheckpoint& checkpoint) {
        testing_support::write_plain(controller(), goal_json::encode_checkpoint(checkpoint).value());
    }
    // Takes the save time and the log marker at the moment of the call. Clock moves or log lines
    // that come afterwards therefore count as having happened while the goal was away.
    GoalCheckpoint current_checkpoint(const GoalProgress& progress) {
        GoalCheckpoint checkpoint;
        checkpoint.saved_at_ms = static_cast<std::int64_t>(now_unix_ms(clock));
        checkpoint.session_id = std::string(kCheckpointSessionId);
        checkpoint.working_dir = "/work/project";
        checkpoint.marker = goal_checkpoint::log_marker(dir, kCheckpointSessionId).value();
        checkpoint.progress = progress;
        return checkpoint;
    }

    // Declared first so that it is destroyed last: the writer lets go of its lease before the
    // directory is removed.
    testing_support::TempDir root;
    fs::path dir;
    // 1'800'000'000 s of wall time is why a fresh save reads 1'800'000'000'000 ms.
    ManualClock clock{Clock::WallTime(seconds(1'800'000'000))};
    GoalProjection projection{"goal projection poisoned"};
    ControllerCheckpointState writer;
};

// Two calls with the same condition give equal progress, which the tests for unchanged goals
// depend on.
GoalProgress checkpoint_goal(std::string condition = "keep the tests green") {
    GoalProgress progress;
    progress.active = true;
    progress.phase = GoalPhase::Pursuing;
    progress.round = 1;
    progress.condition = std::move(condition);
    progress.report.usage = GoalTokenUsage{};
    return progress;
}

TEST(GoalCheckpoint, WritesOnlyWhenTheGoalChanged) {
    CheckpointSession s;
    EXPECT_EQ(s.write(), std::nullopt);
    EXPECT_FALSE(fs::exists(s.controller())) << "no goal, no file";

    s.publish(checkpoint_goal());
    ASSERT_EQ(s.write(), std::nullopt);
    struct stat info {};
    ASSERT_EQ(::stat(s.controller().c_str(), &info), 0);
    // The file holds the user's goal text, so no one but its owner may read or write it.
    EXPECT_EQ(info.st_mode & 0777, 0600U);
    const GoalCheckpoint first = goal_json::decode_checkpoint(testing_support::read_file(s.controller())).value();
    EXPECT_EQ(first.progress, checkpoint_goal());
    EXPECT_EQ(first.saved_at_ms, 1'800'000'000'000);
    EXPECT_EQ(first.working_dir, "/work/project");

    // An old file time makes a rewrite visible. Two writes within the same tick of the file
    // system's clock could otherwise carry the same time.
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(5);
    fs::last_write_time(s.controller(), old_time);
    s.publish(checkpoint_goal());  // an equal progress in a new allocation
    EXPECT_EQ(s.write(), std::nullopt);
    EXPECT_EQ(fs::last_write_time(s.controller()), old_time) << "an unchanged goal is not written again";

    GoalProgress later = checkpoint_goal();
    later.round = 2;
    s.publish(later);
    s.clock.advance(seconds(3));
    EXPECT_EQ(s.write(), std::nullopt);
    EXPECT_NE(fs::last_write_time(s.controller()), old_time);
    EXPECT_EQ(goal_json::decode_checkpoint(testing_support::read_file(s.controller())).value().progress.round, 2U);

    const std::string kept = testing_support::read_file(s.controller());
    *s.projection.lock() = nullptr;
    EXPECT_EQ(s.write(), std::nullopt);
    EXPECT_EQ(testing_support::read_file(s.controller()), kept) << "a goal that went away leaves the file alone";
}

TEST(GoalCheckpoint, FailedWriteBlocksTheWriter) {
    struct Case {
        const char* name;
        bool native;
        std::size_t condition_bytes;
        std::string_view message;
    };
    // The first row fails for its layout, whatever the goal's size. In the second the condition
    // alone has 131'100 bytes, already more than the 131'072 allowed for the whole file.
    const Case cases[] = {
        {"legacy layout", false, 10,
         "corrupt controller checkpoint: controller checkpoints require a native event session"},
        {"too large", true, 131'100, "controller checkpoint exceeds 131072 bytes/items (actual "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CheckpointSession s(c.native);
        s.publish(checkpoint_goal(std::string(c.condition_bytes, 'x')));
        const auto failure = s.write();
        ASSERT_TRUE(failure);
        // Compares the start of the text only, because the second message goes on with the actual
        // size.
        EXPECT_EQ(failure->rfind(c.message, 0), 0U) << *failure;
        EXPECT_EQ(s.writer.blocked_reason, failure);
        // This goal would fit, so in the second case the earlier failure is all that stops it. The
        // call reports nothing, and the missing file is the proof.
        s.publish(checkpoint_goal("small"));
        EXPECT_EQ(s.write(), std::nullopt) << "blocked for the rest of the binding";
        EXPECT_FALSE(fs::exists(s.controller()));
    }
}

TEST(GoalCheckpoint, ForeignOrOversizedCheckpointIsNeitherRestoredNorOverwritten) {
    struct Case {
        const char* name;
        std::function<void(GoalCheckpoint&)> change;
        std::size_t pad_to = 0;  // bytes of the file, padded with spaces; 0 keeps it as written
        std::string_view message;
    };
    // Each change breaks one check and leaves the rest of the checkpoint valid. The empty message
    // in the last row matches any error text, since the parser's wording is not fixed here.
    const Case cases[] = {
        {"version 2", [](GoalCheckpoint& c) { c.version = 2; }, 0, kGoalCheckpointMismatch},
        {"another session", [](GoalCheckpoint& c) { c.session_id = std::string(kCheckpointOtherId); }, 0,
         kGoalCheckpointMismatch},
        {"another directory", [](GoalCheckpoint& c) { c.working_dir = "/work/other"; }, 0, kGoalCheckpointMismatch},
        {"condition of 32769 bytes", [](GoalCheckpoint& c) { c.progress.condition = std::string(32769, 'c'); }, 0,
         kGoalCheckpointMismatch},
        {"131073 bytes", [](GoalCheckpoint&) {}, 131'073, "controller checkpoint exceeds 131072 bytes/items"},
        {"not JSON", [](GoalCheckpoint& c) { c.session_id = "\x01"; }, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CheckpointSession s;
        GoalCheckpoint checkpoint = s.current_checkpoint(checkpoint_goal());
        c.change(checkpoint);
        std::string bytes = goal_json::encode_checkpoint(checkpoint).value();
        // Spaces after the JSON leave it valid, so at 131'073 bytes, one over the limit, the size
        // is the only reason to refuse it.
        if (c.pad_to) bytes.append(c.pad_to - bytes.size(), ' ');
        // The cut-off text replaces whatever the row's change produced, so that change has no
        // effect on this case.
        if (std::string_view(c.name) == "not JSON") bytes = "{\"version\":1,";
        testing_support::write_plain(s.controller(), bytes);

        const auto read = goal_checkpoint::read_back(s.writer, s.clock);
        ASSERT_FALSE(read);
        EXPECT_NE(read.error().to_string().find(c.message), std::string::npos) << read.error().to_string();
        EXPECT_EQ(s.writer.blocked_reason, read.error().to_string());

        s.publish(checkpoint_goal("a new goal"));
        // The failed read has blocked the writer, so the new goal is dropped without a message and
        // the file that could not be restored survives.
        EXPECT_EQ(s.write(), std::nullopt);
        EXPECT_EQ(testing_support::read_file(s.controller()), bytes) << "the file keeps its bytes";
    }
}

TEST(GoalCheckpoint, ReadBackAddsTheTimeAwayAndChecksTheLog) {
    CheckpointSession s;
    // A missing file is an ordinary empty result, not a failure, so the writer stays free to
    // create one.
    EXPECT_EQ(goal_checkpoint::read_back(s.writer, s.clock).value(), std::nullopt) << "no file: nothing restored";
    EXPECT_EQ(s.writer.blocked_reason, std::nullopt);

    GoalProgress paused = checkpoint_goal();
    paused.active = false;
    paused.phase = GoalPhase::Paused;
    paused.elapsed_secs = 100;
    paused.evaluation_ready = true;
    paused.report.time_limit_secs = 1000;
    paused.report.remaining_time_secs = 50;
    s.place(s.current_checkpoint(paused));
    // Parts of a second are dropped: 90.9 s count as 90, so 100 becomes 190. The 50 s remaining
    // would fall to -40 and stop at 0 instead of wrapping around.
    s.clock.advance(milliseconds(90'900));
    auto read = goal_checkpoint::read_back(s.writer, s.clock).value();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->elapsed_secs, 190U) << "90.9 s away adds 90";
    EXPECT_EQ(read->report.remaining_time_secs, std::optional<std::uint64_t>(0)) << "never below 0";
    EXPECT_TRUE(read->evaluation_ready);
    ASSERT_TRUE(s.writer.last_written);
    // The stored copy keeps 100 while the returned progress has 190, so publishing the aged
    // progress counts as a change and gets written.
    EXPECT_EQ(s.writer.last_written->elapsed_secs, 100U) << "what was read is what counts as written";

    GoalCheckpoint future = s.current_checkpoint(paused);
    future.saved_at_ms += 60'000;
    s.place(future);
    EXPECT_EQ(goal_checkpoint::read_back(s.writer, s.clock).value()->elapsed_secs, 100U)
        << "a save in the future adds nothing";

    GoalProgress ended = paused;
    ended.phase = GoalPhase::Ended;
    ended.terminal = GoalOutcome::Met;
    GoalCheckpoint old_ended = s.current_checkpoint(ended);
    // Saved 500 s ago, an unfinished goal would come back with 600 s instead of 100.
    old_ended.saved_at_ms -= 500'000;
    s.place(old_ended);
    EXPECT_EQ(goal_checkpoint::read_back(s.writer, s.clock).value()->elapsed_secs, 100U)
        << "a finished goal does not age";

    s.place(s.current_checkpoint(paused));
    // The log grows after the marker was taken, so the two no longer agree. The goal is still
    // restored, but its evaluation can't be relied on for events it has not seen.
    std::ofstream(s.dir / (std::string(kCheckpointSessionId) + ".events"), std::ios::app) << "{}\n";
    EXPECT_FALSE(goal_checkpoint::read_back(s.writer, s.clock).value()->evaluation_ready)
        << "events logged after the save clear the readiness";
}

TEST(GoalCheckpoint, SpentTimeBudgetComesBackAtItsCap) {
    struct Case {
        std::uint64_t elapsed_secs;
        GoalPhase phase;
    };
    // One second either side of the change: 600 of 600 s is spent and comes back at its cap, 599
    // leaves one second and comes back merely paused.
    const Case cases[] = {{600, GoalPhase::PausedAtCap}, {599, GoalPhase::Paused}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.elapsed_secs);
        CheckpointSession s;
        GoalProgress paused = checkpoint_goal();
        paused.active = false;
        paused.phase = GoalPhase::Paused;
        paused.elapsed_secs = c.elapsed_secs;
        paused.report.time_limit_secs = 600;
        s.place(s.current_checkpoint(paused));
        // Less than a second adds nothing, so the elapsed values in the table reach the restore
        // unchanged.
        s.clock.advance(milliseconds(400));
        const GoalProgress read = goal_checkpoint::read_back(s.writer, s.clock).value().value();
        const Clock::MonoTime now = s.clock.mono_now();
        const GoalController goal = goal::restore_from_checkpoint(9, read, now);
        EXPECT_EQ(goal.phase, c.phase);
        EXPECT_FALSE(goal.active);
        if (c.phase == GoalPhase::Paused) {
            // The deadline is rebuilt from the time left, 600 - 599 = 1 s, counted from the new
            // instant, because the monotonic clock of an earlier run means nothing here.
            EXPECT_EQ(goal.deadline, now + seconds(1));
        } else {
            EXPECT_EQ(goal.outcome, static_cast<std::uint8_t>(GoalOutcome::Stopped));
            EXPECT_EQ(goal.last_reason, std::string(kRestoredAtTimeCapReason));
        }
    }
}

// A link planted where the checkpoint lives is neither followed on reading nor written through; a
// writer killed mid-write leaves only its temporary file, which the reader never looks at.
TEST(GoalCheckpoint, PlantedLinksAndKilledWritersLeaveNoTornOrForeignFile) {
    {
        CheckpointSession s;
        const fs::path elsewhere = s.root / "elsewhere.json";
        // The target is a valid checkpoint for this very session, so a refusal can't come from its
        // content and must come from the link.
        const std::string foreign = goal_json::encode_checkpoint(s.current_checkpoint(checkpoint_goal())).value();
        testing_support::write_plain(elsewhere, foreign);
        fs::create_symlink(elsewhere, s.controller());

        const auto read = goal_checkpoint::read_back(s.writer, s.clock);
        EXPECT_FALSE(read) << "a link is not read as the session's checkpoint";
        // The failed read blocked the writer. Without clearing that, the write below would return
        // nothing and the link would never be tried.
        s.writer.blocked_reason.reset();
        s.publish(checkpoint_goal("written through a link?"));
        EXPECT_TRUE(s.write());
        // The write neither replaces the link nor reaches its target; it fails and says so.
        EXPECT_TRUE(fs::is_symlink(s.controller()));
        EXPECT_EQ(testing_support::read_file(elsewhere), foreign) << "the link's target keeps its bytes";
    }
    {
        CheckpointSession s;
        GoalProgress first = checkpoint_goal("first");
        first.active = false;
        first.phase = GoalPhase::Paused;
        s.publish(first);
        ASSERT_EQ(s.write(), std::nullopt);
        const std::string whole = testing_support::read_file(s.controller());
        // What a writer killed before its rename leaves behind: a torn temporary file.
        testing_support::write_plain(s.dir / ("." + std::string(kCheckpointSessionId) + ".controller.99999.0.tmp"),
                                     whole.substr(0, whole.size() / 2));
        auto read = goal_checkpoint::read_back(s.writer, s.clock);
        ASSERT_TRUE(read) << read.error().to_string();
        ASSERT_TRUE(*read);
        EXPECT_EQ((*read)->condition, "first");

        GoalProgress second = first;
        second.condition = "second";
        s.publish(second);
        // The leftover temporary file doesn't get in the way of the next write either.
        ASSERT_EQ(s.write(), std::nullopt);
        EXPECT_EQ(goal_json::decode_checkpoint(testing_support::read_file(s.controller())).value().progress.condition,
                  "second");
    }
}

// Counters at their top stay there when the time away is added, whatever the saved instant says.
TEST(GoalCheckpoint, TimeAwaySaturatesAndIgnoresAClockThatWentBack) {
    struct Case {
        const char* name;
        std::uint64_t elapsed;
        std::int64_t saved_at_ms;  // relative to now, except for the extremes
        bool absolute;
        std::uint64_t expected_elapsed;
    };
    constexpr auto kTop = std::numeric_limits<std::uint64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    // In the last row, now minus the earliest instant is too large for a signed 64-bit number. The
    // difference stops at the largest one, 9'223'372'036'854'775'807 ms, which adds
    // 9'223'372'036'854'775 whole seconds to the 7. In the first row the 5 s away must not wrap
    // the full counter to 4.
    const Case cases[] = {
        {"elapsed at its top", kTop, -5'000, false, kTop},
        {"clock went back an hour", 7, 3'600'000, false, 7},
        {"saved at the earliest instant", 7, kMin, true,
         7 + static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CheckpointSession s;
        GoalProgress paused = checkpoint_goal();
        paused.active = false;
        paused.phase = GoalPhase::Paused;
        paused.elapsed_secs = c.elapsed;
        GoalCheckpoint checkpoint = s.current_checkpoint(paused);
        // The extreme value is used as it is, since adding it to the current time would no longer
        // be the earliest instant.
        checkpoint.saved_at_ms = c.absolute ? c.saved_at_ms : checkpoint.saved_at_ms + c.saved_at_ms;
        s.place(checkpoint);
        auto read = goal_checkpoint::read_back(s.writer, s.clock);
        ASSERT_TRUE(read) << read.error().to_string();
        ASSERT_TRUE(*read);
        EXPECT_EQ((*read)->elapsed_secs, c.expected_elapsed);
    }
}

// The working directory is compared as a folder, not as a spelling: a trailing or doubled separator
// must not strand a paused goal behind the mismatch text for good.
TEST(GoalCheckpoint, WorkingDirectoryIsComparedAsAFolder) {
    struct Case {
        const char* saved;
        bool restored;
    };
    // The fixture never creates /work/project, so the spellings must match without the folder
    // being there. A parent step leads to another folder, and a relative path is not taken for the
    // absolute one.
    const Case cases[] = {
        {"/work/project", true},
        {"/work/project/", true},
        {"/work//project", true},
        {"/work/./project", true},
        {"/work/projects", false},
        {"/work/project/..", false},
        {"work/project", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.saved);
        CheckpointSession s;
        GoalCheckpoint checkpoint = s.current_checkpoint(checkpoint_goal());
        checkpoint.working_dir = c.saved;
        s.place(checkpoint);
        const auto read = goal_checkpoint::read_back(s.writer, s.clock);
        EXPECT_EQ(read.has_value(), c.restored) << (read ? "" : read.error().to_string());
        // The writer is blocked exactly when the restore is refused: a harmless spelling must not
        // stop later saves, and a real mismatch must not be overwritten.
        EXPECT_EQ(s.writer.blocked_reason.has_value(), !c.restored);
    }
}

}  // namespace
}  // namespace quorvel::coding::runtime
