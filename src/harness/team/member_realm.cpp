// A team member's realm: what it fills there shadows its lead's services for it alone.
#include "harness/team/member_realm.hpp"

#include "capabilities/provider/llm_seam.hpp"
#include "harness/delegation_lane.hpp"
#include "harness/describe.hpp"
#include "harness/subagent/effort.hpp"
#include "harness/subagent/round_cap.hpp"
#include "plexus/fiber.hpp"
#include "plexus/seams.hpp"
#include "plexus/service.hpp"

namespace quorvel::harness::team {

namespace {

// Withdraws what a hook that fails part-way did, newest first, so a refused member leaves no
// subscription behind until its creator's fiber ends.
struct PartialHook {
    std::vector<plexus::LedgerTicket> tickets;
    // Stays false through every early return of `QV_TRY`, which is what makes the destructor
    // withdraw the work done so far.
    bool kept = false;
    ~PartialHook() {
        if (kept) return;
        for (auto it = tickets.rbegin(); it != tickets.rend(); ++it) plexus::fiber::withdraw_now(*it);
    }
};

}  // namespace

Result<std::vector<plexus::LedgerTicket>> prepare_member_realm(MemberRealmSpec spec, const plexus::Context& member) {
    PartialHook done;
    std::vector<plexus::LedgerTicket>& tickets = done.tickets;
    // Each ticket is stored as soon as its step succeeds: if the model's fill fails below, the
    // prompt is withdrawn first and then the tools.
    tickets.push_back(QV_TRY(plexus::service::fill<plexus::seams::Tools>(member, std::move(spec.tools))));
    tickets.push_back(QV_TRY(plexus::service::fill<plexus::seams::SystemPrompt>(member, std::move(spec.system_prompt))));
    if (spec.model) tickets.push_back(QV_TRY(plexus::service::fill<plexus::seams::Llm>(member, std::move(spec.model))));
    tickets.push_back(event::subscribe_round_end(member, subagent::round_cap(spec.round_limit)));
    auto lane = std::make_shared<plexus::DelegationLane>(std::move(spec.lane));
    tickets.push_back(QV_TRY(plexus::service::fill<plexus::seams::DelegationLaneSeam>(member, std::move(lane))));
    if (spec.effort) {
        // `session_id` is copied here, not moved, because the description handler below needs it
        // too.
        for (plexus::LedgerTicket& ticket : subagent::apply_effort(member, *spec.effort, spec.session_id))
            tickets.push_back(std::move(ticket));
    }
    const std::uint64_t described =
        event::subscribe_describe(member, member_on_describe(spec.session_id, std::move(spec.name), std::move(spec.role)));
    tickets.push_back(event::defer_unsubscribe_describe(member, described));
    done.kept = true;
    // `tickets` is a reference, so the language would not move it on its own.
    return std::move(tickets);
}

InitHook member_init_hook(MemberRealmSpec spec) {
    // Copies of the hook share this one optional, so whichever runs first takes the spec.
    auto held = std::make_shared<std::optional<MemberRealmSpec>>(std::move(spec));
    return [held](const plexus::Context& member) -> Result<std::vector<plexus::LedgerTicket>> {
        if (!*held) return Error(ErrorKind::other, "the member realm was already prepared");
        MemberRealmSpec taken = std::move(**held);
        // Moving the value out leaves the optional engaged, so only this reset makes the check
        // above refuse a second run. It comes before the preparation, so a failed attempt uses the
        // hook up as well.
        held->reset();
        return prepare_member_realm(std::move(taken), member);
    };
}

}  // namespace quorvel::harness::team
