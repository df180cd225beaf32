// A compaction the driver asked for: run the `compaction` service for an agent, commit what it
// produced, and tell the driver how it went. Also the transcript snapshot the driver receives.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/cancel.hpp"
#include "base/async/task.hpp"
#include "harness/agent.hpp"
#include "harness/frontend.hpp"
#include "harness/handle/shared.hpp"

namespace quorvel::harness::handle {

inline constexpr std::string_view kStoppedBeforeStart = "stopped before it started";
inline constexpr std::string_view kStoppedBeforeFinish = "stopped before it finished";

// The agent's system-prompt fragments in order and its session log as display messages.
frontend::TranscriptView transcript_view(const Agent& agent);

namespace runner {

// Sends `CompactionStarted`, then `CompactionFinished` (or `CompactionStopped` when `token` is
// cancelled first). `reporting` is up while the facts are committed, so that the projector leaves
// the report to this task.
async::Task<void> run_compaction(AgentRef agent, std::optional<std::string> text, async::CancelToken token,
                                 EventSender events, std::shared_ptr<std::atomic<bool>> reporting);

}  // namespace runner

}  // namespace quorvel::harness::handle
