// The `tool-ask` row: `ask_user` puts a choice to the person through the `user-questions` seam,
// the one approvals use, and records the exchange in the session log.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "kernel/tool.hpp"
#include "plexus/context.hpp"
#include "plexus/plugin.hpp"

namespace quorvel::harness::ask_row {

inline constexpr std::string_view kFragment =
    "When a decision is the person's rather than yours — which of two designs, whether to touch something they did "
    "not ask about, which of several things they meant — use `ask_user` rather than picking for them. Anything the "
    "repository can answer, answer by reading it.";

inline constexpr std::string_view kNoAnswer =
    "No answer — nobody was available, or they declined. This is not agreement with any option: decide it yourself, "
    "say which way you went and why, and carry on.";

// Who the `answered` record names when a front end parked the question.
inline constexpr std::string_view kPendingBy = "pending foreground wait";

class AskUserTool final : public kernel::AgentTool {
public:
    explicit AskUserTool(plexus::Context ctx) : ctx_(std::move(ctx)) {}

    std::string name() const override { return "ask_user"; }
    std::string description() const override;
    nlohmann::ordered_json input_schema() const override;
    std::string permission_key(std::string_view arguments) const override { return std::string(arguments); }
    boost::asio::awaitable<kernel::ToolResult> execute(std::string arguments,
                                                        const kernel::ToolContext& context) override;

private:
    plexus::Context ctx_;
};

std::shared_ptr<plexus::Plugin> plugin();

}  // namespace quorvel::harness::ask_row
