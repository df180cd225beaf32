// The fetch_output tool: a saved output artifact read back one byte window at a time, on
// character boundaries, with a footer saying where the window lies and how to go on.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "capabilities/tools/artifact_store.hpp"
#include "kernel/tool.hpp"

namespace quorvel::capabilities::tools {

class FetchOutputTool final : public kernel::AgentTool {
public:
    explicit FetchOutputTool(std::shared_ptr<const artifacts::SessionArtifactStore> store) : store_(std::move(store)) {}

    std::string name() const override { return "fetch_output"; }
    std::string description() const override;
    nlohmann::ordered_json input_schema() const override;
    bool is_mutating(std::string_view) const override { return false; }
    bool is_read_only() const override { return true; }
    bool keeps_full_output() const override { return true; }
    bool is_parallel_safe(std::string_view) const override { return true; }
    std::string permission_key(std::string_view arguments) const override { return std::string(arguments); }
    boost::asio::awaitable<kernel::ToolResult> execute(std::string arguments,
                                                        const kernel::ToolContext& context) override;

private:
    std::shared_ptr<const artifacts::SessionArtifactStore> store_;
};

namespace output_artifact {

// One call of the tool, answered from the files alone.
kernel::ToolResult fetch_output_call(const artifacts::SessionArtifactStore& store, std::string_view arguments);

}  // namespace output_artifact

}  // namespace quorvel::capabilities::tools
