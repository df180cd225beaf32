// The triage of requests for the person: goal question bounds and automatic approvals.
#include "coding/runtime/person_requests.hpp"

#include <nlohmann/json.hpp>

#include "base/async/runtime.hpp"
#include "base/json.hpp"
#include "capabilities/session/load.hpp"
#include "capabilities/tools/approval.hpp"
#include "capabilities/tools/user_input.hpp"
#include "coding/runtime/goal_questions_answer.hpp"
#include "coding/runtime/runtime_state.hpp"
#include "coding/runtime/user_input_answer.hpp"

namespace quorvel::coding::runtime {

namespace person_requests_detail {

// Decides what happens to a request the agent makes of the person, and keeps track of it until it
// is settled. triage_request picks between an immediate refusal, an automatic approval and asking;
// on_person_request acts on that and records a request to be asked in open_requests, with its tool
// call in request_calls and perhaps a deadline in question_deadlines. From there answer_question
// settles it with the person's answer, or withdraw_call_requests drops it along with its tool
// call. These paths share the tables in the runtime state and move its phase between
// AwaitingAnswer and Running.
bool holds_true(const nlohmann::ordered_json& payload, std::string_view key) {
    if (!payload.is_object()) return false;
    auto found = payload.find(key);
    return found != payload.end() && found->is_boolean() && found->get<bool>();
}

// The refusal travels as an answer to the question, an object with the single key question_error,
// so the asking side gets a reply without the person being involved.
RequestTriage answer_now(std::string_view refusal) {
    RequestTriage triage;
    triage.action = RequestTriage::Action::AnswerNow;
    triage.answer = config::JsonValue(nlohmann::json{{"question_error", std::string(refusal)}});
    return triage;
}

// A goal's question asked by a tool call that reads as a proper question gets a deadline.
bool bounded_question(const nlohmann::ordered_json& payload) {
    auto call_id = payload.find("question_call_id");
    if (call_id == payload.end() || !call_id->is_string()) return false;
    return capabilities::tools::request_user_input::parse_request(json::dump_compact(payload)).has_value();
}

}  // namespace person_requests_detail

// Only a literal JSON true counts. A missing key, the string "true" or the number 1 leaves the
// request open to automatic approval.
bool requires_explicit_approval(const nlohmann::ordered_json& payload) {
    return person_requests_detail::holds_true(payload, "requires_explicit_approval");
}

RequestTriage triage_request(std::string_view kind, const nlohmann::ordered_json& payload,
                             const RequestContext& context) {
    using namespace person_requests_detail;
    RequestTriage triage;
    // These bounds apply only while a goal is active. A question marked authorization_required
    // skips them all, so it is neither refused here nor given a deadline.
    if (kind == kQuestionKind && context.goal_active && payload.is_object() &&
        !holds_true(payload, "authorization_required")) {
        if (payload.contains("asking_member")) return answer_now(kDelegatedWorkerRefusal);
        // The size is that of the compact JSON text in bytes. A payload of exactly
        // kForegroundPayloadBytes still passes.
        if (json::dump_compact(payload).size() > kForegroundPayloadBytes) return answer_now(kOversizedQuestionRefusal);
        triage.foreground_deadline = bounded_question(payload);
    }
    // All four conditions must hold: an approval that demands an explicit decision goes to the
    // person even when automatic approval is on.
    if (kind == kApprovalKind && !requires_explicit_approval(payload) && context.coding_context &&
        context.auto_approve) {
        triage.action = RequestTriage::Action::AutoApprove;
        triage.answer = config::JsonValue(
            nlohmann::json(capabilities::tools::to_json(capabilities::tools::ApprovalResponse::allow())));
    }
    return triage;
}

namespace person_requests_detail {

// The session as stored, for the front end to show beside the request; none without one.
async::Task<std::shared_ptr<const kernel::SessionSnapshot>> stored_session(const RuntimeState& state) {
    if (!state.parts || !state.parts->session.session_id || !state.parts->session.session_store) co_return nullptr;
    // The folder and id are copied out first, so the loader that runs through spawn_blocking never
    // touches the runtime state.
    std::filesystem::path dir = state.parts->session.session_store->dir;
    std::string id = *state.parts->session.session_id;
    auto load = [dir = std::move(dir), id = std::move(id)]() -> std::shared_ptr<const kernel::SessionSnapshot> {
        Result<kernel::SessionSnapshot> loaded = capabilities::session::load_snapshot(dir, id);
        // A failed load gives null rather than an error, so the request is still shown, only
        // without the stored session.
        if (!loaded) return nullptr;
        return std::make_shared<const kernel::SessionSnapshot>(std::move(*loaded));
    };
    co_return co_await async::spawn_blocking(std::move(load));
}

// The tool call a request belongs to: the call that asked a question, or the call an approval is for.
std::optional<std::string> asking_call(std::string_view kind, const nlohmann::ordered_json& payload) {
    if (!payload.is_object()) return std::nullopt;
    auto found = payload.find(kind == kQuestionKind ? "question_call_id" : "call_id");
    if (found == payload.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// False means the command was not delivered. An automatic approval then falls back to asking the
// person, while a failed answer from the person stops the runtime.
bool send_answer(RuntimeState& state, config::JsonValue answer, std::uint64_t number) {
    return engine::send_command(state, harness::frontend::Answer{std::move(answer), number});
}

}  // namespace person_requests_detail

async::Task<void> on_person_request(RuntimeState& state, harness::frontend::Request request) {
    namespace d = person_requests_detail;
    const nlohmann::ordered_json& payload = request.payload.get();
    const RequestTriage triage =
        triage_request(request.kind, payload,
                       RequestContext{goal_questions::goal_in_progress(state),
                                      state.parts && state.parts->auto_approve->load(std::memory_order_acquire),
                                      state.parts.has_value()});
    // The refusal is sent before anything is recorded, so no table, phase or event shows that the
    // question was asked.
    if (triage.action == RequestTriage::Action::AnswerNow) {
        (void)d::send_answer(state, triage.answer, request.question_id);
        co_return;
    }
    // The return depends on delivery: if the approval cannot be sent, the request carries on below
    // and is put to the person.
    if (triage.action == RequestTriage::Action::AutoApprove && d::send_answer(state, triage.answer, request.question_id))
        co_return;
    if (triage.foreground_deadline) {
        const auto deadline = state.clock->mono_now() + std::chrono::seconds(kForegroundWaitSeconds);
        state.question_deadlines[request.question_id] = QuestionDeadline{deadline, json::dump_compact(payload)};
    }
    // The request is recorded and the phase published before the session load suspends this
    // coroutine, so it can already be found in the tables during the load.
    state.open_requests[request.question_id] = request.kind;
    // The erase matters when a number is used again: without it, a request that names no call
    // would keep the call of an earlier one and could be withdrawn with it.
    if (auto call = d::asking_call(request.kind, payload)) state.request_calls[request.question_id] = std::move(*call);
    else state.request_calls.erase(request.question_id);
    publish_phase(state, RuntimePhase::AwaitingAnswer);
    auto loading = d::stored_session(state);
    std::shared_ptr<const kernel::SessionSnapshot> session = co_await std::move(loading);
    // The payload is moved out here, so the reference taken at the top must not be read after this
    // point.
    emit(state, live::UserInputRequest{request.kind,
                                       std::make_shared<const config::OrderedJsonValue>(std::move(request.payload)),
                                       request.question_id, std::move(session)});
}

// Walks request_calls, so a request with no recorded call is left alone. With calls 4:a, 5:b and
// 6:b and only 4 and 5 open, withdrawing b removes 5 from the tables and reports it, drops the
// leftover 6 silently, and keeps 4.
void withdraw_call_requests(RuntimeState& state, std::string_view call_id) {
    std::vector<std::pair<std::uint64_t, std::string>> withdrawn;
    for (auto it = state.request_calls.begin(); it != state.request_calls.end();) {
        auto open = state.open_requests.find(it->first);
        if (open == state.open_requests.end() || it->second == call_id) {
            if (open != state.open_requests.end()) {
                withdrawn.emplace_back(it->first, open->second);
                state.open_requests.erase(open);
                state.question_deadlines.erase(it->first);
            }
            it = state.request_calls.erase(it);
        } else {
            ++it;
        }
    }
    // Events go out after the walk, once the tables no longer hold any withdrawn request.
    for (auto& [number, kind] : withdrawn) emit(state, live::UserInputResolved{std::move(kind), number});
    // The phase test keeps a withdrawal from overwriting another phase, such as Stopped, with
    // Running.
    if (!withdrawn.empty() && goal_questions::only_goal_questions_open(state) &&
        state.phase == RuntimePhase::AwaitingAnswer)
        publish_phase(state, RuntimePhase::Running);
}

async::Task<void> answer_question(RuntimeState& state, command::AnswerQuestion& request) {
    if (request.generation != state.generation || !state.agent_ready) {
        (void)request.reply.send(RuntimeError::unavailable());
        co_return;
    }
    // The resolved id serves the goal question path alone; the ordinary lookup below uses the
    // number as it was sent.
    const std::uint64_t id = goal_questions::resolve_alias(state.goal_questions, request.question_id);
    auto answering_goal_question = goal_questions::answer(state, request, id);
    // True ends the command here, before the ordinary tables are consulted.
    if (co_await std::move(answering_goal_question)) co_return;
    auto open = state.open_requests.find(request.question_id);
    if (open == state.open_requests.end()) {
        (void)request.reply.send(RuntimeError::stale_request(request.question_id));
        co_return;
    }
    // The kind is copied because the erase destroys the string it comes from, and it is needed for
    // the preparation and the closing event.
    const std::string kind = open->second;
    // Removal comes before the awaits below, so a second answer to the same number no longer finds
    // it open and is told that it is stale.
    state.open_requests.erase(open);
    state.request_calls.erase(request.question_id);
    // A JSON answer in the request wins over the typed one, which is converted only when there is
    // none.
    config::JsonValue answer = request.json_answer ? *request.json_answer
                                                   : config::JsonValue(nlohmann::json(capabilities::tools::to_json(request.answer)));
    auto preparing = prepare_user_input_answer(kind, std::move(answer), state.parts);
    answer = co_await std::move(preparing);
    auto normalising = normalise_user_input_answer(std::move(answer), state.image_predescriber);
    NormalisedAnswer normalised = co_await std::move(normalising);
    if (normalised.notice) emit(state, live::Notice{std::move(*normalised.notice)});
    // The request has already left the tables and is not put back. Clearing agent_ready makes
    // later answers fail at the first check with unavailable.
    if (!person_requests_detail::send_answer(state, std::move(normalised.answer), request.question_id)) {
        state.agent_ready = false;
        publish_phase(state, RuntimePhase::Stopped);
        (void)request.reply.send(RuntimeError::delivery_failed());
        co_return;
    }
    // Reported only after delivery succeeded, so a failed send never shows the request as
    // resolved.
    emit(state, live::UserInputResolved{kind, request.question_id});
    if (goal_questions::only_goal_questions_open(state)) publish_phase(state, RuntimePhase::Running);
    (void)request.reply.send(RuntimeAnswer<void>());
}

}  // namespace quorvel::coding::runtime
