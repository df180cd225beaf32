// The open_file tool: shows a local file, a directory or a web address to the person through
// the opener it was given.
#pragma once

#include <memory>

#include "kernel/tool.hpp"

namespace quorvel::plexus {
class Opener;
struct OpenTarget;
}  // namespace quorvel::plexus

namespace quorvel::capabilities::tools {

class OpenFileTool final : public kernel::AgentTool {
public:
    explicit OpenFileTool(std::shared_ptr<const plexus::Opener> opener) : opener_(std::move(opener)) {}

    std::string name() const override { return "open_file"; }
    std::string description() const override;
    nlohmann::ordered_json input_schema() const override;
    bool is_mutating(std::string_view) const override { return true; }
    std::string permission_key(std::string_view arguments) const override { return std::string(arguments); }
    boost::asio::awaitable<kernel::ToolResult> execute(std::string arguments,
                                                        const kernel::ToolContext& context) override;

private:
    std::shared_ptr<const plexus::Opener> opener_;
};

// The target a `file_path` argument names: an http(s) address after trimming, else the path
// resolved against `working_dir` and made canonical where it exists.
plexus::OpenTarget open_target(std::string_view file_path, const std::filesystem::path& working_dir);

}  // namespace quorvel::capabilities::tools
