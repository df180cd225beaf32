// A command host that records what the coding commands ask of the runtime and answers as told.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "coding/runtime/runtime_control.hpp"

namespace quorvel::testing {

// Stands in for the runtime behind the coding commands: a test sets the answers, runs a command,
// and then inspects what was asked. Context, policy and folder requests have their own record
// lists and error fields, while goal and loop operations share `calls` and the `errors` map. The
// overridden methods are const, so the records are mutable. Requests are recorded before the
// answer is chosen, so refused ones appear too.
class FakeCommandHost final : public coding::runtime::CodingCommandHost {
public:
    // What the runtime answers.
    std::optional<coding::runtime::PolicyInterventionRecord> pending;
    std::optional<std::string> queue_error;
    std::optional<std::string> resolve_error;
    std::optional<std::string> switch_error;
    // Goal and loop operations, by operation name ("start_goal", "stop_loop", ...): the error text
    // to answer with; success when absent.
    std::map<std::string, std::string> errors;
    // Returned by goal_report unless `errors` has an entry under that name; `questions` works the
    // same way for pending_questions.
    std::string report;
    std::vector<std::shared_ptr<const coding::runtime::GoalQuestion>> questions;

    // What it was asked.
    mutable std::vector<std::string> queued;
    // The id and the action number in the order they were passed, stored without checking them
    // against `pending`.
    mutable std::vector<std::pair<std::uint64_t, std::uint8_t>> resolved;
    mutable int pending_asked = 0;
    mutable std::vector<std::filesystem::path> switched;
    // The goal and loop operations in the order asked, with their arguments:
    // "start_goal(tests pass)", "answer_question(3, yes)", "start_loop(check, 1, 300)", "stop_loop()".
    mutable std::vector<std::string> calls;

    async::Task<Result<void>> queue_context(std::string text) const override {
        queued.push_back(std::move(text));
        co_return answer(queue_error);
    }
    // This query has no way to report an error, so it only counts the calls and returns a copy of
    // `pending`. The record stays set after it is resolved, until the test clears it.
    async::Task<std::optional<coding::runtime::PolicyInterventionRecord>> pending_policy_intervention() const override {
        ++pending_asked;
        co_return pending;
    }
    async::Task<Result<void>> resolve_policy_intervention(std::uint64_t id, std::uint8_t action) const override {
        resolved.emplace_back(id, action);
        co_return answer(resolve_error);
    }
    async::Task<Result<void>> switch_working_dir(std::filesystem::path path) const override {
        switched.push_back(std::move(path));
        co_return answer(switch_error);
    }

    async::Task<Result<void>> start_goal(std::string condition) const override {
        co_return called("start_goal", condition);
    }
    async::Task<Result<void>> stop_goal() const override { co_return called("stop_goal", ""); }
    async::Task<Result<void>> recheck_goal() const override { co_return called("recheck_goal", ""); }
    async::Task<Result<std::string>> goal_report() const override {
        // The error is moved out of the void result because the two methods that return data have
        // a different result type. These reads are logged in `calls` like the operations that
        // change something.
        if (Result<void> answered = called("goal_report", ""); !answered) co_return std::move(answered).error();
        co_return report;
    }
    async::Task<Result<std::vector<std::shared_ptr<const coding::runtime::GoalQuestion>>>> pending_questions() const override {
        if (Result<void> answered = called("pending_questions", ""); !answered) co_return std::move(answered).error();
        co_return questions;
    }
    // The id comes second in the parameters but first in the record, so answering `yes` to
    // question 3 is logged as `answer_question(3, yes)`.
    async::Task<Result<void>> answer_question(std::string answer, std::uint64_t id) const override {
        co_return called("answer_question", std::to_string(id) + ", " + answer);
    }
    async::Task<Result<void>> pause_goal() const override { co_return called("pause_goal", ""); }
    async::Task<Result<void>> start_loop(std::string task, bool fixed_interval, std::uint32_t secs) const override {
        co_return called("start_loop", task + ", " + (fixed_interval ? "1" : "0") + ", " + std::to_string(secs));
    }
    async::Task<Result<void>> stop_loop() const override { co_return called("stop_loop", ""); }

    // Also false after mere queries, because pending_asked and the entries for goal_report and
    // pending_questions count as contact.
    bool untouched() const {
        return queued.empty() && resolved.empty() && pending_asked == 0 && switched.empty() && calls.empty();
    }

private:
    static Result<void> answer(const std::optional<std::string>& error) {
        if (error) return Error(*error);
        return Result<void>();
    }
    // The name must match the key in `errors` exactly; a misspelled key is never found and the
    // operation succeeds. An entry is not used up, so the operation keeps failing until the test
    // removes it.
    Result<void> called(const std::string& operation, const std::string& arguments) const {
        calls.push_back(operation + "(" + arguments + ")");
        auto error = errors.find(operation);
        if (error != errors.end()) return Error(error->second);
        return Result<void>();
    }
};

}  // namespace quorvel::testing
