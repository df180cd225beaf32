// The tool interface every model-callable capability implements, and the name-to-tool registry.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/async/cancel.hpp"
#include "kernel/request.hpp"
#include "kernel/tool_result.hpp"

namespace quorvel::kernel {

// A permission key that can be allowed once but never "always": a zero byte, then "never-grant".
inline constexpr std::string_view kNeverGrant{"\0never-grant", 12};

// The text a call cancelled while running is answered with.
inline constexpr std::string_view kCancelledWhileRunning = "(cancelled — side effects unknown)";

// Per-call parts a front end lends to a tool; at least a sink for the tool's progress.
class ToolCallParts {
public:
    virtual ~ToolCallParts() = default;
    virtual void progress(std::string_view text) = 0;
};

class FrontEndAsker;

// Lent to a tool for the duration of one call.
struct ToolContext {
    std::filesystem::path working_dir;
    std::shared_ptr<ToolCallParts> parts;  // null when the front end supplies none
    async::CancelToken cancel;
    std::string call_id = {};                        // empty when the call has none
    std::shared_ptr<FrontEndAsker> asker = nullptr;  // null when no front end drives the agent
    std::string session = {};                        // the calling session's id; what a tool starts is kept to it
};

// Implementations list the operations in this order. Predicates are synchronous and must not
// block; argument texts are passed exactly as the model produced them.
class AgentTool {
public:
    virtual ~AgentTool() = default;

    virtual std::string name() const = 0;
    virtual std::string description() const = 0;
    virtual nlohmann::ordered_json input_schema() const = 0;
    // The call changes files, processes or outside state.
    virtual bool is_mutating(std::string_view /*arguments*/) const { return false; }
    // Every call only reads; asked without arguments.
    virtual bool is_read_only() const { return false; }
    // An over-long result stays inline instead of moving to an output artifact.
    virtual bool keeps_full_output() const { return false; }
    virtual bool is_parallel_safe(std::string_view /*arguments*/) const { return false; }
    // What a standing "always allow" remembers; kNeverGrant forbids standing grants.
    virtual std::string permission_key(std::string_view arguments) const = 0;
    // A wider session-wide grant that could cover the call.
    virtual std::optional<std::string> grant_scope(std::string_view /*arguments*/) const {
        return std::nullopt;
    }
    // An answer ends the rest of the step's batch.
    virtual std::optional<std::string> stop_after_result(const ToolResult& /*result*/) const {
        return std::nullopt;
    }
    virtual boost::asio::awaitable<ToolResult> execute(std::string arguments,
                                                        const ToolContext& context) = 0;
};

using ToolHandle = std::shared_ptr<AgentTool>;

ToolDef tool_def(const AgentTool& tool);

// A shared handle to a lock-guarded map from tool name to tool, iterated in byte order of names.
// Copies share the same map.
class ToolRegistry {
public:
    ToolRegistry();

    // Stores the tool under its name, replacing a tool of the same name.
    void insert(ToolHandle tool) const;
    ToolHandle find(std::string_view name) const;
    std::vector<ToolHandle> tools() const;
    std::vector<std::string> names() const;
    std::vector<ToolDef> tool_defs() const;
    std::size_t size() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

inline ToolRegistry tool_registry_new() { return ToolRegistry(); }
inline void tool_registry_insert(const ToolRegistry& registry, ToolHandle tool) {
    registry.insert(std::move(tool));
}

}  // namespace quorvel::kernel
