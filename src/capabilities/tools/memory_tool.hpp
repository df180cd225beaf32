// The memory tool: remember, list, update, pin, deprecate and forget one-line facts in memory.md.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/env.hpp"
#include "capabilities/memory/store.hpp"
#include "kernel/tool.hpp"

namespace quorvel::capabilities::tools {

// Whether QUORVEL_MEMORY_APPROVAL asks for approval of memory changes ("1", "true", "on", "yes").
bool memory_approval_on(const EnvSnapshot& env);

// One call, run to its end on the calling thread; `working_dir` is the project root.
kernel::ToolResult run_memory_call(const memory::MemoryStorePaths& paths, std::string_view arguments,
                                   const std::filesystem::path& working_dir, memory::Instant now,
                                   const memory::LockWait& wait = {});

class MemoryTool final : public kernel::AgentTool {
public:
    explicit MemoryTool(memory::MemoryStorePaths paths, bool approval = memory_approval_on(process_env()),
                        quorvel::Clock& clock = quorvel::system_clock())
        : paths_(std::move(paths)), approval_(approval), clock_(clock) {}
    // A tool whose project and local scopes belong to `project_root` whatever folder the calling
    // agent works in, so what it writes is what that project's MEMORY block reads.
    MemoryTool(memory::MemoryStorePaths paths, std::filesystem::path project_root,
               bool approval = memory_approval_on(process_env()), quorvel::Clock& clock = quorvel::system_clock())
        : paths_(std::move(paths)), project_root_(std::move(project_root)), approval_(approval), clock_(clock) {}

    std::string name() const override { return "memory"; }
    std::string description() const override;
    nlohmann::ordered_json input_schema() const override;
    bool is_mutating(std::string_view arguments) const override;
    std::string permission_key(std::string_view /*arguments*/) const override { return "memory"; }
    boost::asio::awaitable<kernel::ToolResult> execute(std::string arguments,
                                                        const kernel::ToolContext& context) override;

private:
    memory::MemoryStorePaths paths_;
    std::optional<std::filesystem::path> project_root_;
    bool approval_;
    quorvel::Clock& clock_;
};

}  // namespace quorvel::capabilities::tools
