// The engine a coding runtime drives, behind a small interface: engine commands in, kernel events out.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/async/channel.hpp"
#include "harness/frontend.hpp"
#include "harness/frontend_message.hpp"

namespace quorvel::harness::handle {
struct AgentHandle;
}  // namespace quorvel::harness::handle

namespace quorvel::coding::runtime {

// The engine's events and commands are the agent handle's, numbered alike: a kernel event's tag is
// the index of its alternative, an engine command's number the index of its own.
using KernelEvent = harness::frontend::FrontEndEvent;
using EngineCommand = harness::frontend::FrontEndMessage;

inline std::uint8_t kernel_event_tag(const KernelEvent& event) { return static_cast<std::uint8_t>(event.index()); }
inline std::uint8_t engine_command_number(const EngineCommand& command) {
    return static_cast<std::uint8_t>(command.index());
}

class Engine {
public:
    virtual ~Engine() = default;
    // True when the engine took the command; false once it is gone (the command is dropped).
    virtual bool send_command(EngineCommand command) = 0;
    // The engine's event stream; it ends when the engine is gone.
    virtual async::Receiver<KernelEvent>& events() = 0;
};

// The harness agent behind the agent handle the composed app hands out.
class AgentHandleEngine final : public Engine {
public:
    explicit AgentHandleEngine(harness::handle::AgentHandle handle);
    ~AgentHandleEngine() override;
    bool send_command(EngineCommand command) override;
    async::Receiver<KernelEvent>& events() override;

private:
    std::unique_ptr<harness::handle::AgentHandle> handle_;
};

}  // namespace quorvel::coding::runtime
