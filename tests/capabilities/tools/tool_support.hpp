// Running a tool call in tests: a runtime, a context rooted at a temporary tree, one call.
#pragma once

#include <string>

#include "base/async/runtime.hpp"
#include "capabilities/support/temp_tree.hpp"
#include "kernel/tool.hpp"

namespace quorvel::testing {

class ToolHarness {
public:
    async::Runtime runtime;
    TempTree tree;

    kernel::ToolResult call(kernel::AgentTool& tool, const std::string& arguments) {
        kernel::ToolContext context{tree.path(), nullptr, async::CancelToken()};
        return runtime.block_on(tool.execute(arguments, context));
    }
};

}  // namespace quorvel::testing
