// A goal across a restart: a runtime bound to a session with a controller checkpoint brings the
// goal back paused, reports it, and refuses a checkpoint that is not its own.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "../../base/temp_dir.hpp"
#include "capabilities/session/event_log.hpp"
#include "capabilities/session/locks.hpp"
#include "coding/parts/new_session_records.hpp"
#include "coding/runtime/goal_checkpoint.hpp"
#include "coding/runtime/goal_checkpoint_upkeep.hpp"
#include "coding/runtime/goal_progress_json.hpp"
#include "coding/runtime/goal_report.hpp"
#include "coding/runtime/runtime_channels.hpp"
#include "coding/runtime/runtime_command.hpp"
#include "coding/runtime/runtime_state.hpp"
#include "coding/runtime/status_queries.hpp"
#include "goal_loop_checks.hpp"
#include "support/scripted_runtime.hpp"

namespace quorvel::coding::runtime {
namespace {

namespace fs = std::filesystem;
namespace restart_session = capabilities::session;

// Default id of the session a test creates, and the id pursuing_checkpoint fills in.
// RestartSession::place overwrites the latter, so a checkpoint can also be placed in a session
// with another id.
constexpr std::string_view kRestartId = "47474747-4747-4474-8474-474747474747";
// The same folder goes into the session record, the bound store, the settings and the checkpoint.
// A checkpoint placed unchanged therefore belongs to the session, and changing this one value is
// enough to make it foreign.
constexpr std::string_view kRestartDir = "/work/restart-project";

// A native session on disk whose checkpoint a test writes before a runtime binds it.
struct RestartSession {
    // Takes the lease before creating the session, because create_event_session is handed that
    // lease. The log has to exist from here on, since place() reads its marker.
    explicit RestartSession(std::string_view session_id = kRestartId) : id(session_id) {
        dir = root / "sessions";
        fs::create_directories(dir);
        auto held = restart_session::acquire_lease(dir, id);
        EXPECT_TRUE(held);
        lease = *held;
        auto meta = parts::new_session_record(id, std::string(kRestartDir), 1000);
        meta.owner = restart_session::StorageOwner::Native;
        EXPECT_TRUE(restart_session::create_event_session(dir, *lease, parts::new_session_stamp(id), meta));
    }

    fs::path controller() const { return dir / (id + ".controller"); }

    // Stamps the session's own id and current log marker over whatever the caller set, then writes
    // the encoded checkpoint to the controller path. The working folder is left alone, so a test
    // can make that the one thing that does not match.
    void place(GoalCheckpoint checkpoint) {
        checkpoint.session_id = id;
        checkpoint.marker = goal_checkpoint::log_marker(dir, id).value();
        testing_support::write_plain(controller(), goal_json::encode_checkpoint(checkpoint).value());
    }

    // Binds the runtime's parts to this session, as a resumed start does.
    std::function<void(RuntimeState&)> bind() {
        // Captures this, so the RestartSession must outlive every call of the returned function.
        // The tests declare the session before the runtime for that reason.
        return [this](RuntimeState& state) {
            auto store = std::make_shared<parts::SessionStore>();
            store->dir = dir;
            store->working_dir = kRestartDir;
            // Each call builds a fresh store but hands over the same lease, so two runtimes can be
            // bound to one session in turn without acquiring it again.
            state.parts->session.session_store = store;
            state.parts->session.session_id = id;
            state.parts->session.event_session = lease;
            state.config.settings.working_dir = kRestartDir;
        };
    }

    std::string id;
    testing_support::TempDir root;
    fs::path dir;
    // Declared last, so this reference to the lease is dropped before the temporary folder that
    // holds the session goes away.
    std::shared_ptr<restart_session::SessionLease> lease;
};

// A goal in mid-pursuit, with a different number in nearly every counter so that a mix-up shows in
// the report text. Only the save time varies: it decides how many seconds a restore adds to the
// 100 already elapsed.
GoalCheckpoint pursuing_checkpoint(std::int64_t saved_at_ms) {
    GoalCheckpoint checkpoint;
    checkpoint.saved_at_ms = saved_at_ms;
    checkpoint.session_id = std::string(kRestartId);
    checkpoint.working_dir = std::string(kRestartDir);
    GoalProgress& progress = checkpoint.progress;
    progress.active = true;
    progress.phase = GoalPhase::Pursuing;
    progress.round = 3;
    progress.max_rounds = 10;
    progress.elapsed_secs = 100;
    progress.condition = "keep the tests green";
    progress.evaluation_ready = true;
    progress.report.usage = GoalTokenUsage{1000, 200, 50};
    progress.report.provider_recoveries = 1;
    progress.report.tool_calls = 7;
    // Set separately from the usage above; 1000 + 200 gives the 1200 that the report is expected
    // to print.
    progress.report.tokens = 1200;
    progress.report.waiting_secs = 12;
    return checkpoint;
}

// The answer has two layers: the outer result says whether a reply arrived, the inner one whether
// there was a report. Tests therefore check "report && *report" for a text and "report &&
// !*report" for a refusal.
Result<RuntimeAnswer<std::string>> ask_report(quorvel::testing::ScriptedRuntime& runtime) {
    return runtime.ask<std::string>([](auto reply) { return command::GoalReport{std::move(reply)}; });
}

// Skips goal events that carry no progress. It returns a copy, so callers can pass a temporary
// event list and keep the result.
std::optional<GoalProgress> first_goal_event(const std::vector<LiveEvent>& events) {
    for (const LiveEvent& event : events) {
        if (const auto* goal = std::get_if<live::GoalProgressChanged>(&event); goal && goal->progress) return *goal->progress;
    }
    return std::nullopt;
}

TEST(GoalCheckpoint, RestartBringsTheGoalBackPausedWithItsReport) {
    RestartSession session;
    quorvel::testing::ScriptedRuntimeOptions options;
    // The runtime is built but not started, so the checkpoint can be dated by the runtime's own
    // clock and be on disk before anything looks for it.
    options.deferred_start = true;
    options.prepare = session.bind();
    quorvel::testing::ScriptedRuntime runtime(options);
    // Saved 90,900 ms before the runtime's present. Only whole seconds count, so the restored goal
    // shows 100 + 90 = 190 elapsed seconds.
    session.place(pursuing_checkpoint(static_cast<std::int64_t>(now_unix_ms(runtime.clock)) - 90'900));
    runtime.start();

    const std::optional<GoalProgress> restored = first_goal_event(runtime.events_through(24));
    ASSERT_TRUE(restored);
    // The file on disk says Pursuing and active, so these values can only come from the restore.
    // The goal is paused, not finished, hence no terminal outcome.
    EXPECT_EQ(restored->phase, GoalPhase::Paused);
    EXPECT_FALSE(restored->active);
    EXPECT_EQ(restored->terminal, std::nullopt);
    EXPECT_EQ(restored->elapsed_secs, 190U) << "90.9 s away adds 90";
    EXPECT_EQ(restored->last_reason, std::string(kRestoredPausedReason));

    const auto report = ask_report(runtime);
    ASSERT_TRUE(report && *report);
    // Compares the whole text. Round 3/10, 7 tool calls, 1200 tokens, 1 recovery and 12 seconds of
    // waiting come straight from pursuing_checkpoint; only the 190 seconds and the reason were
    // produced by the restore.
    EXPECT_EQ(**report,
              "目标：keep the tests green\n\n状态：Paused\n\n回合：3/10 · 累计经过 190 秒\n工具调用：7 · tokens：1200\n"
              "主任务恢复：1 次 · 评估：0 次 · 已观测等待：12 秒\n"
              "原因：目标已恢复并暂停；先核对工作进度，再发送消息继续；已完成主工作可用 /goal recheck 仅重评估。\n"
              "可用 /goal recheck 仅重新评估，不执行主任务。统计来自已保存检查点，中断前未保存的统计可能未计入。");

    ASSERT_TRUE(ask_report(runtime));  // one more pass: the paused goal has been saved by now
    // The file was placed with Pursuing and 100 seconds, so reading back Paused and 190 proves it
    // was rewritten. The round stays at 3 because restoring does not advance the goal.
    const GoalCheckpoint saved =
        goal_json::decode_checkpoint(testing_support::read_file(session.controller())).value();
    EXPECT_EQ(saved.progress.phase, GoalPhase::Paused);
    EXPECT_EQ(saved.progress.elapsed_secs, 190U);
    EXPECT_EQ(saved.progress.round, 3U);
}

TEST(GoalCheckpoint, ForeignCheckpointIsReportedKeptAndReleasesAHeldTurn) {
    RestartSession session;
    quorvel::testing::ScriptedRuntimeOptions options;
    options.deferred_start = true;
    // Runs the normal binding first, then makes the state look as if turn 5 were in flight and its
    // end held back. The 5 and the 3 reappear below as the turn and code of the TurnEnded event.
    options.prepare = [bind = session.bind()](RuntimeState& state) {
        bind(state);
        state.active_turn = 5;
        state.turn_in_flight = true;
        state.held_turn = HeldTurn{nullptr, 3, {}};
    };
    quorvel::testing::ScriptedRuntime runtime(options);
    GoalCheckpoint foreign = pursuing_checkpoint(static_cast<std::int64_t>(now_unix_ms(runtime.clock)));
    // place() supplies the right session id and marker, so the folder is the only reason left for
    // refusing this checkpoint.
    foreign.working_dir = "/work/elsewhere";
    session.place(foreign);
    // Taken before the start, so the comparison at the end shows that a refused checkpoint is
    // neither rewritten nor removed.
    const std::string bytes = testing_support::read_file(session.controller());
    runtime.start();

    const std::vector<LiveEvent> events = runtime.events_through(34);
    ASSERT_FALSE(events.empty());
    const auto* notice = std::get_if<live::Notice>(&events.back());
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->text, std::string(kGoalRestoreUnavailable) + std::string(kGoalCheckpointMismatch));
    EXPECT_EQ(first_goal_event(events), std::nullopt) << "no goal comes back";
    // Points into the events vector, which is const and lives to the end of the test. The loop
    // keeps the last TurnEnded it finds.
    const live::TurnEnded* released = nullptr;
    for (const LiveEvent& event : events) {
        if (const auto* ended = std::get_if<live::TurnEnded>(&event)) released = ended;
    }
    ASSERT_TRUE(released) << "the held turn is released";
    EXPECT_EQ(released->turn, 5U);
    EXPECT_EQ(released->code, 3);

    const auto report = ask_report(runtime);
    ASSERT_TRUE(report && !*report);
    EXPECT_EQ(report->error().kind(), RuntimeError::Kind::GoalUnavailable);
    // The report gives the bare reason, while the notice above puts kGoalRestoreUnavailable in
    // front of the same text.
    EXPECT_EQ(report->error().text(), kGoalCheckpointMismatch);
    EXPECT_EQ(testing_support::read_file(session.controller()), bytes);
}

TEST(GoalCheckpoint, FailedSaveEndsTheLiveGoal) {
    RestartSession session;
    quorvel::testing::ScriptedRuntimeOptions options;
    options.deferred_start = true;
    options.prepare = session.bind();
    quorvel::testing::ScriptedRuntime runtime(options);
    session.place(pursuing_checkpoint(static_cast<std::int64_t>(now_unix_ms(runtime.clock))));
    runtime.start();
    // Waits until the goal is back before touching the file. Swapping it earlier could make the
    // restore fail instead of the save this test is about.
    ASSERT_TRUE(first_goal_event(runtime.events_through(24)));

    // The restored goal is saved at the next pass: a folder in the file's place makes that fail.
    fs::remove(session.controller());
    // The old file has to be removed first, because create_directory cannot replace a regular
    // file.
    fs::create_directory(session.controller());
    const auto live = ask_report(runtime);
    ASSERT_TRUE(live && *live) << "answered before the pass that saves";

    const std::vector<LiveEvent> events = runtime.events_through(34);
    // The restored, paused goal was already taken from the queue by the earlier events_through
    // call, so the first goal event here is the one that ends it.
    const std::optional<GoalProgress> ended = first_goal_event(events);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->phase, GoalPhase::Ended);
    EXPECT_EQ(ended->terminal, GoalOutcome::Failed);
    ASSERT_TRUE(ended->last_reason);
    // rfind with position 0 can match only at the start, so a result of 0 means the text begins
    // with this prefix.
    EXPECT_EQ(ended->last_reason->rfind(kGoalCheckpointUnusable, 0), 0U) << *ended->last_reason;
    const auto* notice = std::get_if<live::Notice>(&events.back());
    ASSERT_TRUE(notice);
    // Has to be an ASSERT: the substr below throws if the text is shorter than the prefix, and a
    // matching prefix rules that out.
    ASSERT_EQ(notice->text.rfind(kGoalRestoreUnavailable, 0), 0U) << notice->text;
    const std::string failure = notice->text.substr(kGoalRestoreUnavailable.size());
    EXPECT_FALSE(failure.empty());
    // One failure text is expected in three places: after one prefix in the notice, after another
    // in the goal's last reason, and bare in the report's error.
    EXPECT_EQ(*ended->last_reason, std::string(kGoalCheckpointUnusable) + failure);

    const auto report = ask_report(runtime);
    ASSERT_TRUE(report && !*report);
    EXPECT_EQ(report->error().kind(), RuntimeError::Kind::GoalUnavailable);
    EXPECT_EQ(report->error().text(), failure);
    EXPECT_TRUE(fs::is_directory(session.controller()));
}

TEST(GoalCheckpoint, ReleaseSavesTheGoalAndToldWhenThatFails) {
    // Each pass builds its own session and runtime, so the folder left by the failing case cannot
    // affect the other.
    for (const bool writable : {true, false}) {
        SCOPED_TRACE(writable ? "writable" : "a folder in the file's place");
        RestartSession session;
        quorvel::testing::ScriptedRuntimeOptions options;
        options.deferred_start = true;
        options.prepare = session.bind();
        quorvel::testing::ScriptedRuntime runtime(options);
        session.place(pursuing_checkpoint(static_cast<std::int64_t>(now_unix_ms(runtime.clock))));
        runtime.start();
        ASSERT_TRUE(first_goal_event(runtime.events_through(24)));
        if (!writable) {
            fs::remove(session.controller());
            fs::create_directory(session.controller());
        }
        // The release is sent without waiting for a reply; wait_ended is what guarantees that the
        // runtime has finished before the events and the file are examined.
        runtime.send_unanswered(command::Release{runtime.generation()});
        EXPECT_NE(runtime.wait_ended().state, kLifecycleRunning);

        std::optional<std::string> notice;
        for (const LiveEvent& event : runtime.queued_events()) {
            if (const auto* told = std::get_if<live::Notice>(&event)) notice = told->text;
        }
        if (writable) {
            // A save that works on the way out is silent; only a failed one produces a notice.
            EXPECT_EQ(notice, std::nullopt);
            const GoalCheckpoint saved =
                goal_json::decode_checkpoint(testing_support::read_file(session.controller())).value();
            EXPECT_EQ(saved.progress.phase, GoalPhase::Paused) << "the restored goal was saved on the way out";
        } else {
            ASSERT_TRUE(notice);
            EXPECT_EQ(notice->rfind(kGoalCheckpointSaveFailed, 0), 0U) << *notice;
        }
    }
}

// Uses no scripted runtime: the test owns the state and calls upkeep itself, so each pass happens
// exactly where it is written.
TEST(GoalCheckpoint, RebindSavesForTheOldSessionAndRestoresTheNewOne) {
    RestartSession first;
    RestartSession second("48484848-4848-4484-8484-484848484848");
    auto channels = new_runtime_channels();
    RuntimeState state(std::move(channels.runtime), async::make_unbounded_channel<WakeupRequest>().second);
    ManualClock clock;
    state.clock = &clock;
    // bind() writes through state.parts, so the parts must exist before it is called. The same
    // pair of steps is repeated for the second session.
    state.parts.emplace();
    first.bind()(state);
    first.place(pursuing_checkpoint(static_cast<std::int64_t>(now_unix_ms(clock))));
    GoalCheckpoint ended = pursuing_checkpoint(static_cast<std::int64_t>(now_unix_ms(clock)));
    ended.progress.active = false;
    ended.progress.phase = GoalPhase::Satisfied;
    ended.progress.terminal = GoalOutcome::Met;
    // The checkpoint was built with the first session's id; place() replaces it with the second's,
    // so it is accepted there.
    second.place(ended);

    goal_checkpoint::upkeep(state);
    ASSERT_TRUE(goal_checkpoint::live_goal_progress(state));
    fs::remove(first.controller());
    fs::create_directory(first.controller());  // the old session's last save fails

    // Fresh parts no longer mention the first session. The next upkeep must save for it from what
    // state.goal_checkpoint kept, and then restore the second session, all in one call.
    state.parts.emplace();
    second.bind()(state);
    goal_checkpoint::upkeep(state);
    std::vector<std::string> notices;
    while (auto event = channels.front_end.live_events.try_recv()) {
        if (const auto* notice = std::get_if<live::Notice>(&*event)) notices.push_back(notice->text);
    }
    // Exactly one notice: the failed save for the old session is reported once, and restoring a
    // finished goal adds none.
    ASSERT_EQ(notices.size(), 1U);
    EXPECT_EQ(notices[0].rfind(kLeavingSessionUnsaved, 0), 0U) << notices[0];
    EXPECT_EQ(state.goal_checkpoint.blocked_reason, std::nullopt) << "the new binding writes again";
    // Copies the shared pointer out while the lock is held. The lock ends with this statement, and
    // the copy keeps the progress alive for the checks.
    const std::shared_ptr<const GoalProgress> shown = *state.ends.emitter.latest_goal_progress->lock();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->phase, GoalPhase::Satisfied) << "the new session's finished goal feeds the report";

    state.parts.emplace();  // unbound: the projection is emptied
    goal_checkpoint::upkeep(state);
    EXPECT_EQ(*state.ends.emitter.latest_goal_progress->lock(), nullptr);
    EXPECT_FALSE(state.goal_checkpoint.binding.has_value());
}

TEST(GoalCheckpoint, FinishedGoalOnlyFeedsTheReport) {
    RestartSession session;
    quorvel::testing::ScriptedRuntimeOptions options;
    options.deferred_start = true;
    options.prepare = session.bind();
    quorvel::testing::ScriptedRuntime runtime(options);
    // Saved 60 seconds in the past so that ageing would show: a goal that aged would report 160
    // seconds, not the 100 checked below.
    GoalCheckpoint ended = pursuing_checkpoint(static_cast<std::int64_t>(now_unix_ms(runtime.clock)) - 60'000);
    ended.progress.active = false;
    ended.progress.phase = GoalPhase::Ended;
    ended.progress.terminal = GoalOutcome::Cancelled;
    ended.progress.last_reason = "stopped";
    session.place(ended);
    const std::string bytes = testing_support::read_file(session.controller());
    runtime.start();

    const auto report = ask_report(runtime);
    ASSERT_TRUE(report && *report);
    EXPECT_NE((*report)->find("状态：Ended\n"), std::string::npos) << **report;
    EXPECT_NE((*report)->find("累计经过 100 秒"), std::string::npos) << "a finished goal does not age";
    EXPECT_NE((*report)->find("原因：stopped\n"), std::string::npos);
    // A second request gives the runtime another pass in which it could have written the file,
    // which makes the byte comparison below meaningful.
    ASSERT_TRUE(ask_report(runtime));
    EXPECT_EQ(testing_support::read_file(session.controller()), bytes) << "nothing changed, nothing written";
    for (const LiveEvent& event : runtime.queued_events()) {
        EXPECT_FALSE(std::holds_alternative<live::GoalProgressChanged>(event)) << "no goal is resumed";
    }
}

TEST(GoalCheckpoint, AGoalStartedThroughTheHandleIsBackPausedAfterARestart) {
    RestartSession session;
    {
        quorvel::testing::ScriptedRuntimeOptions options;
        options.prepare = session.bind();
        quorvel::testing::ScriptedRuntime runtime(options);
        // Each prompt is answered with a started turn that never ends, so the goal is still in its
        // first round when the runtime is released.
        runtime.script->react = [](const EngineCommand& command, quorvel::testing::EngineScript& script) {
            if (std::holds_alternative<harness::frontend::Prompt>(command)) script.push(harness::frontend::TurnStarted{1});
        };
        const RuntimeAnswer<void> started = goal_loop_checks::start_goal(runtime, "keep the tests green");
        ASSERT_TRUE(started) << started.error().display();
        // Waits for the first round's prompt to reach the engine, so the release interrupts a goal
        // that is really under way.
        ASSERT_TRUE(runtime.wait_for_engine_commands(1));
        ASSERT_TRUE(fs::is_regular_file(session.controller())) << "the goal is saved when it starts";
        runtime.send_unanswered(command::Release{runtime.generation()});
        ASSERT_NE(runtime.wait_ended().state, kLifecycleRunning);
    }

    quorvel::testing::ScriptedRuntimeOptions options;
    // The first runtime was destroyed at the end of the block above, and the session with its
    // lease and file lives on. No deferred start is needed, as the checkpoint is already on disk.
    options.prepare = session.bind();
    quorvel::testing::ScriptedRuntime restarted(options);
    const std::optional<GoalProgress> restored = first_goal_event(restarted.events_through(24));
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->phase, GoalPhase::Paused);
    EXPECT_FALSE(restored->active);
    EXPECT_EQ(restored->condition, "keep the tests green");
    EXPECT_EQ(restored->last_reason, std::string(kRestoredPausedReason));
    EXPECT_TRUE(restarted.script->commands().empty()) << "a restored goal sends nothing by itself";

    const auto report = ask_report(restarted);
    ASSERT_TRUE(report && *report);
    // No turn ended before the release, so every counter is 0 and the round reads 0/300. The
    // closing line also differs from the first test: it asks for unconfirmed operations to be
    // checked and does not offer a recheck.
    EXPECT_EQ(**report,
              "目标：keep the tests green\n\n状态：Paused\n\n回合：0/300 · 累计经过 0 秒\n工具调用：0 · tokens：0\n"
              "主任务恢复：0 次 · 评估：0 次 · 已观测等待：0 秒\n"
              "原因：目标已恢复并暂停；先核对工作进度，再发送消息继续；已完成主工作可用 /goal recheck 仅重评估。\n"
              "续接前请核对未确认完成的操作。统计来自已保存检查点，中断前未保存的统计可能未计入。");
}

TEST(GoalCheckpoint, AGoalWhoseFirstSaveFailsEndsFailedAndIsNotInstalled) {
    RestartSession session;
    quorvel::testing::ScriptedRuntimeOptions options;
    options.prepare = session.bind();
    quorvel::testing::ScriptedRuntime runtime(options);
    // Must come before the folder is made. Otherwise the runtime could meet the folder while
    // looking for a checkpoint to restore, and not at the goal's first save.
    ASSERT_TRUE(ask_report(runtime));  // bound by now, with nothing to restore
    fs::create_directory(session.controller());  // a folder in the file's place

    const RuntimeAnswer<void> started = goal_loop_checks::start_goal(runtime, "keep the tests green");
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind(), RuntimeError::Kind::GoalUnavailable);
    const std::string failure = started.error().text();
    EXPECT_FALSE(failure.empty());

    const std::vector<GoalProgress> goals = goal_loop_checks::goal_records(runtime.queued_events());
    ASSERT_FALSE(goals.empty());
    EXPECT_EQ(goals.back().phase, GoalPhase::Ended);
    EXPECT_EQ(goals.back().terminal, GoalOutcome::Failed);
    // The event and the error returned to the caller carry the same failure text, here behind a
    // fixed prefix.
    EXPECT_EQ(goals.back().last_reason, "目标检查点写入失败：" + failure);
    auto status = runtime.ask<Shared<GoalAndLoopStatusAnswer>>(
        [](auto reply) { return command::GoalAndLoopStatus{0, std::move(reply)}; });
    // Three layers are checked before use: a reply arrived, it is not an error, and the shared
    // answer is not null.
    ASSERT_TRUE(status && *status && **status);
    EXPECT_EQ((**status)->goal, nullptr) << "no goal is installed";
    EXPECT_TRUE(runtime.script->commands().empty()) << "no first round is sent";
    EXPECT_TRUE(fs::is_directory(session.controller()));
}

// Default options bind no session here. The error kind is the same as for a refused checkpoint or
// a failed save, so only the text tells the cases apart.
TEST(GoalCheckpoint, ReportWithoutAnyGoal) {
    quorvel::testing::ScriptedRuntime runtime;
    const auto report = ask_report(runtime);
    ASSERT_TRUE(report && !*report);
    EXPECT_EQ(report->error().kind(), RuntimeError::Kind::GoalUnavailable);
    EXPECT_EQ(report->error().text(), kNoGoalReport);
}

}  // namespace
}  // namespace quorvel::coding::runtime
