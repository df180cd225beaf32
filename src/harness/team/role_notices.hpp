// The team row's notices about role definitions it left out, once per top-level session; and the
// texts a member's undone turn leaves behind.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "harness/plugins/agent_loop_events.hpp"
#include "plexus/context.hpp"

namespace quorvel::harness::team {

// Session ids already given their notices; shared by every call of one handler, and only grows.
struct ServedSessions {
    std::mutex mutex;
    std::set<std::string, std::less<>> ids;
};

struct TeamRoleNotices {
    std::vector<std::pair<std::string, std::string>> left_out;  // (role name, reason), in recorded order
    plexus::Context context;                                    // the team row's
    std::shared_ptr<ServedSessions> served = std::make_shared<ServedSessions>();
};

// "team role `{role}` was left out: {reason}".
std::string left_out_text(const std::string& role, const std::string& reason);

// The `TurnStarting` handler (it does not read the payload): at a top-level session's first turn
// after the handler was subscribed, commits a `config_skipped` notice for every left-out role
// whose text the log does not hold yet. Delegated agents get none.
void role_notices(const TeamRoleNotices& state, const TurnStarting& starting);

// Copies of the texts whose key is (1, turn), in key order.
using KeyedTexts = std::map<std::pair<std::uint32_t, std::uint64_t>, std::string>;
std::vector<std::string> texts_for_turn(const KeyedTexts& texts, std::uint64_t turn);

}  // namespace quorvel::harness::team
