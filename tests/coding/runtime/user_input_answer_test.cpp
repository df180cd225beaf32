// The person's answers to questions as the runtime prepares them for the engine, and the question
// a finished question call leaves open.
#include "coding/runtime/user_input_answer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/async/runtime.hpp"
#include "base/async/timer.hpp"
#include "capabilities/tools/user_input_answers.hpp"
#include "coding/parts/runtime_parts.hpp"
#include "coding/runtime/person_requests.hpp"
#include "coding/runtime/question_tools.hpp"
#include "coding/runtime/runtime_state.hpp"
#include "support/scripted_runtime.hpp"

namespace quorvel::coding::runtime {
namespace {

using nlohmann::json;

// Marks every response with the session it was prepared for; a response numbered n finishes
// later the smaller n is, so the preparations end in the reverse of the request's order.
class ReversingResponseStore final : public UserInputResponseStore {
public:
    // Atomic because preparations may overlap on the runtime's threads while the test reads the
    // count from its own. It counts calls begun, including one that later throws.
    std::atomic<int> calls{0};
    bool throws_on_second = false;

    async::Task<json> prepare_response(json response, std::optional<std::string> session_id) override {
        ++calls;
        // A response without a number counts as 0 and so waits the longest.
        const int n = response.value("n", 0);
        // Number 1 waits 2 * 39 = 78 ms and number 31 waits 18 ms. The 40 keeps the delay positive
        // for numbers up to 39.
        co_await async::sleep_for(std::chrono::milliseconds(2 * (40 - n)));
        // Thrown after the wait and before the mark is added, so the failure comes while other
        // preparations may still be running.
        if (throws_on_second && n == 2) throw std::runtime_error("artifact directory is not writable");
        response["prepared_for"] = session_id ? json(*session_id) : json(nullptr);
        co_return response;
    }
};

// Numbers start at 1, so response n sits at index n - 1.
json numbered_responses(int count) {
    json responses = json::array();
    for (int n = 1; n <= count; ++n) responses.push_back({{"declined", false}, {"text", "answer"}, {"n", n}});
    return responses;
}

TEST(UserInputAnswer, ThirtyOneResponsesArePreparedAndKeepTheRequestsOrderThroughTheRuntime) {
    auto store = std::make_shared<ReversingResponseStore>();
    quorvel::testing::ScriptedRuntimeOptions options;
    // Both values must be in the parts before the engine's question arrives: the store does the
    // preparing and the session id is what it stamps on each response.
    options.prepare = [&](RuntimeState& state) {
        state.parts->session.session_id = "s-9";
        state.parts->user_input_responses = store;
    };
    quorvel::testing::ScriptedRuntime runtime(std::move(options));
    nlohmann::ordered_json payload = {{"question", "Which ones?"}, {"header", "Pick"}, {"mode", "text"}};
    // The 4 identifies the request, and the answer below has to name the same number.
    ASSERT_TRUE(runtime.script->push(
        harness::frontend::Request{std::string(kQuestionKind), config::OrderedJsonValue(std::move(payload)), 4}));
    // Waits until the question has reached the front, so the answer isn't sent before there's a
    // question to match it.
    ASSERT_TRUE(runtime.next_event());  // shown

    const json answer = {{"responses", numbered_responses(31)}, {"note", "kept"}};
    auto answered = runtime.ask<void>([&](auto reply) {
        return command::AnswerQuestion{0, 4, {}, std::move(reply), config::JsonValue(answer)};
    });
    // Checks first that a reply came, then that it was a success.
    ASSERT_TRUE(answered && *answered);
    const auto commands = runtime.script->commands();
    // All 31 responses travel in a single answer, so the engine must see exactly one command.
    ASSERT_EQ(commands.size(), 1U);
    const json& sent = std::get<harness::frontend::Answer>(commands[0]).value.get();
    // Fields beside `responses` have to pass through untouched.
    EXPECT_EQ(sent.at("note"), "kept");
    ASSERT_EQ(sent.at("responses").size(), 31U);
    // The order must follow the request and not the order of completion: run side by side, number
    // 31 is ready about 60 ms before number 1.
    for (int n = 1; n <= 31; ++n) {
        EXPECT_EQ(sent["responses"][n - 1].at("n"), n);
        EXPECT_EQ(sent["responses"][n - 1].at("prepared_for"), "s-9");
    }
    EXPECT_EQ(store->calls.load(), 31);
}

TEST(UserInputAnswer, AnswersThatAreNotPreparedGoOnUnchanged) {
    async::Runtime tasks;
    auto store = std::make_shared<ReversingResponseStore>();
    // `std::in_place` makes an optional that holds default parts. That differs from `no_parts`
    // further down, which holds nothing, and the table covers both.
    std::optional<parts::RuntimeParts> with_store(std::in_place);
    with_store->user_input_responses = store;
    std::optional<parts::RuntimeParts> switched_off(std::in_place);
    switched_off->user_input_responses = store;
    switched_off->user_input_answers_unprepared = true;
    const std::optional<parts::RuntimeParts> without_store(std::in_place);
    const std::optional<parts::RuntimeParts> no_parts;
    const json answer = {{"responses", numbered_responses(2)}};
    struct Case {
        const char* name;
        std::string tool;
        // Points at the optionals above, which therefore have to outlive the table.
        const std::optional<parts::RuntimeParts>* parts;
        json answer;
    };
    // Each of the first four rows takes away one condition for preparing. The last two meet those
    // conditions but carry no `responses` array, so there's nothing to go through.
    const Case cases[] = {
        {"another question tool", "ask_user", &with_store, answer},
        {"no runtime parts", "request_user_input", &no_parts, answer},
        {"preparation switched off", "request_user_input", &switched_off, answer},
        {"no response store", "request_user_input", &without_store, answer},
        {"one response, no array", "request_user_input", &with_store, json{{"declined", true}}},
        {"responses not an array", "request_user_input", &with_store, json{{"responses", "all"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const config::JsonValue out =
            tasks.block_on(prepare_user_input_answer(c.tool, config::JsonValue(c.answer), *c.parts));
        EXPECT_EQ(out.get(), c.answer);
    }
    // Stronger than comparing the answers: it shows that the store wasn't even asked in any of the
    // six cases.
    EXPECT_EQ(store->calls.load(), 0);
}

TEST(UserInputAnswer, AResponseWhosePreparationFailsIsKeptAsItCame) {
    async::Runtime tasks;
    auto store = std::make_shared<ReversingResponseStore>();
    store->throws_on_second = true;
    std::optional<parts::RuntimeParts> parts(std::in_place);
    parts->user_input_responses = store;
    // Kept as sent, so the failed response can be compared with its original.
    const json responses = numbered_responses(3);
    const config::JsonValue out = tasks.block_on(
        prepare_user_input_answer(kQuestionKind, config::JsonValue(json{{"responses", responses}}), parts));
    ASSERT_EQ(out->at("responses").size(), 3U);
    EXPECT_EQ(out->at("responses")[0].at("prepared_for"), nullptr) << "an ephemeral runtime has no session id";
    // The second response failed, so it must equal what was sent, with no `prepared_for` added.
    EXPECT_EQ(out->at("responses")[1], responses[1]);
    // One failure must not stop the others: the third response is still prepared.
    EXPECT_TRUE(out->at("responses")[2].contains("prepared_for"));
}

TEST(UserInputAnswer, TheQuestionAFinishedCallLeftOpenIsReadFromItsResult) {
    capabilities::tools::PendingUserQuestion open{
        std::string(capabilities::tools::kGoalQuestionMarker), 12,
        nlohmann::ordered_json{{"question", "Which database?"}, {"header", "DB"}, {"mode", "text"}}};
    // The result comes from the tool's own `pending_result`, so the test follows the real format
    // and not a copy written by hand.
    const json pending_result = json::parse(capabilities::tools::request_user_input::pending_result(open).output);
    json wrong_marker = pending_result;
    // Changes only the marker. The rest is still a well formed pending question, so the marker
    // alone must cause the rejection.
    wrong_marker["pending"]["pending_question"] = "other";
    struct Case {
        const char* name;
        std::optional<config::JsonValue> result;
        bool found;
    };
    const Case cases[] = {
        {"no result", std::nullopt, false},
        {"a pending question", config::JsonValue(pending_result), true},
        {"an answered question", config::JsonValue(json{{"answer", "postgres"}}), false},
        {"another marker", config::JsonValue(wrong_marker), false},
        {"not an object", config::JsonValue(json("pending")), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto question = persist_question_if_any(c.result);
        // An assertion, because the checks further down read the question and need it to be there.
        ASSERT_EQ(question.has_value(), c.found);
        if (!question) continue;
        EXPECT_EQ(question->id, 12U);
        EXPECT_EQ(question->pending_question, capabilities::tools::kGoalQuestionMarker);
        // Both sides are parsed into plain `json`, which sorts its keys; comparing the dumped text
        // would fail on key order alone.
        EXPECT_EQ(json::parse(question->question->dump()), json::parse(open.question->dump()));
    }
}

}  // namespace
}  // namespace quorvel::coding::runtime
