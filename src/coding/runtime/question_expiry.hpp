// A goal's question that nobody answered within its foreground wait becomes a goal question the
// person can answer later, and the waiting tool call is answered at once so the agent goes on.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"

namespace quorvel::coding::runtime {

struct RuntimeState;
struct GoalQuestionRegistry;

inline constexpr std::string_view kQuestionLimitError =
    "The pending question limit was reached. Do not repeat questions; work independently or explain what is "
    "blocked.";
inline constexpr std::string_view kQuestionLimitNotice =
    "待答问题已达上限；本次问询未保留，未替用户选择答案。请处理 /goal questions 中的待答问题。";

// "问询等待已结束…/goal answer {id} <回答> 回复…" for the new goal question.
std::string question_expired_notice(std::uint64_t id);

// Where the random version-4 UUIDs that goal question ids come from (tests script it).
using UuidSource = std::function<std::string()>;

// A new goal question id: the last eight bytes of a random UUID, big-endian, kept to the 53 bits a
// stored record reads back; drawn again when it is 0 or the store already holds it.
std::uint64_t draw_goal_question_id(const GoalQuestionRegistry& store, const UuidSource& uuids);

// The earliest foreground question deadline; none without one.
std::optional<Clock::MonoTime> earliest_question_deadline(const RuntimeState& state);

// Handles every foreground question whose deadline has passed, in request-number order.
void expire_questions(RuntimeState& state);

}  // namespace quorvel::coding::runtime
