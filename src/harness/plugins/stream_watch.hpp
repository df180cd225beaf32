// One attempt at a model request: the provider's stream opened and watched to its end.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness/plugins/agent_loop.hpp"
#include "plexus/async.hpp"

namespace quorvel::kernel {
class ReasoningLoopDetector;
}
namespace quorvel::capabilities::provider {
struct RequestOptions;
}

namespace quorvel::harness::agent_request {

inline constexpr std::string_view kLoopRetryText = "检测到推理复读，正在重新生成（1/1）...";
inline constexpr std::string_view kLoopStoppedText = "再次检测到推理复读，已停止生成。请调整提示或模型后重试。";
inline constexpr std::string_view kLoopBudgetText = "检测到推理复读，已停止：自动恢复预算已用尽。";

struct AttemptOutcome {
    std::optional<LlmResult> result;
    bool regenerate = false;  // a reasoning loop was caught: the request goes again
};

// Opens the provider's stream and watches it: each piece committed and shown, checkpoints, the
// content deadlines, the reasoning-loop detector; the reply or the error it ends with. `span` is
// the rendered logging span of the call.
plexus::Async<AttemptOutcome> run_attempt(const LlmRequest& request, const AgentLoopDriver& driver,
                                          const plexus::Context& ctx, const std::string& span,
                                          kernel::ReasoningLoopDetector& detector,
                                          const std::vector<kernel::ToolDef>& tools,
                                          const capabilities::provider::RequestOptions& options);

LlmRequestError plain_error(std::string message, std::optional<std::string> code = std::nullopt);

}  // namespace quorvel::harness::agent_request
