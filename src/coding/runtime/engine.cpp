// The agent handle as the runtime's engine.
#include "coding/runtime/engine.hpp"

#include "harness/handle/agent_handle.hpp"

namespace quorvel::coding::runtime {

// The handle lives behind a pointer because the header only forward-declares its type.
AgentHandleEngine::AgentHandleEngine(harness::handle::AgentHandle handle)
    : handle_(std::make_unique<harness::handle::AgentHandle>(std::move(handle))) {}

// Defined here, where the handle's type is complete, since destroying the pointer needs that.
AgentHandleEngine::~AgentHandleEngine() = default;

bool AgentHandleEngine::send_command(EngineCommand command) { return handle_->send(std::move(command)); }

// The reference points into the owned handle and must not outlive this engine.
async::Receiver<KernelEvent>& AgentHandleEngine::events() { return handle_->events; }

}  // namespace quorvel::coding::runtime
