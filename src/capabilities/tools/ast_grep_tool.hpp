// The ast_grep tool: structural code search by running the ast-grep program and listing its
// matches by file.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/env.hpp"
#include "kernel/tool.hpp"

namespace quorvel::capabilities::tools {

struct AstGrepMatch {
    std::string file;
    std::uint64_t line = 1;  // 1-based
    std::string text;        // the match's first line, trailing white space removed

    bool operator==(const AstGrepMatch&) const = default;
};

// The matches of ast-grep's compact JSON output, in order; elements without a file are passed
// over. Empty output is no match; none when the output is not a JSON array.
std::optional<std::vector<AstGrepMatch>> ast_grep_matches(std::string_view json_text);
// The listing grouped by file (a new heading at every change of file), at most 100 matches.
std::string ast_grep_listing(const std::vector<AstGrepMatch>& matches);

struct AstGrepOptions {
    // The environment whose PATH is searched, instead of the process's.
    std::optional<EnvSnapshot> env;
    // A search still running then is killed with its whole process tree.
    std::chrono::seconds time_limit{60};
    // Standard output kept at most; a longer answer is too many results to read.
    std::size_t output_cap = std::size_t{8} << 20;
};

class AstGrepTool final : public kernel::AgentTool {
public:
    AstGrepTool() = default;
    explicit AstGrepTool(AstGrepOptions options) : options_(std::move(options)) {}

    std::string name() const override { return "ast_grep"; }
    std::string description() const override;
    nlohmann::ordered_json input_schema() const override;
    std::string permission_key(std::string_view arguments) const override { return std::string(arguments); }
    boost::asio::awaitable<kernel::ToolResult> execute(std::string arguments,
                                                        const kernel::ToolContext& context) override;

private:
    AstGrepOptions options_;
};

}  // namespace quorvel::capabilities::tools
