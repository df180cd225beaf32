// The `delegation-lane` service: the scope a delegated agent declared for its work.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "plexus/seams.hpp"
#include "plexus/service.hpp"

namespace quorvel::plexus {

// Path patterns relative to the agent's working directory.
class DelegationLane {
public:
    explicit DelegationLane(std::vector<std::string> patterns) : patterns(std::move(patterns)) {}
    const std::vector<std::string> patterns;
};

}  // namespace quorvel::plexus

namespace quorvel::harness::service {

inline std::shared_ptr<plexus::DelegationLane> lookup_delegation_lane(plexus::PlexusCore& core, plexus::RealmId realm) {
    return plexus::service::lookup<plexus::seams::DelegationLaneSeam>(core, realm);
}

}  // namespace quorvel::harness::service
