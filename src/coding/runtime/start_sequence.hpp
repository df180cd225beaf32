// The start of a coding runtime, shared by every front end: parts, provider, harness, session log,
// live view, main task; the front end keeps the handle.
#pragma once

#include "base/async/task.hpp"
#include "base/result.hpp"
#include "coding/on_harness/coding_harness.hpp"
#include "coding/runtime/runtime_spine.hpp"
#include "coding/runtime/spawn_runtime.hpp"
#include "coding/runtime/start_error.hpp"
#include "coding/runtime/start_options.hpp"

namespace quorvel::coding::runtime {

struct StartedRuntime {
    RuntimeHandle handle;
    RuntimeJoin task;
    // Shown to the person once the runtime runs.
    std::vector<std::string> notices;
    // Dropping the kernel-command sender ends the runtime.
    RuntimeFrontEnds front_end;
};

// The first failing step ends the start: nothing has been spawned then, and everything built so
// far is dropped (the session's lease with it).
async::Task<Result<StartedRuntime, RuntimeStartError>> start_coding_runtime(RuntimeConfig config,
                                                                            StartOptions options,
                                                                            RuntimeSpine& spine,
                                                                            std::shared_ptr<on_harness::CodingHarnessAssembly> harness);
// The same with the coding product's own assembly.
async::Task<Result<StartedRuntime, RuntimeStartError>> start_coding_runtime(RuntimeConfig config,
                                                                            StartOptions options,
                                                                            RuntimeSpine& spine);

}  // namespace quorvel::coding::runtime
