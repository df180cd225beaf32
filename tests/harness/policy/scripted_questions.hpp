// A `user-questions` service that answers from a script and keeps every question it was asked.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "harness/user_questions.hpp"

namespace quorvel::harness::testing {

class ScriptedQuestions final : public plexus::UserQuestions {
public:
    std::string describe() const override { return "the script"; }

    async::Task<std::optional<std::string>> ask(plexus::UserQuestion question) override {
        std::optional<std::string> answer;
        {
            std::lock_guard lock(mutex_);
            asked_.push_back(std::move(question));
            if (!answers_.empty()) {
                answer = answers_.front();
                answers_.pop_front();
            }
        }
        co_return answer;
    }

    // Answers the next question; none: the question is dismissed.
    void will_answer(std::optional<std::string> answer) {
        std::lock_guard lock(mutex_);
        answers_.push_back(std::move(answer));
    }
    std::vector<plexus::UserQuestion> asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }
    // The option labels of every question, in order.
    static std::vector<std::string> labels(const plexus::UserQuestion& question) {
        std::vector<std::string> out;
        for (const auto& option : question.options) out.push_back(option.label);
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::deque<std::optional<std::string>> answers_;
    std::vector<plexus::UserQuestion> asked_;
};

}  // namespace quorvel::harness::testing
