// A goal question's answer: reply text and metadata, the delivery into the conversation and its outcome.
#include "coding/runtime/goal_questions_answer.hpp"

#include <nlohmann/json.hpp>

#include "base/async/runtime.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "capabilities/tools/user_input.hpp"
#include "coding/runtime/goal_questions.hpp"
#include "coding/runtime/person_requests.hpp"
#include "coding/runtime/runtime_state.hpp"
#include "coding/runtime/user_input_answer.hpp"

namespace quorvel::coding::runtime {

namespace goal_questions_answer_detail {

// Accepts both an object with a `responses` array and a single bare response. Values that cannot
// be read are left out, so the result may be shorter than the input or empty.
std::vector<capabilities::tools::UserInputResponse> responses_of(const nlohmann::json& answer) {
    std::vector<capabilities::tools::UserInputResponse> responses;
    auto read = [&](const nlohmann::json& value) {
        if (auto response = capabilities::tools::UserInputResponse::deserialize(value)) responses.push_back(std::move(*response));
    };
    // `contains` must precede the index: on a const object, `[]` with a missing key is undefined
    // behaviour. A `responses` that is not an array sends the whole value to the single-response
    // branch.
    if (answer.is_object() && answer.contains("responses") && answer["responses"].is_array()) {
        for (const auto& value : answer["responses"]) read(value);
    } else {
        read(answer);
    }
    return responses;
}

std::string response_line(const capabilities::tools::UserInputResponse& response) {
    // A declined response hides any labels or text that came with it.
    if (response.declined) return "No answer (declined).";
    std::string line;
    for (const std::string& label : response.selected) {
        if (!line.empty()) line += "\n";
        line += label;
    }
    // Trimming only decides whether there is text at all; the text is added as typed. Labels A and
    // B with the text " later " give three lines, the last keeping its spaces.
    if (response.text && !quorvel::text::trim(*response.text).empty()) {
        if (!line.empty()) line += "\n";
        line += *response.text;
    }
    return line;
}

}  // namespace goal_questions_answer_detail

namespace goal_questions {

std::string reply_text(const nlohmann::json& prepared_answer) {
    namespace d = goal_questions_answer_detail;
    const auto responses = d::responses_of(prepared_answer);
    std::string text;
    for (std::size_t i = 0; i < responses.size(); ++i) {
        if (i > 0) text += "\n";
        const std::string line = d::response_line(responses[i]);
        // Numbers appear only when there are several responses: "Yes" alone stays "Yes", but
        // followed by a declined one it gives "Q1: Yes" and "Q2: No answer (declined)." A response
        // of several lines has the number on its first line only.
        text += responses.size() > 1 ? "Q" + std::to_string(i + 1) + ": " + line : line;
    }
    return text;
}

std::string reply_metadata(const GoalQuestion& question) {
    // The rebuild recognises this note by the marker and its "v1" value and reads `id` from it.
    // Changing either here without changing `is_reply_note` and `reply_note_id` would leave
    // answered questions open after a rebuild.
    nlohmann::ordered_json metadata{{"goal_question_reply", "v1"},
                                    {"id", question.id},
                                    {"question", question.arguments.get()},
                                    {"note", std::string(kGoalQuestionReplyNote)}};
    return json::dump_compact(metadata);
}

async::Task<bool> answer(RuntimeState& state, command::AnswerQuestion& request, std::uint64_t id) {
    auto entry = state.goal_questions.pending.find(id);
    // False means the id is no goal question and the request's reply is untouched, so the caller
    // can still handle it. True means the reply has been sent or handed on.
    if (entry == state.goal_questions.pending.end()) co_return false;
    // Refuses a second answer while the first is under way, and any answer while a cancellation or
    // intervention is pending.
    if (entry->second.answered != 0 || state.cancellation_pending || state.pending_intervention) {
        (void)request.reply.send(RuntimeError::busy());
        co_return true;
    }
    // An answer given as JSON takes precedence over the typed one.
    config::JsonValue given = request.json_answer ? *request.json_answer
                                                  : config::JsonValue(nlohmann::json(capabilities::tools::to_json(request.answer)));
    auto preparing = prepare_user_input_answer(kQuestionKind, std::move(given), state.parts);
    // The coroutine may be suspended here, so `state` and `request`, both held by reference, must
    // outlive it.
    const config::JsonValue prepared = co_await std::move(preparing);
    // The store may have changed while the answer was prepared.
    entry = state.goal_questions.pending.find(id);
    if (entry == state.goal_questions.pending.end()) {
        (void)request.reply.send(RuntimeError::stale_request(id));
        co_return true;
    }
    std::vector<kernel::ImageContent> images;
    for (auto& response : goal_questions_answer_detail::responses_of(prepared.get()))
        for (auto& image : response.images) images.push_back(std::move(image));
    auto [delivery_reply, delivery] = async::make_oneshot<RuntimeAnswer<DeliverReceipt>>();
    command::Deliver deliver{state.generation, std::nullopt, reply_metadata(entry->second), std::nullopt, std::nullopt,
                             std::nullopt, reply_text(prepared.get()), std::move(images), std::move(delivery_reply)};
    // The flag is set only once the command is queued; if sending fails the question stays open
    // and can be answered again.
    if (state.ends.self_sender.try_send(RuntimeCommand{std::move(deliver)}) != async::TrySend::sent) {
        (void)request.reply.send(RuntimeError::unavailable());
        co_return true;
    }
    entry->second.answered = 1;
    // The outcome is awaited in a task of its own, so this coroutine ends before the delivery
    // does. The reply moves along with it and must not be used here afterwards.
    async::spawn(report_delivery_outcome(state.ends.self_sender, std::move(delivery), state.generation, id,
                                         std::move(request.reply)),
                 "goal-answer-outcome");
    co_return true;
}

// Holds no reference to the runtime state. It sends the outcome back as a command, and the
// registry is changed only when that command is settled.
async::Task<void> report_delivery_outcome(async::WeakSender<RuntimeCommand> runtime,
                                          async::OneshotReceiver<RuntimeAnswer<DeliverReceipt>> delivery,
                                          std::uint64_t generation, std::uint64_t question_id, Reply<void> reply) {
    // Three failures are told apart: no answer arrived at all, the delivery returned an error, or
    // it went through without its pictures being read. Otherwise the outcome keeps its default,
    // which is success.
    Result<RuntimeAnswer<DeliverReceipt>> got = co_await delivery.recv();
    RuntimeAnswer<void> outcome;
    if (!got) outcome = RuntimeError::unavailable();
    else if (!*got) outcome = got->error();
    else if ((*got)->disposition == DeliverDisposition::PicturesNotRead) outcome = RuntimeError::delivery_failed();
    (void)runtime.try_send(RuntimeCommand{command::GoalAnswerOutcome{generation, question_id, std::move(outcome),
                                                                     std::move(reply)}});
}

void settle_answer_outcome(RuntimeState& state, command::GoalAnswerOutcome& outcome) {
    const std::uint64_t id = outcome.question_id;
    // An outcome from an earlier generation must not touch the present state, where the same id
    // may stand for another question.
    if (outcome.generation != state.generation) {
        (void)outcome.reply.send(RuntimeError::stale_request(id));
        return;
    }
    auto question = state.goal_questions.pending.find(id);
    const bool open = state.open_requests.contains(id);
    // The question was settled or closed in the meantime. Success is reported only if the delivery
    // worked and the id is recorded as answered; after a close it is a stale request.
    if (!open && question == state.goal_questions.pending.end()) {
        const bool resolved = outcome.outcome && state.answered_requests.contains(id);
        (void)outcome.reply.send(resolved ? RuntimeAnswer<void>() : RuntimeAnswer<void>(RuntimeError::stale_request(id)));
        return;
    }
    // The question stays in both the registry and the open requests; only its answered flag is
    // cleared.
    if (!outcome.outcome) {
        // Open again: the person may answer once more.
        if (question != state.goal_questions.pending.end()) question->second.answered = 0;
        (void)outcome.reply.send(outcome.outcome.error());
        return;
    }
    state.open_requests.erase(id);
    state.request_calls.erase(id);
    // Recorded so that a later outcome for the same id, finding the question gone, can still be
    // reported as answered.
    state.answered_requests.insert(id);
    // The answer now stands in the conversation; the question is settled.
    if (question != state.goal_questions.pending.end()) state.goal_questions.pending.erase(question);
    emit(state, live::UserInputResolved{std::string(kQuestionKind), id});
    (void)outcome.reply.send(RuntimeAnswer<void>());
}

}  // namespace goal_questions

}  // namespace quorvel::coding::runtime
