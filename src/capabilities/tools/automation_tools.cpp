// The automation tools: approval before a change, then the schedule service on a blocking thread.
#include "capabilities/tools/automation_tools.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "base/async/runtime.hpp"
#include "base/async/timeout.hpp"
#include "capabilities/tools/approval.hpp"
#include "capabilities/tools/ask_front_end.hpp"
#include "capabilities/tools/tool_args.hpp"
#include "capabilities/tools/tool_output.hpp"

namespace quorvel::capabilities::tools::automation {

namespace automation_run_detail {

constexpr std::string_view kCancelled = "cancelled";
constexpr std::string_view kNotApproved = "automation change was not approved";

// Carries the argument text exactly as the call supplied it, so the request describes the same
// change that is dispatched after approval. The reason names the working directory the change
// applies to.
ApprovalRequest change_request(const std::string& tool, const std::string& arguments,
                               const kernel::ToolContext& context) {
    ApprovalRequest request;
    request.call_id = context.call_id;
    request.tool = tool;
    request.args = arguments;
    request.reason = "This changes persistent background automation in " + context.working_dir.string() +
                     ". Approval applies to this exact change, not to arbitrary future tool permissions.";
    request.allow_all_bash = false;
    return request;
}

// Only "allow once" and "allow always" approve, and only this call: nothing is remembered.
bool approves(const kernel::FrontEndReply& reply) {
    // Any outcome other than `answered` counts as a refusal, and is settled before the answer is
    // read.
    if (reply.outcome != kernel::FrontEndReply::Outcome::answered) return false;
    const ApprovalDecision decision = approval::parse_approval_answer(reply.answer());
    return decision == ApprovalDecision::AllowOnce || decision == ApprovalDecision::AllowAlways;
}

}  // namespace automation_run_detail

// `policy` may be null, in which case each change asks. `service` must not be null, as `execute`
// calls through it without a check.
AutomationTool::AutomationTool(std::string name, std::shared_ptr<ScheduleService> service,
                               std::shared_ptr<const AutomationApprovalPolicy> policy)
    : name_(std::move(name)), service_(std::move(service)), policy_(std::move(policy)) {}

// Runs in a fixed order: parse, ask, check for cancellation, dispatch. Bad arguments thus fail
// before the person is asked anything. `context` is held by reference and read after suspensions,
// so it must outlive the coroutine.
boost::asio::awaitable<kernel::ToolResult> AutomationTool::execute(std::string arguments,
                                                                   const kernel::ToolContext& context) {
    namespace d = automation_run_detail;
    auto parsed = tool_args::parse(arguments);
    if (!parsed) co_return tool_output(parsed.error().to_string(), /*is_error=*/true);
    // The service takes `nlohmann::json`, so the parsed value is converted by writing it out and
    // reading it back.
    const nlohmann::json payload = nlohmann::json::parse(parsed->dump());

    // Listing changes nothing and never consults the policy. For the other names, a missing policy
    // or one answering false means asking.
    const bool asks = name_ != "schedule_list" && !(policy_ && policy_->allows_without_asking());
    if (asks) {
        // The explicit-approval member is the tool's own; nothing in the arguments can set it.
        nlohmann::ordered_json request = approval::serialize_approval_request(d::change_request(name_, arguments, context));
        request["requires_explicit_approval"] = true;
        auto asking = async::with_cancel(context.cancel, approval::ask_front_end(context, "approval", std::move(request)));
        Result<kernel::FrontEndReply> reply = co_await std::move(asking);
        // Cancellation is looked at before the answer, so an approval that arrives after the call
        // was cancelled does not start the change.
        if (!reply || context.cancel.is_cancelled()) co_return tool_output(std::string(d::kCancelled), /*is_error=*/true);
        if (!d::approves(*reply)) co_return tool_output(std::string(d::kNotApproved), /*is_error=*/true);
    }
    // Covers the calls that skipped the question above.
    if (context.cancel.is_cancelled()) co_return tool_output(std::string(d::kCancelled), /*is_error=*/true);

    // The closure runs on another thread, so it captures copies and shares ownership of the
    // service instead of reaching through `this` or `context`.
    std::shared_ptr<ScheduleService> service = service_;
    const std::string operation = name_;
    const std::filesystem::path working_dir = context.working_dir;
    const async::CancelToken cancel = context.cancel;
    auto dispatch = [service, operation, payload, working_dir, cancel]() {
        return service->dispatch_schedule_mutation(operation, payload, working_dir, cancel);
    };
    std::string failure;
    std::optional<ScheduleService::Answer> answer;
    try {
        auto running = async::spawn_blocking(std::move(dispatch));
        answer = co_await std::move(running);
    } catch (const async::Cancelled&) {
        // Cancellation leaves as an exception rather than as an error result. This handler must
        // stay ahead of the general one, which could otherwise turn it into plain failure text.
        throw;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // `answer` is empty only when the general handler ran, so `failure` then holds that
    // exception's text.
    if (!answer) co_return tool_output(failure, /*is_error=*/true);
    // The variant's alternative decides success, not the JSON type: a JSON value that is itself a
    // string is still a success, and is dumped with its quotes.
    if (auto* error = std::get_if<std::string>(&*answer)) co_return tool_output(std::move(*error), /*is_error=*/true);
    co_return tool_output(std::get<nlohmann::json>(*answer).dump(), /*is_error=*/false);
}

// All four tools share one service and one policy. The names are also what the tools compare
// against and pass on as the operation, so they must change together.
std::vector<kernel::ToolHandle> automation_tools(const std::shared_ptr<ScheduleService>& service,
                                                 const std::shared_ptr<const AutomationApprovalPolicy>& policy) {
    std::vector<kernel::ToolHandle> tools;
    for (const char* name : {"schedule_create", "schedule_list", "schedule_update", "schedule_delete"})
        tools.push_back(std::make_shared<AutomationTool>(name, service, policy));
    return tools;
}

}  // namespace quorvel::capabilities::tools::automation
