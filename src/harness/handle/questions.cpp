// The agent handle's `user-questions` service: each question becomes a "request_user_input"
// request to the driver.
#include "harness/handle/questions.hpp"

#include <utility>

namespace quorvel::harness::handle {

namespace {

// Puts questions to the driver and turns its JSON reply into an outcome. `ask_for_call` does the
// work: it builds the payload, sends it through the `HandleShared` state and reads the reply with
// `read_question_answer`. `ask` is the same path without a call id, reduced to the answer's text.
class HandleQuestions final : public plexus::UserQuestions {
public:
    explicit HandleQuestions(std::shared_ptr<HandleShared> shared) : shared_(std::move(shared)) {}

    std::string describe() const override { return "the connected driver"; }

    async::Task<std::optional<std::string>> ask(plexus::UserQuestion question) override {
        auto asking = ask_for_call(std::move(question), std::nullopt);
        plexus::QuestionOutcome outcome = co_await std::move(asking);
        // Failed, parked and unanswered questions all become an empty result here; a caller that
        // has to tell them apart uses `ask_for_call`.
        if (auto* answered = std::get_if<plexus::QuestionOutcome::Answered>(&outcome.value))
            co_return std::move(answered->text);
        co_return std::nullopt;
    }

    async::Task<plexus::QuestionOutcome> ask_for_call(plexus::UserQuestion question,
                                                      std::optional<std::string> call_id) override {
        nlohmann::ordered_json payload = question_payload(question, call_id);
        auto asking = shared_->ask("request_user_input", std::move(payload));
        std::optional<nlohmann::json> answer = co_await std::move(asking);
        co_return read_question_answer(answer);
    }

private:
    std::shared_ptr<HandleShared> shared_;
};

}  // namespace

std::shared_ptr<plexus::UserQuestions> questions_service(std::shared_ptr<HandleShared> shared) {
    return std::make_shared<HandleQuestions>(std::move(shared));
}

// The optional keys are added only when they apply, so their absence carries meaning for the
// reader of the payload.
nlohmann::ordered_json question_payload(const plexus::UserQuestion& question,
                                        const std::optional<std::string>& call_id) {
    capabilities::tools::UserInputRequest request;
    request.question = question.question;
    // An asker named "planner" gives "Question · planner".
    request.header = question.asker ? "Question · " + *question.asker : "Question";
    // Without options there is nothing to pick, so the mode is text; with one or more the driver
    // is asked for a single choice.
    request.mode = question.options.empty() ? capabilities::tools::UserInputMode::text : capabilities::tools::UserInputMode::single;
    for (const plexus::QuestionOption& option : question.options)
        request.options.push_back(capabilities::tools::UserInputOption{option.label, option.description});
    request.custom = true;

    nlohmann::ordered_json payload = to_json(request);
    if (call_id) payload["question_call_id"] = *call_id;
    if (question.about) payload["authorization_required"] = true;
    return payload;
}

// The order of the checks matters: an error object and a pending question are recognised by their
// own shape before the rest is read as a `UserInputResponse`. A reply that does not parse counts
// as no answer.
plexus::QuestionOutcome read_question_answer(const std::optional<nlohmann::json>& answer) {
    if (!answer) return plexus::QuestionOutcome::NoAnswer{};
    if (answer->is_object()) {
        auto error = answer->find("question_error");
        // Only a string counts as an error; a "question_error" of another type falls through to
        // the later checks.
        if (error != answer->end() && error->is_string())
            return plexus::QuestionOutcome::Failed{error->get<std::string>()};
    }
    if (auto pending = capabilities::tools::request_user_input::parse_pending_question(*answer))
        return plexus::QuestionOutcome::Parked{std::move(*pending)};
    auto response = capabilities::tools::UserInputResponse::deserialize(*answer);
    if (!response || response->declined) return plexus::QuestionOutcome::NoAnswer{};
    // Typed text wins over a selection when a reply has both.
    if (response->text) return plexus::QuestionOutcome::Answered{std::move(*response->text)};
    // The request asked for a single choice, so only the first selected entry is used.
    if (!response->selected.empty()) return plexus::QuestionOutcome::Answered{response->selected.front()};
    return plexus::QuestionOutcome::NoAnswer{};
}

}  // namespace quorvel::harness::handle
