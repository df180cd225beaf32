// The `approval` seam's service: asked before a tool call that may change something runs.
#pragma once

#include <optional>
#include <string>

#include "base/async/task.hpp"
#include "kernel/message.hpp"
#include "kernel/tool.hpp"

namespace quorvel::plexus {

struct Verdict {
    std::optional<std::string> refusal;  // none: approved

    static Verdict approved() { return {}; }
    static Verdict refused(std::string reason) { return {std::move(reason)}; }
    bool is_approved() const { return !refusal; }
};

class Approver {
public:
    virtual ~Approver() = default;
    virtual async::Task<Verdict> approve(kernel::ToolCall call, kernel::ToolHandle tool) = 0;
};

}  // namespace quorvel::plexus
