// Per-agent state maps drop departed agents as sessions come and go.
#include <map>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "harness/plugins/agent_state.hpp"

namespace quorvel::harness {
namespace {

using LiveNames = std::set<std::string, std::less<>>;

// Every round adds a name that isn't live, and the size is taken after the sweeper had its chance.
// Without sweeping the map would reach 100,003 entries.
TEST(AgentState, MapStaysBoundedWhileAgentsComeAndGo) {
    const LiveNames live{"keeper-1", "keeper-2"};
    std::map<std::string, int, std::less<>> map{{"", 7}, {"keeper-1", 1}, {"keeper-2", 2}};
    agent_state::Sweeper sweeper;
    std::size_t largest = 0;
    for (int i = 0; i < 100'000; ++i) {
        map["gone-" + std::to_string(i)] = i;
        sweeper.after_insert_with(map, [&] { return std::optional<LiveNames>(live); });
        largest = std::max(largest, map.size());
    }
    EXPECT_LE(largest, 2 * agent_state::Sweeper::kFirstSweep);
    // The empty name isn't in `live` either, yet its entry must survive the sweeps.
    EXPECT_EQ(map.at(""), 7);
    EXPECT_EQ(map.at("keeper-1"), 1);
    EXPECT_EQ(map.at("keeper-2"), 2);
}

// An empty optional means that the live names are unknown, which differs from an empty set. The
// sweeper must then keep everything.
TEST(AgentState, NothingIsDroppedWhenNoRegistryIsVisible) {
    std::map<std::string, int, std::less<>> map;
    agent_state::Sweeper sweeper;
    for (int i = 0; i < 1000; ++i) {
        map[std::to_string(i)] = i;
        sweeper.after_insert_with(map, [] { return std::optional<LiveNames>(); });
    }
    EXPECT_EQ(map.size(), 1000u);
}

}  // namespace
}  // namespace quorvel::harness
