// The triage of requests for the person: goal question bounds and automatic approvals.
#include "coding/runtime/person_requests.hpp"

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "capabilities/tools/approval.hpp"
#include "capabilities/tools/user_input.hpp"
#include "coding/runtime/command_admission.hpp"
#include "coding/runtime/runtime_state.hpp"

namespace quorvel::coding::runtime {

namespace person_requests_detail {

bool holds_true(const nlohmann::ordered_json& payload, std::string_view key) {
    if (!payload.is_object()) return false;
    auto found = payload.find(key);
    return found != payload.end() && found->is_boolean() && found->get<bool>();
}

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

bool requires_explicit_approval(const nlohmann::ordered_json& payload) {
    return person_requests_detail::holds_true(payload, "requires_explicit_approval");
}

RequestTriage triage_request(std::string_view kind, const nlohmann::ordered_json& payload,
                             const RequestContext& context) {
    using namespace person_requests_detail;
    RequestTriage triage;
    if (kind == kQuestionKind && context.goal_active && payload.is_object() &&
        !holds_true(payload, "authorization_required")) {
        if (payload.contains("asking_member")) return answer_now(kDelegatedWorkerRefusal);
        if (json::dump_compact(payload).size() > kForegroundPayloadBytes) return answer_now(kOversizedQuestionRefusal);
        triage.foreground_deadline = bounded_question(payload);
    }
    if (kind == kApprovalKind && !requires_explicit_approval(payload) && context.coding_context &&
        context.auto_approve) {
        triage.action = RequestTriage::Action::AutoApprove;
        triage.answer = config::JsonValue(
            nlohmann::json(capabilities::tools::to_json(capabilities::tools::ApprovalResponse::allow())));
    }
    return triage;
}

async::Task<void> answer_question(RuntimeState&, command::AnswerQuestion request) {
    (void)request.reply.send(refused_command_error(5));
    co_return;
}

}  // namespace quorvel::coding::runtime
