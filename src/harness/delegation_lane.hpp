// The `delegation-lane` seam's service: a delegated agent's declared scope, filled only in the
// realm of a team member or a task child.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "plexus/context.hpp"
#include "plexus/seams.hpp"
#include "plexus/service.hpp"

namespace quorvel::plexus {

class DelegationLane {
public:
    // Path patterns relative to the call's working directory; "**" is the whole of it.
    explicit DelegationLane(std::vector<std::string> patterns) : patterns_(std::move(patterns)) {}
    const std::vector<std::string>& patterns() const { return patterns_; }

private:
    std::vector<std::string> patterns_;
};

}  // namespace quorvel::plexus

namespace quorvel::harness::service {

inline std::shared_ptr<plexus::DelegationLane> lookup_delegation_lane(plexus::PlexusCore& core, plexus::RealmId realm) {
    return plexus::service::lookup<plexus::seams::DelegationLaneSeam>(core, realm);
}

// Through the realm chain: a found lane marks the current agent as delegated.
inline std::shared_ptr<plexus::DelegationLane> lookup_delegation_lane(const plexus::Context& ctx) {
    return plexus::service::lookup<plexus::seams::DelegationLaneSeam>(ctx);
}

}  // namespace quorvel::harness::service
