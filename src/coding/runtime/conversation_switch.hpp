// What the commands that replace the runtime's conversation share: the conversation before the
// change, a harness started afresh on the parts, the switch's completion and the stopped runtime.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/task.hpp"
#include "base/result.hpp"
#include "coding/runtime/runtime_error.hpp"
#include "coding/runtime/runtime_state.hpp"

namespace quorvel::coding::runtime {

// The stored conversation when the parts are bound to a session (read on the blocking pool),
// else, or when that read fails, the in-memory one; none when there is neither.
async::Task<std::shared_ptr<const kernel::SessionSnapshot>> conversation_before(RuntimeState& state);

// Composes a harness for the parts and installs it as the runtime's agent; the error's text when
// that fails or the runtime has nothing to compose with.
async::Task<Result<void>> restart_agent(RuntimeState& state);

// The agent is gone: no engine, no tree, not ready.
void drop_agent(RuntimeState& state);

// A committed switch: a new generation and conversation revision, the old generation's agent
// bookkeeping forgotten, phase Idle, the binding published with `operation` finished.
RuntimeBinding complete_switch(RuntimeState& state, std::uint8_t operation);

// The runtime stops serving: `reason` is kept, the agent dropped, phase Stopped and `notice`
// shown in the transcript.
void stop_for_persistence(RuntimeState& state, std::string reason, std::string notice);

// A switch whose commit failed, or succeeded and was then taken back.
struct FailedSwitch {
    std::string first_error;
    std::optional<std::string> rollback_error;
    // Set when persistence is in doubt: the runtime stops with this reason and shows the notice.
    std::optional<std::string> stop_reason;
    std::string stop_notice;
    // The notice's head when the agent cannot be started again on the restored conversation.
    std::string_view restart_failed;
};

// Stops the runtime or starts the agent again on the restored conversation (Idle, or Stopped with
// the restart notice), and gives the reply: the first error, then the rollback's when there is one.
async::Task<RuntimeError> end_failed_switch(RuntimeState& state, FailedSwitch failed);

}  // namespace quorvel::coding::runtime
