// The apply_patch tool: writes a patch that import_patch stored, named by its artifact id and
// exact manifest; checks the record, holds every target's lock, refuses changed or mixed targets,
// writes with a check before and after each file, and rolls back what it wrote on a failure.
#pragma once

#include <memory>

#include "capabilities/shell/sensitive_paths.hpp"
#include "capabilities/tools/artifact_store.hpp"
#include "capabilities/tools/world_tool.hpp"

namespace quorvel::capabilities::tools {

class ApplyPatchTool final : public FileWritingTool {
public:
    // The policy re-runs import's sensitive-target test at apply time: a record whose hash matches
    // may still have been written by another tool, so the stored paths are not trusted.
    ApplyPatchTool(shell::sensitive_path::SensitivePaths sensitive, world::WorldPtr world,
                   std::shared_ptr<const artifacts::ArtifactStoreProvider> artifacts);

    std::string name() const override { return "apply_patch"; }
    std::string description() const override;
    nlohmann::ordered_json input_schema() const override;
    std::string permission_key(std::string_view arguments) const override { return std::string(arguments); }
    boost::asio::awaitable<kernel::ToolResult> execute(std::string arguments,
                                                        const kernel::ToolContext& context) override;

private:
    shell::sensitive_path::SensitivePaths sensitive_;
    std::shared_ptr<const artifacts::ArtifactStoreProvider> artifacts_;
};

}  // namespace quorvel::capabilities::tools
