// The interface wrapped around tool execution: a decision before a call, a note after it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "kernel/message.hpp"
#include "kernel/tool.hpp"
#include "kernel/tool_result.hpp"

namespace quorvel::kernel {

namespace decision {
struct Continue {
    bool operator==(const Continue&) const = default;
};
// Let the call through without asking anyone.
struct Allow {
    bool operator==(const Allow&) const = default;
};
struct Ask {
    std::optional<std::string> reason;
    bool operator==(const Ask&) const = default;
};
// A policy refusal (a rule denies the call).
struct Deny {
    std::string text;
    bool operator==(const Deny&) const = default;
};
// Any other refusal.
struct Refuse {
    std::string text;
    bool operator==(const Refuse&) const = default;
};
// Answer the call without running the tool.
struct Replace {
    std::string output;
    std::string detail;
    bool operator==(const Replace&) const = default;
};
}  // namespace decision

// Variant order is part of the contract.
using MiddlewareDecision = std::variant<decision::Continue, decision::Allow, decision::Ask, decision::Deny,
                                        decision::Refuse, decision::Replace>;

// Implementations list the operations in this order; the defaults continue and add no note.
class ToolMiddleware {
public:
    template <typename T>
    using Async = boost::asio::awaitable<T>;

    virtual ~ToolMiddleware() = default;

    // `context` is fresh for this question and discarded once the decision is known.
    virtual Async<MiddlewareDecision> before_call(const ToolCall& call, const ToolHandle& tool,
                                                  const ToolContext& context);
    // `tool` is null when the call names no known tool. A note marks the outcome as an error.
    virtual Async<std::optional<std::string>> after_call(const ToolResult& outcome, const ToolHandle& tool);
};

using MiddlewareHandle = std::shared_ptr<ToolMiddleware>;

}  // namespace quorvel::kernel
