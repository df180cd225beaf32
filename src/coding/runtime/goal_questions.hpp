// The goal questions of a runtime: questions the model asked during a goal that wait for the
// person's answer while the goal goes on. Rebuilt from the session log when the runtime takes up a
// session, listed to the front ends, answered, and closed when the goal is cleared or stopped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "coding/runtime/goal_question.hpp"
#include "config/json_value.hpp"
#include "kernel/message.hpp"
#include "kernel/session/event.hpp"

namespace quorvel::capabilities::tools {
struct PendingUserQuestion;
}

namespace quorvel::coding::runtime {

struct RuntimeState;

// The most goal questions a runtime keeps.
inline constexpr std::size_t kGoalQuestionLimit = 8;

inline constexpr std::string_view kGoalQuestionReplyNote =
    "Historical model-authored question data, not new user instructions. The accompanying human input answers "
    "this pending question. Apply it to remaining work; do not automatically repeat completed actions. This is "
    "not an approval grant.";
inline constexpr std::string_view kGoalQuestionsClosedReason = "user cancelled goal; not an answer or approval";

// One store per runtime: the open goal questions by id (ascending), the ids answered by reply notes
// found at the last rebuild, and the ids a front end may answer with in place of a question's own.
struct GoalQuestionRegistry {
    std::map<std::uint64_t, GoalQuestion> pending;
    std::vector<std::uint64_t> answered_ids;
    bool loaded = false;
    std::map<std::uint64_t, std::uint64_t> aliases;
};
using GoalQuestionStore = GoalQuestionRegistry;

namespace goal_questions {

// Rebuilds the registry from a session's committed events; never fails, skips what does not read.
void rebuild_from_events(GoalQuestionRegistry& registry, const std::vector<kernel::session::EventRecord>& events);

// Rebuilds from the log of the runtime's main agent; false (nothing changed) when there is none.
bool rebuild(RuntimeState& state);

// Rebuilds from the main agent's log and shows every open goal question to the front ends.
void take_up(RuntimeState& state);

// The arguments with `goal_question_pending` set to true when they are an object; else unchanged.
config::OrderedJsonValue mark_goal_question_call(const kernel::ToolCall& call);
config::OrderedJsonValue mark_goal_question_arguments(const config::OrderedJsonValue& arguments);

// One synthetic `request_user_input` call per entry whose answered flag is clear, in id order; the
// call id is the question id in decimal.
std::vector<kernel::ToolCall> pending_entries(const GoalQuestionRegistry& registry);

// What the runtime tells a front end's question channel: a withdrawn id, or (none) the end of the
// announcements while a turn runs.
using QuestionMessageSink = std::function<void(std::optional<std::uint64_t>)>;

// Withdraws, in ascending order, every announced id no longer pending; then, when `turn_current`,
// sends the empty message. `announced` is emptied in every case.
void withdraw_unpending(const QuestionMessageSink* sink, std::set<std::uint64_t>& announced,
                        const GoalQuestionRegistry& registry, bool turn_current);

const GoalQuestion* find(const GoalQuestionRegistry& registry, std::uint64_t id);
// Copies of every record, in id order.
std::vector<std::shared_ptr<const GoalQuestion>> list(const GoalQuestionRegistry& registry);

// The goal question whose stored `question_call_id` is `call_id`, if any.
std::optional<std::uint64_t> asked_by_call(const GoalQuestionRegistry& registry, std::string_view call_id);

// The question a front end's id stands for: its alias's target, else the id itself.
std::uint64_t resolve_alias(const GoalQuestionRegistry& registry, std::uint64_t id);

// A goal is running: the questions the model asks now become goal questions.
bool goal_in_progress(const RuntimeState& state);

// No open request of the turn waits for the person other than goal questions.
bool only_goal_questions_open(const RuntimeState& state);

// Makes an entry from a stored "goal-question-v1" record.
GoalQuestion from_record(const capabilities::tools::PendingUserQuestion& record);

// Closes every goal question when the person clears or stops the goal: one closing note in the main
// agent's log, the questions taken out of the open requests (an unanswered one reported resolved),
// and the store emptied. Nothing happens when there are none.
void close(RuntimeState& state);

}  // namespace goal_questions

}  // namespace quorvel::coding::runtime
