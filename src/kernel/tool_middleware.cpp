// The default tool-middleware operations: continue, no note.
#include "kernel/tool_middleware.hpp"

namespace quorvel::kernel {

// Both defaults are coroutines that finish without awaiting anything, so a middleware can override
// one hook and inherit a neutral answer for the other.
ToolMiddleware::Async<MiddlewareDecision> ToolMiddleware::before_call(const ToolCall&, const ToolHandle&,
                                                                      const ToolContext&) {
    co_return decision::Continue{};
}

ToolMiddleware::Async<std::optional<std::string>> ToolMiddleware::after_call(const ToolResult&, const ToolHandle&) {
    co_return std::nullopt;
}

}  // namespace quorvel::kernel
