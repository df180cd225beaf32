// Question tools and acting tools.
#include "coding/runtime/question_tools.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace quorvel::coding::runtime {

// Tells tools that ask the person from tools that act, and picks a pending question out of a tool
// result. Any name not listed here counts as acting.
bool is_question_tool(std::string_view name) { return name == "request_user_input" || name == "ask_user"; }

// One acting call among questions is enough; an empty list gives false.
bool has_acting_tool_call(const std::vector<kernel::ToolCall>& calls) {
    return std::any_of(calls.begin(), calls.end(),
                       [](const kernel::ToolCall& call) { return !is_question_tool(call.name); });
}

std::optional<capabilities::tools::PendingUserQuestion> persist_question_if_any(
    const std::optional<config::JsonValue>& result) {
    if (!result) return std::nullopt;
    return capabilities::tools::request_user_input::persist_pending_question(result->get());
}

}  // namespace quorvel::coding::runtime
