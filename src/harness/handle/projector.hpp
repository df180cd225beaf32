// The projector: turns what happens to one agent (its committed session events, its streamed tool
// calls, its status) into front-end events for the driver of that agent's runner.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "harness/events.hpp"
#include "harness/handle/shared.hpp"
#include "harness/plugins/agent_loop_events.hpp"
#include "plexus/context.hpp"
#include "plexus/fiber.hpp"

namespace quorvel::harness::handle {

class ProjectorState;

namespace projector {

// `compaction_reporting` is the runner's flag: while it is up, the runner's own compaction task is
// committing facts and reports them itself. `ctx` is where tools are looked up (safe-to-overlap).
std::shared_ptr<ProjectorState> create(std::string session_id, EventSender events,
                                       std::shared_ptr<std::atomic<bool>> compaction_reporting,
                                       std::uint64_t context_window, plexus::Context ctx);
// The same, timing tool batches on `clock`, which must outlive the state.
std::shared_ptr<ProjectorState> create(std::string session_id, EventSender events,
                                       std::shared_ptr<std::atomic<bool>> compaction_reporting,
                                       std::uint64_t context_window, plexus::Context ctx, const Clock& clock);

void project(ProjectorState& state, const EventCommitted& committed);
void forward_stream_chunk(ProjectorState& state, const ToolCallStreaming& chunk);
void record_status(ProjectorState& state, const AgentStatusChanged& changed);

// Subscribes the three handlers above in the context's realm (session commits with order 0),
// each withdrawn with the context's fiber. Events of other agents are ignored.
std::vector<plexus::LedgerTicket> subscribe(const plexus::Context& ctx, std::shared_ptr<ProjectorState> state);

}  // namespace projector

}  // namespace quorvel::harness::handle
