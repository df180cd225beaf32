// The concurrent preparation of an answer's responses.
#include "coding/runtime/user_input_answer.hpp"

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/async/channel.hpp"
#include "base/async/runtime.hpp"
#include "base/log.hpp"
#include "coding/parts/runtime_parts.hpp"
#include "coding/runtime/person_requests.hpp"

// g++ 12 reports Asio's own coroutine frame allocator as mismatched; the pairing is Asio's and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvel::coding::runtime {

namespace user_input_answer_detail {

// Prepares the responses of a question's answer through the session's store, one spawned task for
// each. The tasks send their results over a shared channel, tagged with the position they came
// from, and the collecting coroutine places them by that tag and rebuilds the array. Answers that
// do not qualify are returned before any task starts.
struct PreparedResponse {
    std::size_t index = 0;
    nlohmann::json value;
};

// The parameters are taken by value because the task runs detached from its caller; the shared
// pointer keeps the store alive until the task ends.
async::Task<void> prepare_one(std::shared_ptr<UserInputResponseStore> store, std::size_t index, nlohmann::json response,
                              std::optional<std::string> session_id, async::Sender<PreparedResponse> done) {
    nlohmann::json prepared;
    try {
        // The response is passed as a copy, so the original is still there for the handler below
        // if the preparation fails.
        auto preparing = store->prepare_response(response, std::move(session_id));
        prepared = co_await std::move(preparing);
    } catch (...) {
        QV_WARN("runtime", "preparing a response of an answer failed; it is passed on as it came",
                {"error", async::describe_exception(std::current_exception())});
        // Falling through to the send matters: the collector waits for one result from each task,
        // failed or not.
        prepared = std::move(response);
    }
    (void)done.try_send(PreparedResponse{index, std::move(prepared)});
}

}  // namespace user_input_answer_detail

async::Task<config::JsonValue> prepare_user_input_answer(std::string_view tool_name, config::JsonValue answer,
                                                         const std::optional<parts::RuntimeParts>& parts) {
    namespace d = user_input_answer_detail;
    if (tool_name != kQuestionKind || !parts || parts->user_input_answers_unprepared || !parts->user_input_responses)
        co_return answer;
    // The store and session id are copied out before the first suspension, so nothing after it
    // reads `parts`.
    std::shared_ptr<UserInputResponseStore> store = parts->user_input_responses;
    const std::optional<std::string> session_id = parts->session.session_id;
    if (!answer->is_object()) co_return answer;
    const auto found = answer->find("responses");
    if (found == answer->end() || !found->is_array()) co_return answer;

    // Only `responses` is taken out and put back; the answer's other members pass through as they
    // are.
    nlohmann::json taken = answer.get();
    nlohmann::json responses = std::move(taken["responses"]);
    taken.erase("responses");
    const std::size_t count = responses.size();
    // Every preparation runs as a task of its own; the results come back in any order and are put
    // back into the slots of the request's order.
    auto [sender, receiver] = async::make_unbounded_channel<d::PreparedResponse>();
    for (std::size_t i = 0; i < count; ++i)
        async::spawn(d::prepare_one(store, i, std::move(responses[i]), session_id, sender), "prepare-answer-response");
    std::vector<nlohmann::json> slots(count);
    // The local sender keeps the channel open, so the loop ends by counting results rather than by
    // waiting for a close.
    for (std::size_t received = 0; received < count; ++received) {
        auto next = co_await receiver.recv();
        if (!next) break;  // the runtime is shutting down
        // If three responses finish in the order 2, 0, 1, they still land in slots 2, 0 and 1.
        slots[next->index] = std::move(next->value);
    }
    nlohmann::json prepared = nlohmann::json::array();
    for (nlohmann::json& slot : slots) prepared.push_back(std::move(slot));
    taken["responses"] = std::move(prepared);
    co_return config::JsonValue(std::move(taken));
}

}  // namespace quorvel::coding::runtime

#pragma GCC diagnostic pop
