// The coding runtime's main task: first poll, the loop over its fourteen sources, release and stop.
#pragma once

#include "base/async/task.hpp"
#include "coding/runtime/runtime_state.hpp"

namespace quorvel::coding::runtime {

struct RuntimeRecord;

// The task state over what the start handed over; the engine is the app's agent handle, none
// when the app has none.
RuntimeState runtime_state_from_record(RuntimeRecord record);

// The engine behind the app's agent handle (the handle can be taken once); none without one.
std::unique_ptr<Engine> engine_of_app(const std::shared_ptr<plexus::App>& app);

// Runs until the kernel-command channel closes, the engine's event stream ends or a release.
async::Task<void> run_coding_runtime(RuntimeState state);

}  // namespace quorvel::coding::runtime
