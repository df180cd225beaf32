// The `approval-interactive` row: an approver that asks the person through the `user-questions`
// seam before a call that may change something, and remembers the standing permissions given for
// the rest of the mount; the approval gate turns its refusals into refused results.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "base/guarded.hpp"
#include "harness/approval.hpp"
#include "plexus/context.hpp"
#include "plexus/plugin.hpp"

namespace quorvel::harness::approval {

class InteractiveApprover final : public plexus::Approver {
public:
    explicit InteractiveApprover(plexus::Context ctx) : ctx_(std::move(ctx)) {}

    async::Task<plexus::Verdict> approve(kernel::ToolCall call, kernel::ToolHandle tool) override;

private:
    bool holds(Guarded<std::set<std::string>>& grants, const std::string& grant) { return grants.lock()->contains(grant); }

    plexus::Context ctx_;
    // "tool::key" labels of "always allow" answers.
    Guarded<std::set<std::string>> call_grants_{"grants poisoned"};
    // Scopes of "allow all ... this session" answers.
    Guarded<std::set<std::string>> scope_grants_{"grants poisoned"};
};

}  // namespace quorvel::harness::approval

namespace quorvel::harness::policy {

std::shared_ptr<plexus::Plugin> approval_interactive_row();

}  // namespace quorvel::harness::policy
