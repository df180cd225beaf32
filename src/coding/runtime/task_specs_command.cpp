// The task specification command: reads pass at any time, changes only while nothing runs; a
// change that succeeds moves the conversation revision on, and one that finds the session's
// writes unproven stops the runtime.
#include "coding/runtime/task_specs_command.hpp"

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "coding/runtime/agent_stop.hpp"
#include "coding/runtime/json_answer.hpp"
#include "coding/runtime/runtime_state.hpp"
#include "coding/runtime/snapshot.hpp"
#include "harness/agent.hpp"
#include "harness/plugins/task_specs_row.hpp"
#include "harness/seams.hpp"

namespace quorvel::coding::runtime {

namespace task_specs_command_detail {

// Runs task specification commands against the session's agent and passes the output back as JSON.
// answer_task_specs classifies the arguments, applies the gate, finds the agent and runs the
// command. A read is answered at once, while a successful change also raises the conversation
// revision and checks for a persistence failure, which closes the engine and leaves the runtime
// stopped.
harness::AgentRef session_agent(const harness::AgentRegistry& registry, const std::string& session_id) {
    for (const harness::AgentRef& agent : harness::agent::registry_list(registry)) {
        // Agents with a parent session are skipped, so a child agent is never returned.
        if (!agent->parent_session_id() && agent->session() && agent->session()->id() == session_id) return agent;
    }
    return nullptr;
}

std::optional<std::string> take_persistence_failure(RuntimeState& state) {
    if (!state.parts || !state.parts->session.write_slots) return std::nullopt;
    return state.parts->session.write_slots->failure.take();
}

// The session's writes can no longer be proven: the agent is stopped and the runtime with it.
async::Task<RuntimeError> stop_after_uncertain_persistence(RuntimeState& state, std::string failure) {
    // Copied here because the text is moved into the outcome below.
    state.stop_reason = failure;
    (void)engine::send_command(state, harness::frontend::Close{});
    state.engine.reset();
    StopOutcome outcome;
    outcome.persistence_failure = std::move(failure);
    co_await answer_snapshot_waiters(state, outcome);
    std::optional<RuntimeError> error = settle_stopped_agent(state, outcome);
    state.held_turn.reset();
    state.active_turn.reset();
    publish_phase(state, RuntimePhase::Stopped);
    // The dereference relies on settle_stopped_agent returning an error for an outcome that
    // carries a persistence failure.
    co_return std::move(*error);
}

}  // namespace task_specs_command_detail

// Cuts out the first word by decoding one character at a time, so any Unicode space ends it. "
// pin 4" yields "pin" and is a change; "pinned" and empty input are reads.
bool is_task_spec_change(std::string_view arguments) {
    const std::string_view rest = text::trim_start(arguments);
    std::size_t end = 0;
    while (end < rest.size()) {
        const utf8::Decoded next = utf8::decode(rest.substr(end));
        if (text::is_unicode_space(next.scalar)) break;
        end += next.length;
    }
    const std::string_view first = rest.substr(0, end);
    return first == "pin" || first == "unpin";
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
async::Task<void> answer_task_specs(RuntimeState& state, command::TaskSpecs& request) {
    namespace d = task_specs_command_detail;
    const bool change = is_task_spec_change(request.arguments);
    // A read needs only the current generation. A change is also refused while a turn is active or
    // a request is open.
    if (request.generation != state.generation || (change && (state.active_turn || !state.open_requests.empty()))) {
        (void)request.reply.send(RuntimeError::busy());
        co_return;
    }
    std::shared_ptr<harness::AgentRegistry> registry =
        state.app && state.app->core ? harness::service::lookup_agents(*state.app->core, plexus::kRootRealm) : nullptr;
    harness::AgentRef agent;
    if (state.parts && state.parts->session.session_id && registry)
        agent = d::session_agent(*registry, request.session_id);
    if (!agent) {
        (void)request.reply.send(RuntimeError::unavailable());
        co_return;
    }
    harness::CommandResult answered = harness::task_specs::run_command(agent, request.arguments);
    // Both references are released before the stop path below, so this coroutine does not hold the
    // agent or the registry across that wait.
    agent.reset();
    registry.reset();
    // A refused command returns before the revision is raised, so only changes that succeeded
    // count.
    if (!answered) {
        (void)request.reply.send(RuntimeError::command_refused(answered.error().message()));
        co_return;
    }
    nlohmann::ordered_json value = nlohmann::ordered_json::parse(*answered, nullptr, /*allow_exceptions=*/false);
    // Output that is not valid JSON is not an error: the raw text becomes a JSON string.
    if (value.is_discarded()) value = *answered;
    auto answer = std::make_shared<const JsonAnswer>(JsonAnswer{config::OrderedJsonValue(std::move(value))});
    // A read leaves before the failure slot is looked at, so a failure waiting there stays for
    // whoever takes it next.
    if (!change) {
        (void)request.reply.send(std::move(answer));
        co_return;
    }
    // Raised before the persistence check, so the revision moves on even when the runtime then
    // stops.
    ++state.conversation_revision;
    std::optional<std::string> failure = d::take_persistence_failure(state);
    if (!failure) {
        (void)request.reply.send(std::move(answer));
        co_return;
    }
    // The prepared answer is discarded here: the caller receives the stop error although the
    // command itself succeeded.
    RuntimeError stopped = co_await d::stop_after_uncertain_persistence(state, std::move(*failure));
    (void)request.reply.send(std::move(stopped));
}
#pragma GCC diagnostic pop

}  // namespace quorvel::coding::runtime
