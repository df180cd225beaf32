// RuntimeControl: what the coding command rows hold to reach the running runtime. Each operation
// is one command on the runtime's command channel answered on its own one-shot reply; a failure is
// the text the row shows the person.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/task.hpp"
#include "base/result.hpp"
#include "coding/runtime/goal_question.hpp"
#include "coding/runtime/policy_intervention.hpp"

namespace quorvel::coding::runtime {

struct RuntimeHandle;

// The answer to a question id that is not pending in this session.
inline constexpr std::string_view kNotAPendingQuestion = "这不是当前会话的待答问题。";
// What answering a question says when the runtime cannot be reached or dropped the answer.
inline constexpr std::string_view kAnswerRuntimeUnavailable = "runtime unavailable";

// Shared by the command rows; every operation may run from several tasks at once.
class RuntimeControl {
public:
    virtual ~RuntimeControl() = default;

    virtual async::Task<Result<void>> start_goal(std::string condition) const = 0;
    virtual async::Task<Result<void>> stop_goal() const = 0;
    // Refused as busy unless the runtime is idle; then the conversation revision the person saw
    // goes with the request.
    virtual async::Task<Result<void>> recheck_goal() const = 0;
    virtual async::Task<Result<std::string>> goal_report() const = 0;
    virtual async::Task<Result<std::vector<std::shared_ptr<const GoalQuestion>>>> pending_questions() const = 0;
    virtual async::Task<Result<void>> answer_question(std::string answer, std::uint64_t question_id) const = 0;
    virtual async::Task<Result<void>> pause_goal() const = 0;
    virtual async::Task<Result<void>> start_loop(std::string task, bool fixed_interval,
                                                 std::uint32_t interval_secs) const = 0;
    virtual async::Task<Result<void>> stop_loop() const = 0;
    // A word for the model ahead of the next round.
    virtual async::Task<Result<void>> queue_context(std::string text) const = 0;
    // None when nothing waits, and when the runtime cannot say.
    virtual async::Task<std::optional<PolicyInterventionRecord>> pending_policy_intervention() const = 0;
    virtual async::Task<Result<void>> resolve_policy_intervention(std::uint64_t intervention_id,
                                                                  std::uint8_t action) const = 0;
    virtual async::Task<Result<void>> switch_working_dir(std::filesystem::path path) const = 0;
};

// The coding commands' name for the same seam.
using CodingCommandHost = RuntimeControl;

// The control over a clone of the runtime's handle.
std::shared_ptr<RuntimeControl> runtime_control_over(const RuntimeHandle& handle);

}  // namespace quorvel::coding::runtime
