// Projections: named JSON states folded from a session's records, kept per session.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/guarded.hpp"
#include "base/rw_guarded.hpp"
#include "harness/session.hpp"

namespace quorvel::harness {

class Projector {
public:
    virtual ~Projector() = default;
    virtual std::string name() const = 0;
    virtual void apply(nlohmann::ordered_json& state, const LogRecord& record) = 0;
};

// One realm's projections. A realm's service is seen by every agent below it, so each
// session keeps its own cursor and states: one agent's commits never move another's fold.
class Projections {
public:
    Projections();
    ~Projections();
    Projections(const Projections&) = delete;
    Projections& operator=(const Projections&) = delete;

    struct Folded;

private:
    friend struct ProjectionsAccess;
    Guarded<std::vector<std::shared_ptr<Projector>>> projectors_{"projections poisoned"};
    quorvel::RwGuarded<std::unordered_map<std::string, std::shared_ptr<Folded>>> sessions_{"projections poisoned"};
};

namespace projections {

void register_projector(Projections& projections, std::shared_ptr<Projector> projector);
// Folds the session's records after its cursor into every projector's state, in seq order.
void catch_up(Projections& projections, const Session& session);
// The seq of the session's last folded record; 0 before the first fold.
std::uint64_t cursor(const Projections& projections, const std::string& session_id);
// A copy of a projector's state for a session; none when that session has no such state yet.
std::optional<nlohmann::ordered_json> state(const Projections& projections, const std::string& session_id,
                                    const std::string& name);

}  // namespace projections

}  // namespace quorvel::harness
