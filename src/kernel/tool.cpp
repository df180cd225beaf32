// Tool definitions and the tool registry.
#include "kernel/tool.hpp"

#include <map>
#include <mutex>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace quorvel::kernel {

// Tools sit in one map behind a shared mutex, and every copy of a registry points at it. insert
// asks the tool for its name before taking the exclusive lock; lookups and listings take the
// shared lock and return owning handles, so a tool in use survives its replacement.
ToolDef tool_def(const AgentTool& tool) {
    return ToolDef{tool.name(), tool.description(), json::dump_compact(tool.input_schema())};
}

struct ToolRegistry::State {
    mutable std::shared_mutex mutex;
    // The transparent comparator lets find search by string_view without building a std::string.
    std::map<std::string, ToolHandle, std::less<>> tools;
};

ToolRegistry::ToolRegistry() : state_(std::make_shared<State>()) {}

void ToolRegistry::insert(ToolHandle tool) const {
    if (!tool) return;
    std::string name = tool->name();
    ToolHandle replaced;
    {
        std::unique_lock lock(state_->mutex);
        auto& slot = state_->tools[std::move(name)];
        // A new name starts with a null slot, so `replaced` is null; a repeated name moves the old
        // handle out.
        replaced = std::exchange(slot, std::move(tool));
    }
    // `replaced` is released here, outside the lock.
}

ToolHandle ToolRegistry::find(std::string_view name) const {
    std::shared_lock lock(state_->mutex);
    auto it = state_->tools.find(name);
    return it == state_->tools.end() ? nullptr : it->second;
}

std::vector<ToolHandle> ToolRegistry::tools() const {
    std::shared_lock lock(state_->mutex);
    std::vector<ToolHandle> out;
    out.reserve(state_->tools.size());
    for (const auto& [_, tool] : state_->tools) out.push_back(tool);
    return out;
}

std::vector<std::string> ToolRegistry::names() const {
    std::shared_lock lock(state_->mutex);
    std::vector<std::string> out;
    for (const auto& [name, _] : state_->tools) out.push_back(name);
    return out;
}

std::vector<ToolDef> ToolRegistry::tool_defs() const {
    std::vector<ToolDef> defs;
    // tools() returns a copy and drops its lock first, so the tools' own methods run unlocked and
    // may use the registry.
    for (const auto& tool : tools()) defs.push_back(tool_def(*tool));
    return defs;
}

std::size_t ToolRegistry::size() const {
    std::shared_lock lock(state_->mutex);
    return state_->tools.size();
}

}  // namespace quorvel::kernel
