// The import_patch tool: turns a unified-diff file the person supplied into a stored, immutable,
// preflighted patch artifact, so that the model applies it by reference and never re-emits it.
#pragma once

#include <memory>

#include "capabilities/shell/sensitive_paths.hpp"
#include "capabilities/tools/artifact_store.hpp"
#include "capabilities/tools/world_tool.hpp"

namespace quorvel::capabilities::tools {

class ImportPatchTool final : public WorldTool {
public:
    ImportPatchTool(shell::sensitive_path::SensitivePaths sensitive, world::WorldPtr world,
                    std::shared_ptr<const artifacts::ArtifactStoreProvider> artifacts);

    std::string name() const override { return "import_patch"; }
    std::string description() const override;
    nlohmann::ordered_json input_schema() const override;
    bool is_read_only() const override { return true; }
    bool is_parallel_safe(std::string_view) const override { return true; }
    std::string permission_key(std::string_view arguments) const override { return std::string(arguments); }
    boost::asio::awaitable<kernel::ToolResult> execute(std::string arguments,
                                                        const kernel::ToolContext& context) override;

private:
    shell::sensitive_path::SensitivePaths sensitive_;
    std::shared_ptr<const artifacts::ArtifactStoreProvider> artifacts_;
};

}  // namespace quorvel::capabilities::tools
