// Preparing a team member's own realm: its services, its step budget, its effort and its name.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "harness/agent.hpp"
#include "kernel/request.hpp"
#include "plexus/context.hpp"
#include "plexus/fiber.hpp"

namespace quorvel::plexus {
class Toolbox;
class PromptRegistry;
class Provider;
}  // namespace quorvel::plexus

namespace quorvel::harness::team {

// What the team code hands a member's realm.
struct MemberRealmSpec {
    std::vector<std::string> lane;  // path patterns relative to the member's working directory
    std::string session_id;         // the member's agent name
    std::string name;
    std::string role;
    std::shared_ptr<plexus::Toolbox> tools;
    std::shared_ptr<plexus::PromptRegistry> system_prompt;
    std::shared_ptr<plexus::Provider> model;  // null: the member uses what its lead's realm shows
    std::uint32_t round_limit = 0;            // steps per turn; 0 is no cap
    std::optional<kernel::ReasoningEffort> effort;
};

// Fills the member's `tools`, `system-prompt`, `llm` (when given) and `delegation-lane` in
// `member`'s realm, subscribes the round cap, the effort handlers (when given) and the member's
// description handler, and returns every ticket in that order. A seam filled twice fails the
// whole hook with the framework's text, and what the hook had done by then is withdrawn.
Result<std::vector<plexus::LedgerTicket>> prepare_member_realm(MemberRealmSpec spec, const plexus::Context& member);

// `prepare_member_realm` as the initialisation hook of the member's `AgentSpec`; it runs once.
InitHook member_init_hook(MemberRealmSpec spec);

}  // namespace quorvel::harness::team
