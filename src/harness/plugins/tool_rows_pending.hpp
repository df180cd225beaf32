// The tools the tool rows name that do not exist yet. Each row leaves them out, so the model is
// never offered a tool it lacks; the work that builds a tool takes its name off this one list and
// gives the row its constructor.
#pragma once

#include <array>
#include <functional>
#include <string_view>
#include <vector>

#include "kernel/tool.hpp"

namespace quorvel::harness::tool_rows {

inline constexpr std::array<std::string_view, 0> kToolsNotBuiltYet{};

bool tool_not_built_yet(std::string_view name);

// A row's tools in registration order, without the ones not built yet.
class RowTools {
public:
    using Make = std::function<kernel::ToolHandle()>;

    // `make` is empty for a tool on the list above; it is called only for a tool that exists.
    RowTools& add(std::string_view name, const Make& make);
    bool empty() const { return tools_.empty(); }
    std::vector<kernel::ToolHandle> take() { return std::move(tools_); }

private:
    std::vector<kernel::ToolHandle> tools_;
};

}  // namespace quorvel::harness::tool_rows
