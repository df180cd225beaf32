// A step's model request: the request chain, its spans and timing, and the attempts.
#pragma once

#include <memory>

#include "harness/plugins/agent_loop.hpp"
#include "harness/plugins/stream_watch.hpp"

namespace quorvel::harness::agent_request {

// Runs the request through LlmRequestChain with the model call as terminal.
plexus::Async<LlmResult> request_pipeline(LlmRequest request, std::shared_ptr<const AgentLoopDriver> driver);

// The terminal: one provider call, its stream folded into a reply.
plexus::Async<LlmResult> llm_call(LlmRequest request, std::shared_ptr<const AgentLoopDriver> driver);

}  // namespace quorvel::harness::agent_request
