// One step's request and tool work: assembly from the log, the model call and the tool batch.
#pragma once

#include <optional>
#include <string>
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

// Runs the request through LlmRequestChain with the model call as terminal.
plexus::Async<LlmResult> request_pipeline(LlmRequest request, std::shared_ptr<const AgentLoopDriver> driver);

// The terminal: one provider call, its stream folded into a reply.
plexus::Async<LlmResult> llm_call(LlmRequest request, std::shared_ptr<const AgentLoopDriver> driver);

// The ToolBatchChain terminal: the calls one after another through the tool-call chain.
plexus::Async<std::vector<kernel::ToolResult>> sequential_tool_batch(ToolBatch batch, plexus::Context ctx);

}  // namespace quorvel::harness::agent_request
