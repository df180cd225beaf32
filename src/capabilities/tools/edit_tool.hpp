// The edit_file tool: replaces a fragment of a file, exactly or through the fuzzy modes, keeping
// the file's encoding and line endings, serialised per file and refused when the file changed
// since it was read.
#pragma once

#include "capabilities/tools/world_tool.hpp"

namespace quorvel::capabilities::tools {

class EditFileTool final : public FileWritingTool {
public:
    using FileWritingTool::FileWritingTool;

    std::string name() const override { return "edit_file"; }
    std::string description() const override;
    nlohmann::ordered_json input_schema() const override;
    boost::asio::awaitable<kernel::ToolResult> execute(std::string arguments,
                                                        const kernel::ToolContext& context) override;
};

namespace edit_file {

// Re-reads, refuses when the bytes changed since `read_bytes`, re-encodes and writes. None on
// success, else the refusal text.
async::Task<std::optional<std::string>> commit(const world::World& world, std::filesystem::path path,
                                               std::string read_bytes, std::string new_text, bool legacy);

}  // namespace edit_file

}  // namespace quorvel::capabilities::tools
