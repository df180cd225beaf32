// Submitting input: the refusals in order, slash commands, session references, the context that
// travels with the input, and a new turn or a steer of the running one.
#include "coding/runtime/deliver.hpp"

#include <unistd.h>

#include <limits>

#include "base/log.hpp"
#include "base/text.hpp"
#include "capabilities/session/paths.hpp"
#include "capabilities/session/reference.hpp"
#include "coding/session_reference/detached_read.hpp"
#include "coding/session_reference/session_reference.hpp"
#include "coding/runtime/deliver_context.hpp"
#include "coding/runtime/follow_up_command.hpp"
#include "coding/runtime/prompt_suggestion_task.hpp"
#include "coding/runtime/restriction.hpp"
#include "coding/runtime/stop_command.hpp"
#include "coding/runtime/runtime_state.hpp"
#include "harness/commands.hpp"
#include "harness/seams.hpp"

namespace quorvel::coding::runtime {

namespace deliver_detail {

namespace fe = harness::frontend;

constexpr std::string_view kDeliverLogTarget = "quorvel_coding::runtime";
constexpr std::string_view kCatalogUnavailable = "catalog unavailable";
constexpr std::string_view kReferenceReadFailed = "reading source timed out or failed";
constexpr std::chrono::milliseconds kReferenceReadLimit{10000};

void warn_refused(const command::Deliver& request, std::string_view reason) {
    log::write(log::Level::warn, kDeliverLogTarget, "runtime submit refused",
               {{"generation", request.generation}, {"reason", reason}});
}

// The refusals that come before anything is prepared; none when the input may go on.
std::optional<RuntimeError> entry_refusal(const RuntimeState& state, const command::Deliver& request) {
    if (request.generation != state.generation) return RuntimeError::unavailable();
    // A first round queued behind a newer start, a clear or a pause belongs to nothing any more.
    if (request.first_round_of) {
        const std::uint64_t owner = *request.first_round_of;
        const bool goal = state.goal && state.goal->active && state.goal->serial == owner;
        const bool loop = state.loop && state.loop->active && state.loop->id == owner;
        if (!goal && !loop) return RuntimeError::unavailable();
    }
    if (request.session_id) {
        const std::optional<std::string>* bound = state.parts ? &state.parts->session.session_id : nullptr;
        if (!bound || !*bound || **bound != *request.session_id) return RuntimeError::delivery_failed();
    }
    if (!state.agent_ready) {
        if (state.provider_reason != kNoProviderReason)
            return RuntimeError::provider_unavailable(static_cast<ProviderUnavailableReason>(state.provider_reason));
        return RuntimeError::unavailable();
    }
    if (state.cancellation_pending) {
        warn_refused(request, "cancellation_pending");
        return RuntimeError::busy();
    }
    if (state.pending_intervention) {
        warn_refused(request, "policy_intervention_pending");
        return RuntimeError::busy();
    }
    return std::nullopt;
}

// The registered command of that name, or the refusal.
std::variant<harness::CommandHandle, RuntimeError> resolve_slash_command(const RuntimeState& state,
                                                                         const command::Deliver& request) {
    const auto& [name, arguments] = *request.slash_command;
    std::shared_ptr<plexus::CommandRegistry> catalog;
    if (state.parts && state.app && state.app->core)
        catalog = harness::service::lookup_commands(*state.app->core, plexus::kRootRealm);
    if (!catalog) return RuntimeError::command_refused(std::string(kCatalogUnavailable));
    harness::CommandHandle found;
    for (const harness::CommandHandle& command : *catalog->commands.read()) {
        if (command->spec().name == name) {
            found = command;
            break;
        }
    }
    if (!found) return RuntimeError::command_refused("NotFound");
    if (!request.images.empty() && !found->accepts_images())
        return RuntimeError::command_refused(std::string(harness::kNoImagesText));
    return found;
}

// The referenced sessions' excerpts; no reference gives none. The read runs on the blocking pool;
// a slow one is given up after the time limit rather than holding the runtime.
async::Task<std::variant<std::optional<std::string>, RuntimeError>> reference_context(const RuntimeState& state,
                                                                                     std::string text) {
    using Answer = std::variant<std::optional<std::string>, RuntimeError>;
    auto parsed = capabilities::session::reference::parse_references(text);
    if (auto* error = std::get_if<std::string>(&parsed))
        co_return Answer(RuntimeError::session_reference_unavailable(*error));
    auto& found = std::get<capabilities::session::reference::ParsedReferences>(parsed);
    if (found.references.empty()) co_return Answer(std::optional<std::string>());
    if (!state.parts) co_return Answer(RuntimeError::unavailable());
    session_reference::DetachedRead read =
        [base = capabilities::session::sessions_dir(state.config.settings.product_dirs.user_data_dir),
         references = std::move(found.references)]() { return session_reference::build_excerpts(base, references); };
    auto answer = co_await session_reference::await_detached(std::move(read), kReferenceReadLimit, async::CancelToken());
    if (!answer && answer.error().kind() == ErrorKind::cancelled) co_return Answer(RuntimeError::cancelled());
    if (!answer || !*answer) co_return Answer(RuntimeError::session_reference_unavailable(std::string(kReferenceReadFailed)));
    co_return Answer(std::optional<std::string>(std::move(**answer)));
}

// The engine command for plain input: named input for an origin, the person's message with its
// context, or the message alone; wrapped with the client input id when there is one.
EngineCommand input_command(const command::Deliver& request, std::string text,
                            const std::optional<std::string>& context) {
    EngineCommand inner;
    if (request.origin) inner = fe::NamedInput{*request.origin, std::move(text)};
    else if (context) inner = fe::PromptWithOrigin{std::move(text), request.images, *context};
    else inner = fe::Prompt{std::move(text), request.images};
    if (request.client_input_id) return fe::with_run_id(*request.client_input_id, std::move(inner));
    return inner;
}

// A person's input continues a paused goal; answers the recovery context it carries when the goal
// had recovery data waiting.
std::optional<std::string> resume_paused_goal(RuntimeState& state, const command::Deliver& request) {
    if (request.origin || !state.goal) return std::nullopt;
    GoalController& goal = *state.goal;
    if (goal.phase != GoalPhase::Paused && goal.phase != GoalPhase::PausedAtCap) return std::nullopt;
    std::optional<std::string> recovery;
    if (goal.recovery_context_pending) {
        std::optional<std::string> progress;
        if (!goal.latest_report.empty()) progress = goal.latest_report;
        recovery = goal_recovery_context(goal.condition, progress);
    }
    goal::resume(goal, state.clock->mono_now());
    publish_goal_progress(state, goal);
    return recovery;
}

// A person's input to an active goal makes every verdict and wake-up of the earlier epoch stale.
void start_goal_epoch(RuntimeState& state, const command::Deliver& request) {
    if (request.origin || !state.goal || !state.goal->active) return;
    const bool recovery_pending = state.goal->recovery_kind.has_value();
    goal::reset_recovery(*state.goal, state.clock->mono_now());
    if (recovery_pending) publish_goal_progress(state, *state.goal);
}

// The turn an active goal holds ends before this input starts the next one. Held while a turn runs,
// it is only dropped: that turn takes the input and publishes its own end.
void end_goal_held_turn(RuntimeState& state, bool slash_command) {
    if (!state.goal || !state.goal->active || !state.held_turn) return;
    HeldTurn held = std::move(*state.held_turn);
    state.held_turn.reset();
    // A wait for background work was a wait of the held turn, and a recheck was the held turn's
    // evaluation: the input goes on with the main task.
    state.goal->waiting_for_background = false;
    state.goal->reevaluate_only = false;
    if (state.turn_in_flight) return;
    const std::uint8_t code = held.end_reason;
    turn::end_held(state, std::move(held), code, slash_command ? RuntimePhase::Idle : RuntimePhase::Running,
                   state.turn_record);
}

std::uint64_t next_turn_number(std::uint64_t counter) {
    return counter == std::numeric_limits<std::uint64_t>::max() ? counter : counter + 1;
}

// A new turn when none runs: counted, marked running and published. A slash command runs in the
// harness and starts a turn only when it hands the agent a prompt, so its turn is counted when the
// engine reports the turn started, never before; a command that starts none leaves no turn open.
DeliverReceipt assign_turn(RuntimeState& state, bool slash_command) {
    if (state.active_turn) return DeliverReceipt{DeliverDisposition::Steered, state.generation, *state.active_turn};
    const std::uint64_t number = next_turn_number(state.turn_counter);
    if (!slash_command) {
        state.turn_counter = number;
        state.active_turn = number;
        state.accounting.totals = TurnTotals{};
        state.accounting.carried = {};
        publish_phase(state, RuntimePhase::Running);
    }
    return DeliverReceipt{DeliverDisposition::NewTurn, state.generation, number};
}

}  // namespace deliver_detail

async::Task<void> deliver(RuntimeState& state, command::Deliver& request) {
    namespace d = deliver_detail;
    log::write(log::Level::debug, d::kDeliverLogTarget, "request preparation timing",
               {{"stage", "runtime_submit_received"}, {"generation", request.generation}, {"pid", ::getpid()}});
    if (auto refusal = d::entry_refusal(state, request)) {
        (void)request.reply.send(std::move(*refusal));
        co_return;
    }
    harness::CommandHandle slash;
    if (request.slash_command) {
        auto resolved = d::resolve_slash_command(state, request);
        if (auto* refusal = std::get_if<RuntimeError>(&resolved)) {
            (void)request.reply.send(std::move(*refusal));
            co_return;
        }
        slash = std::get<harness::CommandHandle>(std::move(resolved));
    }
    std::optional<std::string> references;
    if (!request.origin) {
        auto read = co_await d::reference_context(state, request.text);
        if (auto* refusal = std::get_if<RuntimeError>(&read)) {
            (void)request.reply.send(std::move(*refusal));
            co_return;
        }
        references = std::get<std::optional<std::string>>(std::move(read));
    }

    const std::optional<std::string> recovery = d::resume_paused_goal(state, request);
    // The person has moved on: a suggestion for the last turn's end is of no use any more.
    abort_prompt_suggestion(state);
    if (state.parts && !text::is_blank(request.text))
        state.parts->execution_restriction->store(detect_execution_restriction(request.text),
                                                  std::memory_order_release);
    d::start_goal_epoch(state, request);
    d::end_goal_held_turn(state, slash != nullptr);
    const DeliverReceipt receipt = d::assign_turn(state, slash != nullptr);
    std::string message = request.text;
    // A slash command sends its own arguments, so the notes wait for the next message.
    if (!request.origin && !slash && !state.pending_notes.empty()) {
        message = fold_pending_notes(state.pending_notes, message);
        state.pending_notes.clear();
    }
    const std::optional<std::string> context =
        input_context_text(request.metadata, join_contexts(recovery, references));

    EngineCommand sent;
    if (slash) {
        const auto& [name, arguments] = *request.slash_command;
        sent = harness::frontend::RunCommand{request.client_input_id.value_or(""),
                              state.parts && state.parts->session.session_id ? *state.parts->session.session_id : "",
                              name, arguments, request.images};
    } else {
        sent = d::input_command(request, message, context);
    }
    if (!engine::send_command(state, sent)) {
        state.agent_ready = false;
        // A turn this input opened never started; a running turn it was to steer is still running.
        if (receipt.disposition == DeliverDisposition::NewTurn) state.active_turn.reset();
        publish_phase(state, RuntimePhase::Stopped);
        (void)request.reply.send(RuntimeError::delivery_failed());
        co_return;
    }
    if (request.client_input_id) add_pending_input(state.ends.emitter, *request.client_input_id);
    if (!request.origin && !slash)
        follow_up_on_person_input(state, receipt.disposition == DeliverDisposition::NewTurn);
    if (receipt.disposition == DeliverDisposition::Steered && !slash && !request.origin && !context)
        state.steered_history.push_back(
            SteeredEntry{SteeredInput{request.text, request.images}, harness::frontend::Prompt{message, request.images},
                         state.generation});
    (void)request.reply.send(receipt);
}

}  // namespace quorvel::coding::runtime
