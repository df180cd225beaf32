// A command host that records what the coding commands ask of the runtime and answers as told.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "coding/runtime/runtime_control.hpp"

namespace quorvel::testing {

class FakeCommandHost final : public coding::runtime::CodingCommandHost {
public:
    // What the runtime answers.
    std::optional<coding::runtime::PolicyInterventionRecord> pending;
    std::optional<std::string> queue_error;
    std::optional<std::string> resolve_error;
    std::optional<std::string> switch_error;

    // What it was asked.
    mutable std::vector<std::string> queued;
    mutable std::vector<std::pair<std::uint64_t, std::uint8_t>> resolved;
    mutable int pending_asked = 0;
    mutable std::vector<std::filesystem::path> switched;

    async::Task<Result<void>> queue_context(std::string text) const override {
        queued.push_back(std::move(text));
        co_return answer(queue_error);
    }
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

    // The operations no command here uses.
    async::Task<Result<void>> start_goal(std::string) const override { co_return unused(); }
    async::Task<Result<void>> stop_goal() const override { co_return unused(); }
    async::Task<Result<void>> recheck_goal() const override { co_return unused(); }
    async::Task<Result<std::string>> goal_report() const override { co_return unused(); }
    async::Task<Result<std::vector<std::shared_ptr<const coding::runtime::GoalQuestion>>>> pending_questions() const override {
        co_return unused();
    }
    async::Task<Result<void>> answer_question(std::string, std::uint64_t) const override { co_return unused(); }
    async::Task<Result<void>> pause_goal() const override { co_return unused(); }
    async::Task<Result<void>> start_loop(std::string, bool, std::uint32_t) const override { co_return unused(); }
    async::Task<Result<void>> stop_loop() const override { co_return unused(); }

    bool untouched() const { return queued.empty() && resolved.empty() && pending_asked == 0 && switched.empty(); }

private:
    static Result<void> answer(const std::optional<std::string>& error) {
        if (error) return Error(*error);
        return Result<void>();
    }
    static Error unused() { return Error("not used by these commands"); }
};

}  // namespace quorvel::testing
