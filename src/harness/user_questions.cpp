// The shared default of the `user-questions` seam's per-call question.
#include "harness/user_questions.hpp"

#include <utility>

namespace quorvel::plexus {

async::Task<QuestionOutcome> UserQuestions::ask_for_call(UserQuestion question, std::optional<std::string>) {
    auto asking = ask(std::move(question));
    std::optional<std::string> answer = co_await std::move(asking);
    if (answer) co_return QuestionOutcome::Answered{std::move(*answer)};
    co_return QuestionOutcome::NoAnswer{};
}

}  // namespace quorvel::plexus
