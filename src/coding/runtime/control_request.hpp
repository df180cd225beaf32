// Requests from the runtime's owner that act on the runtime as a whole: hold it still, let it go
// on, stop its agent, put another engine under it, or release it. Each fires its completion signal
// when done.
#pragma once

#include <cstdint>
#include <memory>

#include "base/async/oneshot.hpp"
#include "base/async/task.hpp"
#include "coding/runtime/engine.hpp"

namespace quorvel::coding::runtime {

struct RuntimeState;

enum class ControlKind : std::uint8_t { Quiesce = 0, Resume = 1, StopAgent = 2, SwapKernel = 3, Release = 4 };

struct ControlRequest {
    ControlKind kind = ControlKind::Quiesce;
    // Fired (with true) when the request is done; dropped unfired only when the runtime is gone.
    async::OneshotSender<bool> done;
    // SwapKernel: the engine the runtime goes on with.
    std::unique_ptr<Engine> engine;
};

// What the task does after a control request: a release ends it.
enum class ControlStep : std::uint8_t { Continue, Released };

async::Task<ControlStep> take_control_request(RuntimeState& state, ControlRequest request);

}  // namespace quorvel::coding::runtime
