// Per-agent state of a policy row: entries of agents that have left are dropped as the map grows.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <set>
#include <string>

#include "plexus/context.hpp"

namespace quorvel::harness::agent_state {

// Session ids of the agents registered where `ctx` can see them; none when no registry is visible.
std::optional<std::set<std::string, std::less<>>> live_agents(const plexus::Context& ctx);

// Keeps a map keyed by session id from outgrowing the agents that exist: whenever it has doubled
// since the last sweep, entries of departed agents go. The empty key (no agent) always stays.
class Sweeper {
public:
    static constexpr std::size_t kFirstSweep = 64;

    // `live` gives the session ids of the agents that exist, or none when that is unknown.
    template <class Map, class Live>
    void after_insert_with(Map& map, Live&& live) {
        if (map.size() < next_) return;
        if (std::optional<std::set<std::string, std::less<>>> names = live()) {
            std::erase_if(map, [&](const auto& entry) { return !entry.first.empty() && !names->contains(entry.first); });
        }
        next_ = std::max(kFirstSweep, map.size() * 2);
    }

    template <class Map>
    void after_insert(Map& map, const plexus::Context& ctx) {
        after_insert_with(map, [&ctx] { return live_agents(ctx); });
    }

private:
    std::size_t next_ = kFirstSweep;
};

}  // namespace quorvel::harness::agent_state
