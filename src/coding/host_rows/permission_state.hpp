// The coding runtime's permission state as the host rows place it: the live mode switches, the
// session grants, the project rule store and the plan-mode state.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "capabilities/tools/session_approvals.hpp"
#include "harness/host_services.hpp"

namespace quorvel::coding::host_rows {

// Three shared switches; whoever holds the object flips them and every tree reads them live.
class ModeSwitches final : public plexus::Modes {
public:
    std::atomic<bool> plan_on{false};
    std::atomic<bool> accept_edits_on{false};
    std::atomic<bool> automatic_on{false};

    bool plan() const override { return plan_on.load(); }
    bool accept_edits() const override { return accept_edits_on.load(); }
    bool automatic_approval() const override { return automatic_on.load(); }
};

// The runtime's own session mode switches, read live: flipping one reaches every tree bound to them.
class SharedModeSwitches final : public plexus::Modes {
public:
    using Switch = std::shared_ptr<const std::atomic<bool>>;
    SharedModeSwitches(Switch plan, Switch accept_edits, Switch automatic)
        : plan_(std::move(plan)), accept_edits_(std::move(accept_edits)), automatic_(std::move(automatic)) {}

    bool plan() const override { return on(plan_); }
    bool accept_edits() const override { return on(accept_edits_); }
    bool automatic_approval() const override { return on(automatic_); }

private:
    static bool on(const Switch& flag) { return flag && flag->load(); }
    Switch plan_;
    Switch accept_edits_;
    Switch automatic_;
};

// The `grants` seam over the session's approval store, which the coding gates share.
class SessionGrants final : public harness::Grants {
public:
    explicit SessionGrants(std::shared_ptr<capabilities::tools::SessionApprovals> store) : store_(std::move(store)) {}
    bool is_granted(std::string_view key) const override { return store_->is_approved(key); }
    void grant(std::string key) override { store_->approve(key); }
    const std::shared_ptr<capabilities::tools::SessionApprovals>& store() const { return store_; }

private:
    std::shared_ptr<capabilities::tools::SessionApprovals> store_;
};

// The runtime's plan-mode state, as far as the plan gate reads it.
class PlanModeState {
public:
    virtual ~PlanModeState() = default;
    // An MCP tool the person already allowed to run while planning.
    virtual bool mcp_tool_allowed(std::string_view tool) const = 0;
};

// What `grants-host`, `modes-host` and `plan-mode-live` bind. The runtime does not hold these yet:
// `standin()` builds fresh ones (switches off, nothing granted, no rule store).
struct PermissionBinding {
    std::shared_ptr<plexus::Modes> modes;
    std::shared_ptr<harness::Grants> grants;
    std::shared_ptr<harness::ProjectRuleStore> rule_store;  // null: the runtime has none
    std::shared_ptr<PlanModeState> plan_state;              // null: no MCP tool allowed beforehand

    static std::shared_ptr<PermissionBinding> standin();
};

}  // namespace quorvel::coding::host_rows
