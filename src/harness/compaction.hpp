// The `compaction` seam's service: compacts an agent's context on request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/async/task.hpp"
#include "harness/agent.hpp"
#include "harness/session.hpp"
#include "plexus/seams.hpp"

namespace quorvel::harness {

// The context filled past a usage ratio.
struct ProactiveCompaction {
    float ratio = 0;
};
// The model refused the request as too long; `attempt` counts from 0.
struct OverflowCompaction {
    std::uint8_t attempt = 0;
};
// A driver asked for it, with an optional text of its own; providers treat it like Proactive.
struct RequestedCompaction {
    std::optional<std::string> text;
};
using CompactionKind = std::variant<ProactiveCompaction, OverflowCompaction, RequestedCompaction>;

struct CompactionRequest {
    CompactionKind kind;
    std::uint32_t window = 0;  // the model's context window in tokens
    std::uint32_t tokens = 0;  // the last known prompt size in tokens
};

}  // namespace quorvel::harness

namespace quorvel::plexus {

class Compactor {
public:
    virtual ~Compactor() = default;
    // One line for front ends.
    virtual std::string describe() const = 0;
    // The facts to commit, or none when there is nothing to compact.
    virtual async::Task<std::optional<harness::CompactionFacts>> compact(harness::AgentRef agent,
                                                                         harness::CompactionRequest request) = 0;
    // Whether `compact` would call a model.
    virtual bool will_summarize(const harness::Agent& agent, const harness::CompactionRequest& request) const = 0;
};

}  // namespace quorvel::plexus

namespace quorvel::harness {

using CompactionProvider = plexus::Compactor;

namespace service {
inline std::shared_ptr<CompactionProvider> lookup_compaction(plexus::PlexusCore& core, plexus::RealmId realm) {
    return plexus::service::lookup<plexus::seams::Compaction>(core, realm);
}
}  // namespace service

}  // namespace quorvel::harness
