// Placeholder until the projector lands.
#include "harness/handle/projector.hpp"

namespace quorvel::harness::handle {

class ProjectorState {};

namespace projector {
std::shared_ptr<ProjectorState> create(std::string, EventSender, std::shared_ptr<std::atomic<bool>>, std::uint64_t,
                                       plexus::Context) {
    return std::make_shared<ProjectorState>();
}
void project(ProjectorState&, const EventCommitted&) {}
void forward_stream_chunk(ProjectorState&, const ToolCallStreaming&) {}
void record_status(ProjectorState&, const AgentStatusChanged&) {}
std::vector<plexus::LedgerTicket> subscribe(const plexus::Context&, std::shared_ptr<ProjectorState>) { return {}; }
}  // namespace projector

}  // namespace quorvel::harness::handle
