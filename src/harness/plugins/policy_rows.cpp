// The loop-policy rows as plugins, and their list.
#include "harness/plugins/policy_rows.hpp"

#include <utility>

namespace quorvel::harness::policy {

namespace {

class PolicyRow final : public plexus::Plugin {
public:
    PolicyRow(RowInfo info, MountFn mount) : info_(std::move(info)), mount_(std::move(mount)) {}
    std::string_view id() const override { return info_.id; }
    std::vector<std::string_view> requires_seams() const override { return info_.requires_seams; }
    std::vector<std::string_view> uses() const override { return info_.uses; }
    std::vector<std::string_view> fills() const override { return info_.fills; }
    std::string_view description() const override { return info_.description; }
    plexus::Async<Result<void>> mount(plexus::Context ctx, const plexus::RowConfig& config) override {
        return mount_(std::move(ctx), config);
    }

private:
    RowInfo info_;
    MountFn mount_;
};

}  // namespace

std::shared_ptr<plexus::Plugin> make_row(RowInfo info, MountFn mount) {
    return std::make_shared<PolicyRow>(std::move(info), std::move(mount));
}

std::vector<std::shared_ptr<plexus::Plugin>> loop_policy_rows(Clock& clock) {
    // `llm-retry` before `llm-rate-limit`: equal priorities run in mount order, so the retry row
    // is the outer one and sees a 429 only once the rate-limit row has given it up.
    // Argument repair first: equal priorities run in mount order, and the rules read what it repaired.
    return {tool_args_repair_row(),    permissions_row(),
            llm_retry_row(clock),      llm_rate_limit_row(clock), llm_request_timeout_row(clock),
            llm_stream_recovery_row(clock),
            reasoning_effort_row(),    reasoning_filter_row(),    image_budget_row(),
            repeat_fuse_row(clock),    tool_loop_guard_row(),     round_cap_row(),
            token_budget_row(),        tool_exec_parallel_row(),  truncation_recovery_row(),
            telemetry_row(clock)};
}

}  // namespace quorvel::harness::policy
