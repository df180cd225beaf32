// The security policy intervention a runtime waits on, as it reports it to the command rows.
#pragma once

#include <cstdint>
#include <vector>

namespace quorvel::coding::runtime {

struct PolicyInterventionRecord {
    std::uint64_t id = 0;
    // The ways on offered, in the runtime's order: 0 done, 1 skip, 2 how, 3 end.
    std::vector<std::uint8_t> actions;
    bool operator==(const PolicyInterventionRecord&) const = default;
};

}  // namespace quorvel::coding::runtime
