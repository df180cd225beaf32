// The state record of a coding runtime's main task: what it was handed at spawn and what it keeps.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/async/channel.hpp"
#include "base/async/doorbell.hpp"
#include "base/clock.hpp"
#include "base/guarded.hpp"
#include "capabilities/provider/provider.hpp"
#include "coding/parts/runtime_parts.hpp"
#include "coding/runtime/answer_images.hpp"
#include "coding/runtime/engine.hpp"
#include "coding/runtime/event_dispatch_accounting.hpp"
#include "coding/runtime/follow_up.hpp"
#include "coding/runtime/goal_backoff.hpp"
#include "coding/runtime/goal_checkpoint.hpp"
#include "coding/runtime/goal_feeds.hpp"
#include "coding/runtime/goal_loop.hpp"
#include "coding/runtime/goal_provider_error.hpp"
#include "coding/runtime/goal_questions.hpp"
#include "coding/runtime/harness_kit.hpp"
#include "coding/runtime/job_watch.hpp"
#include "coding/runtime/live_emitter.hpp"
#include "coding/runtime/loop_progress.hpp"
#include "coding/runtime/loop_timer.hpp"
#include "coding/runtime/mode_switch.hpp"
#include "coding/runtime/queued_notices.hpp"
#include "coding/runtime/select_outputs.hpp"
#include "coding/runtime/runtime_channels.hpp"
#include "coding/runtime/runtime_command.hpp"
#include "coding/runtime/runtime_limits.hpp"
#include "coding/runtime/status_word.hpp"
#include "coding/runtime/turn_end_code.hpp"
#include "coding/runtime/turn_totals.hpp"
#include "coding/runtime/wakeup.hpp"
#include "harness/frontend.hpp"
#include "plexus/app.hpp"

namespace quorvel::coding::team {
class TeamManager;
}

namespace quorvel::coding::runtime {

class AutomationDispatcher;

inline constexpr std::uint8_t kNoProviderReason = 0xFF;
inline constexpr std::uint8_t kNoEndCode = kNoTurnEndCode;

// An input delivered into a running turn, remembered until the model reports it applied.
struct SteeredEntry {
    SteeredInput input;
    EngineCommand sent;
    std::uint64_t generation = 0;
};

// A foreground question's deadline and the question's arguments.
struct QuestionDeadline {
    Clock::MonoTime deadline;
    std::string arguments;
};

// Starts one evaluation of the goal over a turn's messages; its outcome goes to the sender. Tests
// replace the model call; empty: the configured evaluator.
using GoalEvaluatorStarter = std::function<void(std::uint64_t epoch, const GoalController& goal,
                                                std::span<const kernel::Message> messages,
                                                async::Sender<EvaluatorOutcome> outcomes)>;

// Per-turn accounting: when the turn started, its totals so far, and the active time a turn carried
// over from an earlier engine turn of the same generation.
struct TurnAccounting {
    std::optional<Clock::MonoTime> started;
    TurnTotals totals;
    TurnDuration carried;
    std::uint64_t carried_generation = 0;
};

struct RuntimeState {
    RuntimeState(RuntimeEnds ends, async::Receiver<WakeupRequest> wakeups)
        : ends(std::move(ends)), wakeups(std::move(wakeups)) {}

    // ---- handed over at spawn ----
    // The command receiver, the kernel-command receiver, the shared records and the live emitter.
    RuntimeEnds ends;
    async::Receiver<WakeupRequest> wakeups;
    std::optional<parts::RuntimeParts> parts;  // absent after a failed rebuild
    RuntimeConfig config;
    std::shared_ptr<plexus::App> app;
    std::unique_ptr<Engine> engine;  // absent when the app could not be started
    std::shared_ptr<capabilities::provider::Provider> provider;
    HarnessKit harness_kit;
    std::shared_ptr<std::atomic<bool>> loop_active;
    std::shared_ptr<LiveViewCell> live_view;
    Clock* clock = &system_clock();
    async::Doorbell doorbell = async::Doorbell::make();
    RuntimePhase start_phase = RuntimePhase::Idle;

    // ---- kept by the task ----
    std::uint64_t generation = 0;
    std::uint64_t turn_counter = 0;
    std::optional<std::uint64_t> active_turn;
    std::optional<TurnRecord> turn_record;
    RuntimePhase phase = RuntimePhase::Idle;

    bool commands_open = true;
    // A release or the stop sequence has begun: a handler fault from here on ends the task.
    bool ending = false;
    bool quiesced = false;
    bool agent_ready = true;
    bool agent_stopped = false;
    bool stop_timed_out = false;
    std::uint8_t exit_byte = 1;
    bool turn_in_flight = false;
    bool snapshot_requested = false;
    bool cancellation_pending = false;
    std::uint8_t turn_end_code = kNoEndCode;
    std::uint8_t provider_reason = kNoProviderReason;

    std::optional<kernel::session::Intervention> pending_intervention;
    std::vector<Reply<SnapshotAnswer>> snapshot_waiters;

    // Requests to the person: open ones by request number (their kind), answered ones, and the
    // deadlines of foreground questions; all belong to `question_generation`.
    std::map<std::uint64_t, std::string> open_requests;
    std::set<std::uint64_t> answered_requests;
    std::map<std::uint64_t, QuestionDeadline> question_deadlines;
    std::uint64_t question_generation = 0;
    // The goal questions: asked during a goal, answered whenever the person gets to them.
    GoalQuestionRegistry goal_questions;
    // Where new goal question ids are drawn from: random UUIDs unless a test scripts them.
    std::function<std::string()> goal_question_uuids;

    std::uint64_t conversation_revision = 0;
    // The latest conversation of a runtime without a stored session.
    std::shared_ptr<const kernel::SessionSnapshot> in_memory_conversation;
    std::deque<SteeredEntry> steered_history;
    TurnAccounting accounting;
    std::vector<std::string> pending_notes;
    // The engine's operations in flight and the context size last reported.
    KeyedProgress keyed_progress;
    ContextCell context_cell;
    // Shell starts whose background job must report its end, and the jobs awaited so.
    std::set<std::string> watched_shell_starts;
    JobWatch job_watch;
    // The goal and the loop (at most one of each), and the turn end they hold.
    std::optional<GoalController> goal;
    std::optional<LoopController> loop;
    std::optional<HeldTurn> held_turn;
    // The wake-up the model scheduled for the loop's next round, taken at the round's end.
    std::optional<WakeupRequest> loop_wakeup;
    // The loop timers' wake-ups, and the last id given to a goal or a loop (they share one count).
    LoopWakeupFeed loop_wakeups = LoopWakeupFeed::make();
    std::uint64_t goal_loop_ids = 0;
    // Evaluation outcomes and recovery wake-ups of the goal's background work.
    GoalFeeds goal_feeds = GoalFeeds::make();
    GoalEvaluatorStarter goal_evaluator;
    // The generation whose evaluation, or whose watch of a requested background job, the goal's
    // held turn waits on; none when it waits on neither. A generation change drops that verdict or
    // job watch, so the turn is evaluated again.
    std::optional<std::uint64_t> goal_evaluation_generation;
    // The generation the goal's recovery timer was started under; its wake-up counts only there, so
    // a generation change during the wait starts the timer again for what is left of it.
    std::optional<std::uint64_t> goal_timer_generation;
    // The back-off's random factor; tests fix it.
    BackoffJitter backoff_jitter = random_backoff_jitter();
    // The recovery timers started so far.
    std::uint64_t goal_timers_started = 0;
    // How the last provider failure of the turn reads for recovery: 0 final, 1 transient, 2 none;
    // and the server's wait, in whole seconds.
    std::uint8_t provider_error_class = kNoProviderFailure;
    std::optional<std::uint64_t> provider_retry_after_secs;
    // The tool call each shown request belongs to; its end withdraws the request.
    std::map<std::uint64_t, std::string> request_calls;
    // The members the `team` tool runs for the session; none until it has started one.
    std::shared_ptr<team::TeamManager> team_manager;

    // Describes the pictures of an answer in words before the engine gets it; none while no
    // describing model is set up.
    ImagePredescriber image_predescriber;

    bool mcp_reconnect_in_flight = false;
    // A reconfiguration or rebuild is under way (at most one at a time).
    bool transaction_in_progress = false;
    // A rewind transaction was answered and its finish has not come yet.
    bool rewind_transaction_open = false;
    std::optional<std::string> stop_reason;
    // The session context whose changed instruction files the person was told about at a skill
    // reload; told once per context.
    std::weak_ptr<capabilities::session::context::SessionContext> instructions_notice_for;
    // When the person last pressed stop; other parts of the product read it.
    std::shared_ptr<Guarded<std::optional<Clock::MonoTime>>> last_stop =
        std::make_shared<Guarded<std::optional<Clock::MonoTime>>>("stop poisoned");
    // Texts that tasks beside the runtime queue for the person; published at the loop top.
    std::shared_ptr<QueuedNotices> queued_notices = std::make_shared<QueuedNotices>();
    // The model to go back to when "plan" is left for a "build" that names none.
    std::optional<PrePlanSelection> pre_plan_selection;
    // The owner's control channel is still open.
    bool control_open = true;
    // Some wake-up tool can still send; once all are gone the branch is left out of the wait.
    bool wakeups_open = true;
    // Keyed progress records and next-prompt suggestions produced beside the task, and the
    // sequences of the records already published.
    SelectFeeds feeds = SelectFeeds::make();
    ProgressSequences progress_sequences;
    // The one follow-up left to run when its task ends, and the host's scheduler operations that
    // new-session follow-ups and their history go through (none when the host supplies none).
    std::optional<PendingFollowUp> follow_up;
    std::shared_ptr<AutomationDispatcher> automation_dispatcher;
    // Cancels the latest next-prompt suggestion task; none before the first one.
    std::optional<async::CancelToken> suggestion_task;
    // The goal's checkpoint writer for the bound session.
    ControllerCheckpointState goal_checkpoint;
};

// Publishes a phase with the current generation.
void publish_phase(RuntimeState& state, RuntimePhase phase);
// Adds one to the generation, mirrors it for the emitter and rewrites the status word.
void advance_generation(RuntimeState& state);
void emit(RuntimeState& state, LiveEvent event);

namespace engine {
// True when the engine took the command; false when there is no engine or it is gone.
bool send_command(RuntimeState& state, EngineCommand command);
}  // namespace engine

}  // namespace quorvel::coding::runtime
