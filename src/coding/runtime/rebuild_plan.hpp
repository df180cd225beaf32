// The first half of a rebuild: checking the request against the running runtime and planning the
// candidate's configuration and session choice, then building the candidate's parts beside the
// running ones.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <variant>

#include "base/async/cancel.hpp"
#include "base/async/task.hpp"
#include "coding/runtime/rebuild_request.hpp"
#include "coding/runtime/runtime_state.hpp"

namespace quorvel::coding::runtime {

struct RebuildPlan {
    RebuildKind kind = RebuildKind::Reload;
    RuntimeConfig config;
    parts::PartsRequest request;
    std::optional<parts::HandedSession> handed;
    // The runtime's native session stays bound (a reload of a session).
    bool same_session = false;
    // A reload of a session whose files are not written yet: the running binding moves over as it is.
    bool adopt_binding = false;
    // A session switch: the requester may cancel, and the preflight has a deadline.
    std::optional<async::CancelToken> switch_cancel;
};

// The request names the binding the runtime already has: nothing is rebuilt.
struct RebuildUnchanged {};

// The plan, or why the request is refused; `state` is only read.
Result<std::variant<RebuildPlan, RebuildUnchanged>, RuntimeError> plan_rebuild(const RuntimeState& state,
                                                                               const RebuildRequest& request);

inline constexpr std::chrono::seconds kSwitchPreflightDeadline{30};

// Loads the plugin hooks and builds the candidate's parts as the start does. A switch races its
// deadline on the runtime's clock and the requester's cancellation.
async::Task<Result<parts::RuntimeParts, RuntimeError>> preflight_parts(const RuntimeState& state,
                                                                       const RebuildPlan& plan);

}  // namespace quorvel::coding::runtime
