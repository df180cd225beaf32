// The `recall` tool: this project's finished conversation turns, across its sessions, searched by
// query words or listed by time, narrowed by time bounds and session.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "capabilities/search/turn_ranker.hpp"
#include "kernel/tool.hpp"

namespace quorvel::capabilities::session {

inline constexpr std::uint64_t kRecallByteBudget = 536870912;
inline constexpr std::uint64_t kRecallTurnBudget = 1000000;

// Every finished turn of the project's sessions (child sessions left out), within the byte and
// turn budgets; a missing folder gives none.
Result<std::vector<TurnRecord>> collect_project_turns(const std::filesystem::path& session_dir);

class RecallTool final : public kernel::AgentTool {
public:
    RecallTool(std::filesystem::path session_dir, std::shared_ptr<const search::TurnRanker> ranker);

    std::string name() const override { return "recall"; }
    std::string description() const override;
    nlohmann::ordered_json input_schema() const override;
    std::string permission_key(std::string_view arguments) const override { return std::string(arguments); }
    boost::asio::awaitable<kernel::ToolResult> execute(std::string arguments, const kernel::ToolContext& context) override;

    // The whole call, blocking: the result text, or the error text.
    kernel::ToolResult run(std::string_view arguments) const;

private:
    std::filesystem::path session_dir_;
    std::shared_ptr<const search::TurnRanker> ranker_;
};

}  // namespace quorvel::capabilities::session
