// The first long tool result of a conversation, as the one-line digest that can stand in for it.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "kernel/message.hpp"

namespace quorvel::harness::messages {

inline constexpr std::size_t kDigestMinBytes = 501;

struct ToolDigest {
    std::size_t index = 0;  // of the message in the list
    std::string digest;
    bool operator==(const ToolDigest&) const = default;
};

// The caller's flag on a message (one already rewritten, for instance); flagged messages are passed over.
using MessageFlag = std::function<bool(std::size_t index, const kernel::Message& message)>;

// The first tool message of at least 501 bytes whose flag is clear, digested under its tool's name
// from `tool_names` (by call id), or "tool" when the call is unknown.
std::optional<ToolDigest> first_tool_digest(std::span<const kernel::Message> list,
                                            const std::map<std::string, std::string>& tool_names,
                                            const MessageFlag& flagged = nullptr);

}  // namespace quorvel::harness::messages
