// The `self-knowledge` row with `describe_self`, which reports the running agent from the live
// tree, and the `project-instructions` row, which puts the project's instruction files into the
// system prompt.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/env.hpp"
#include "kernel/tool.hpp"
#include "plexus/context.hpp"
#include "plexus/plugin.hpp"

namespace quorvel::harness::self_knowledge {

extern const std::string_view kPromptText;       // the system-prompt fragment
extern const std::string_view kCompositionText;  // the "composition" operations entry

// The answer for one aspect: "overview", "session", "services", "tools", "models",
// "operations", "settings" or "all"; anything else is the overview.
std::string describe(const plexus::Context& ctx, std::string_view aspect);

class DescribeSelfTool final : public kernel::AgentTool {
public:
    explicit DescribeSelfTool(plexus::Context ctx) : ctx_(std::move(ctx)) {}

    std::string name() const override { return "describe_self"; }
    std::string description() const override;
    nlohmann::ordered_json input_schema() const override;
    bool is_read_only() const override { return true; }
    bool is_parallel_safe(std::string_view) const override { return true; }
    std::string permission_key(std::string_view arguments) const override { return std::string(arguments); }
    boost::asio::awaitable<kernel::ToolResult> execute(std::string arguments,
                                                        const kernel::ToolContext& context) override;

private:
    plexus::Context ctx_;
};

std::shared_ptr<plexus::Plugin> plugin();

}  // namespace quorvel::harness::self_knowledge

namespace quorvel::harness::project_instructions {

// The environment is read from `env` when given, else from the process snapshot.
std::shared_ptr<plexus::Plugin> plugin(std::optional<EnvSnapshot> env = std::nullopt);

}  // namespace quorvel::harness::project_instructions
