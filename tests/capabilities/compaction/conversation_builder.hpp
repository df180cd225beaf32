// Conversations of known token estimates for the compaction tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kernel/message.hpp"

namespace quorvel::capabilities::compaction::test {

// A text whose message estimates exactly `tokens` (at least 5): bytes ÷ 4 + 4, tool results 10 bytes more.
inline std::string text_for_tokens(kernel::Role role, std::uint32_t tokens) {
    const std::uint32_t bytes = (tokens - 4) * 4;
    return std::string(role == kernel::Role::Tool ? bytes - 10 : bytes, 'x');
}

inline kernel::Message msg(kernel::Role role, std::uint32_t tokens) {
    kernel::Message m;
    m.role = role;
    m.text = text_for_tokens(role, tokens);
    return m;
}
inline kernel::Message user_turn(std::uint32_t tokens) { return msg(kernel::Role::User, tokens); }
inline kernel::Message reply(std::uint32_t tokens) { return msg(kernel::Role::Assistant, tokens); }

// An assistant message calling `tool` with id `id`.
inline kernel::Message call(const std::string& id, const std::string& tool) {
    kernel::Message m;
    m.role = kernel::Role::Assistant;
    m.tool_calls.push_back(kernel::ToolCall{id, tool, "{}"});
    return m;
}
inline kernel::Message result(const std::string& id, std::string text, bool error = false) {
    kernel::Message m;
    m.role = kernel::Role::Tool;
    m.tool_call_id = id;
    m.text = std::move(text);
    m.is_error = error;
    return m;
}
inline kernel::Message sized_result(const std::string& id, std::uint32_t tokens) {
    return result(id, text_for_tokens(kernel::Role::Tool, tokens));
}

}  // namespace quorvel::capabilities::compaction::test
