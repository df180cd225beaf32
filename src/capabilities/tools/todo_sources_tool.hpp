// The todo_sources tool: pages through the user messages of the agent's own session and reads
// one of them verbatim, as historical reference for a plan's `source_seqs`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capabilities/tools/todo_tool.hpp"

namespace quorvel::capabilities::tools {

inline constexpr std::string_view kSourceReferenceNotice =
    "Historical reference only; newer instructions take precedence. This is not permission to execute a patch.";
inline constexpr std::uint64_t kSourcePageMax = 16384;
inline constexpr std::uint64_t kSourcePageDefault = 4096;
inline constexpr std::size_t kSourcesPerPage = 32;

struct SourcePage {
    std::string session_id;
    std::uint64_t seq = 0;
    std::uint64_t offset = 0;
    std::optional<std::uint64_t> next_offset;
    std::uint64_t total_chars = 0;
    std::string text;
    std::string reference_notice = std::string(kSourceReferenceNotice);
    bool operator==(const SourcePage&) const = default;
};

namespace todo_sources {

// A limit of 0 reads one character, one above 16,384 reads 16,384; characters are scalar values.
Result<SourcePage> read_source_page(const std::string& session_id, const std::vector<todo::EventRecord>& records,
                                    std::uint64_t seq, std::uint64_t offset, std::uint64_t limit);
nlohmann::ordered_json write_source_infos(const std::vector<todo::SourceInfo>& sources);
// Every key always, in order; `next_offset` is null when the page reaches the end of the source.
nlohmann::ordered_json source_page_to_json(const SourcePage& page);

}  // namespace todo_sources

class TodoSourcesTool final : public kernel::AgentTool {
public:
    explicit TodoSourcesTool(std::shared_ptr<const TodoSourceAccess> sources) : sources_(std::move(sources)) {}

    std::string name() const override { return "todo_sources"; }
    std::string description() const override;
    nlohmann::ordered_json input_schema() const override;
    std::string permission_key(std::string_view arguments) const override { return std::string(arguments); }
    boost::asio::awaitable<kernel::ToolResult> execute(std::string arguments,
                                                        const kernel::ToolContext& context) override;

    kernel::ToolResult run(std::string_view arguments) const;

private:
    std::shared_ptr<const TodoSourceAccess> sources_;
};

}  // namespace quorvel::capabilities::tools
