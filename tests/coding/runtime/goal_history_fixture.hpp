// Small message builders for the goal evidence tests: a history reads as a list of calls and results.
#pragma once

#include <string>
#include <vector>

#include "kernel/message.hpp"

namespace quorvel::coding::runtime::goal_history {

inline kernel::Message user(std::string text) {
    kernel::Message message;
    message.role = kernel::Role::User;
    message.text = std::move(text);
    return message;
}

// A user message the runtime wrote (a goal continuation, a compaction anchor).
inline kernel::Message synthetic_user(std::string text) {
    kernel::Message message = user(std::move(text));
    message.synthetic = true;
    return message;
}

inline kernel::ToolCall call(std::string id, std::string name, std::string arguments) {
    return kernel::ToolCall{std::move(id), std::move(name), std::move(arguments)};
}

inline kernel::Message assistant(std::string text, std::vector<kernel::ToolCall> calls = {}) {
    kernel::Message message;
    message.role = kernel::Role::Assistant;
    message.text = std::move(text);
    message.tool_calls = std::move(calls);
    return message;
}

inline kernel::Message result(std::string id, std::string text, bool failed = false) {
    kernel::Message message;
    message.role = kernel::Role::Tool;
    message.tool_call_id = std::move(id);
    message.text = std::move(text);
    message.is_error = failed;
    return message;
}

// One assistant message with one call, and its result.
inline void add_call(std::vector<kernel::Message>& history, const std::string& id, const std::string& name,
                     const std::string& arguments, const std::string& output, bool failed = false) {
    history.push_back(assistant("", {call(id, name, arguments)}));
    history.push_back(result(id, output, failed));
}

}  // namespace quorvel::coding::runtime::goal_history
