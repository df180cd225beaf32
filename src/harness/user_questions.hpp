// The `user-questions` seam: a question put to whoever answers for the person, and its outcome.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/async/task.hpp"
#include "capabilities/tools/user_input.hpp"
#include "plexus/context.hpp"
#include "plexus/seams.hpp"
#include "plexus/service.hpp"

namespace quorvel::plexus {

struct QuestionOption {
    std::string label;
    std::string description;

    bool operator==(const QuestionOption&) const = default;
};

// The tool call a question asks permission for.
struct QuestionAbout {
    std::string tool;
    std::string arguments;
    std::optional<std::string> grant;  // what an "always" answer would grant

    bool operator==(const QuestionAbout&) const = default;
};

struct UserQuestion {
    std::string question;
    std::vector<QuestionOption> options;
    std::optional<std::string> asker;  // who asks, a team member for instance
    std::optional<QuestionAbout> about;

    bool operator==(const UserQuestion&) const = default;
};

struct QuestionOutcome {
    struct Answered {
        std::string text;
        bool operator==(const Answered&) const = default;
    };
    struct NoAnswer {
        bool operator==(const NoAnswer&) const = default;
    };
    struct Failed {
        std::string message;
        bool operator==(const Failed&) const = default;
    };
    struct Parked {
        capabilities::tools::PendingUserQuestion question;
        bool operator==(const Parked&) const = default;
    };
    using Value = std::variant<Answered, NoAnswer, Failed, Parked>;

    Value value = NoAnswer{};

    QuestionOutcome() = default;
    template <typename T>
        requires std::is_constructible_v<Value, T&&>
    QuestionOutcome(T&& outcome) : value(std::forward<T>(outcome)) {}

    bool operator==(const QuestionOutcome&) const = default;
};

// Every front end answers questions in its own way; `describe` names who answers.
class UserQuestions {
public:
    virtual ~UserQuestions() = default;

    virtual std::string describe() const = 0;
    // None: no answer (time-out, cancellation, nobody there).
    virtual async::Task<std::optional<std::string>> ask(UserQuestion question) = 0;
    // By default `ask`: an answer is Answered, none is NoAnswer.
    virtual async::Task<QuestionOutcome> ask_for_call(UserQuestion question, std::optional<std::string> call_id);
};

}  // namespace quorvel::plexus

namespace quorvel::harness::service {

inline std::shared_ptr<plexus::UserQuestions> lookup_user_questions(const plexus::Context& ctx) {
    return plexus::service::lookup<plexus::seams::UserQuestionsSeam>(ctx);
}

}  // namespace quorvel::harness::service
