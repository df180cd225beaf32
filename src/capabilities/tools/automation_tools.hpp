// The tools that manage the project's scheduled tasks: `schedule_list`, `schedule_create`,
// `schedule_update` and `schedule_delete`. The schedule service does the work; every change is
// approved by the person first unless the automation-approval policy lets it through.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/async/cancel.hpp"
#include "kernel/tool.hpp"

namespace quorvel::capabilities::tools::automation {

// The schedule store as the tools see it. Called on a blocking thread.
class ScheduleService {
public:
    using Answer = std::variant<nlohmann::json, std::string>;  // a JSON value, or an error text

    virtual ~ScheduleService() = default;
    // `operation` is a tool name; any other fails with "unknown automation operation". A
    // cancellation seen before a change fails without changing anything.
    virtual Answer dispatch_schedule_mutation(std::string_view operation, const nlohmann::json& arguments,
                                              const std::filesystem::path& working_dir,
                                              const async::CancelToken& cancel) = 0;
};

// Whether a schedule change may run without asking: with `automation_approval` "inherit" and the
// session currently in Auto mode.
class AutomationApprovalPolicy {
public:
    explicit AutomationApprovalPolicy(std::function<bool()> check) : check_(std::move(check)) {}
    bool allows_without_asking() const { return check_ && check_(); }

private:
    std::function<bool()> check_;
};

class AutomationTool final : public kernel::AgentTool {
public:
    AutomationTool(std::string name, std::shared_ptr<ScheduleService> service,
                   std::shared_ptr<const AutomationApprovalPolicy> policy);

    std::string name() const override { return name_; }
    std::string description() const override;
    nlohmann::ordered_json input_schema() const override;
    bool is_read_only() const override { return name_ == "schedule_list"; }
    bool is_parallel_safe(std::string_view) const override { return name_ == "schedule_list"; }
    std::string permission_key(std::string_view arguments) const override { return std::string(arguments); }
    boost::asio::awaitable<kernel::ToolResult> execute(std::string arguments,
                                                        const kernel::ToolContext& context) override;

private:
    std::string name_;
    std::shared_ptr<ScheduleService> service_;
    std::shared_ptr<const AutomationApprovalPolicy> policy_;
};

// `schedule_create`, `schedule_list`, `schedule_update`, `schedule_delete`, in that order.
std::vector<kernel::ToolHandle> automation_tools(const std::shared_ptr<ScheduleService>& service,
                                                 const std::shared_ptr<const AutomationApprovalPolicy>& policy);

}  // namespace quorvel::capabilities::tools::automation
