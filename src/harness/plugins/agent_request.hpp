// One step's request and tool work: assembly from the log, the model call and the tool batch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness/plugins/agent_loop.hpp"

namespace quorvel::harness::agent_request {

struct Assembled {
    std::vector<kernel::Message> messages;
    std::vector<kernel::ToolDef> tools;
    bool has_prompt = false;  // messages[0] is the system prompt
};

// The system prompt, the model-visible conversation from the log and the tool definitions.
Assembled assemble(const plexus::Context& ctx, const Session& session);

// None when every request message (but the prompt) is in the log; else the failure text.
std::optional<std::string> check_log_invariant(const Assembled& request, const Session& session);

// The byte allowance for pinned task specifications: a quarter of the context window, at most 64 KiB.
constexpr std::uint64_t task_spec_allowance(std::uint32_t context_window) {
    return context_window / 4 < 65536u ? context_window / 4 : 65536u;
}

// None when every pinned task specification is in the request and they fit the allowance.
std::optional<std::string> check_task_specs(const std::vector<kernel::Message>& messages,
                                            const std::vector<LogRecord>& events, std::uint32_t context_window);
// The same over the session's log, which is copied only when it pins specifications.
std::optional<std::string> check_task_specs(const std::vector<kernel::Message>& messages, const Session& session,
                                            std::uint32_t context_window);

// With QUORVEL_DUMP_REQUEST naming a file, appends one line describing the request; never fails.
void dump_request(const Assembled& request, const Session& session);

inline constexpr std::string_view kLoopRetryText = "检测到推理复读，正在重新生成（1/1）...";
inline constexpr std::string_view kLoopStoppedText = "再次检测到推理复读，已停止生成。请调整提示或模型后重试。";
inline constexpr std::string_view kLoopBudgetText = "检测到推理复读，已停止：自动恢复预算已用尽。";

// Runs the request through LlmRequestChain with the model call as terminal.
plexus::Async<LlmResult> request_pipeline(LlmRequest request, std::shared_ptr<const AgentLoopDriver> driver);

// The terminal: one provider call, its stream folded into a reply.
plexus::Async<LlmResult> llm_call(LlmRequest request, std::shared_ptr<const AgentLoopDriver> driver);

// The ToolBatchChain terminal: the calls one after another through the tool-call chain.
plexus::Async<std::vector<kernel::ToolResult>> sequential_tool_batch(ToolBatch batch, plexus::Context ctx);

}  // namespace quorvel::harness::agent_request
