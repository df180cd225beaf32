// The schedule tools over a fake schedule service and a scripted front end: which calls ask, what
// the approval request carries, which answers approve, cancellation while asking, and results.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/async/runtime.hpp"
#include "base/async/timer.hpp"
#include "capabilities/tools/automation_tools.hpp"
#include "kernel/front_end.hpp"

namespace quorvel::capabilities::tools::automation {
namespace {

// Owned copies of one service call. The operation arrives as a view and the arguments as a
// reference, so keeping those instead could leave the checks after the run reading dead data.
struct Dispatched {
    std::string operation;
    nlohmann::json arguments;
    std::filesystem::path working_dir;
};

class FakeSchedules final : public ScheduleService {
public:
    // The tool answers this as compact JSON, {"id":"t1","revision":"r2"}, which is the `approved`
    // text of the table test. Assigning a std::string instead turns the tool result into an error
    // carrying that text, as the last test does.
    Answer answer = nlohmann::json{{"id", "t1"}, {"revision", "r2"}};
    std::vector<Dispatched> calls;

    Answer dispatch_schedule_mutation(std::string_view operation, const nlohmann::json& arguments,
                                      const std::filesystem::path& working_dir, const async::CancelToken&) override {
        // Recorded before the answer is given, so a call that the service refuses is counted too.
        calls.push_back({std::string(operation), arguments, working_dir});
        return answer;
    }
};

// Answers every request with `reply`; with `cancel_while_asking`, cancels the call instead and
// waits for the withdrawal.
class ApprovalFrontEnd final : public kernel::FrontEndAsker {
public:
    kernel::FrontEndReply reply = kernel::FrontEndReply::unanswered();
    // Must be a copy of the token handed to run(): the copies share one state, so cancelling this
    // one cancels the tool's call.
    std::optional<async::CancelToken> cancel_while_asking;
    std::vector<std::pair<std::string, nlohmann::ordered_json>> requests;

    async::Task<kernel::FrontEndReply> put(std::string kind, nlohmann::ordered_json request,
                                           async::CancelToken cancel) override {
        // Requests are recorded whichever way the question ends. Both parameters are moved from
        // here and must not be read afterwards.
        requests.emplace_back(std::move(kind), std::move(request));
        if (cancel_while_asking) {
            // The wait that follows is on the token the tool passed in, not on this one. It ends
            // because the tool hands on the call's cancellation; if it did not, this coroutine
            // would stay suspended and the test would hang.
            cancel_while_asking->cancel();
            (void)co_await async::until_cancelled(cancel);
            co_return kernel::FrontEndReply::unanswered();
        }
        co_return reply;
    }
};

// The table test passes this to the list, update and delete tools as well, so its cases rely on
// the question being reached without the arguments fitting each tool's own schema.
constexpr std::string_view kCreate = R"({"title":"nightly","prompt":"run the suite","schedule":{"kind":"hourly"}})";

class AutomationTools : public ::testing::Test {
protected:
    // Builds a new policy and a new set of tools for each call and runs the one whose name
    // matches. Just the service and the front end carry state from one run to the next.
    kernel::ToolResult run(const std::string& tool, std::string_view arguments, bool inherit_auto,
                           std::shared_ptr<kernel::FrontEndAsker> asker, async::CancelToken cancel = {}) {
        auto policy = std::make_shared<const AutomationApprovalPolicy>([inherit_auto] { return inherit_auto; });
        for (const kernel::ToolHandle& handle : automation_tools(service, policy)) {
            if (handle->name() != tool) continue;
            // The folder and the call id come back in the approval request, and the folder also
            // reaches the service. A null asker stands for a session with no front end attached.
            kernel::ToolContext context{"/work/project", nullptr, cancel, "call-7", std::move(asker)};
            return runtime.block_on(handle->execute(std::string(arguments), context));
        }
        // Throwing makes a misspelt tool name fail the test outright instead of looking like a
        // refused change.
        throw std::runtime_error("no tool " + tool);
    }

    async::Runtime runtime{async::RuntimeOptions{.worker_threads = 2}};
    std::shared_ptr<FakeSchedules> service = std::make_shared<FakeSchedules>();
    std::shared_ptr<ApprovalFrontEnd> front_end = std::make_shared<ApprovalFrontEnd>();
};

TEST_F(AutomationTools, FourToolsInOrderOnlyTheListReadsAndOverlaps) {
    std::vector<std::string> names;
    for (const auto& tool : automation_tools(service, nullptr)) {
        names.push_back(tool->name());
        const bool list = tool->name() == "schedule_list";
        EXPECT_EQ(tool->is_read_only(), list) << tool->name();
        EXPECT_EQ(tool->is_parallel_safe("{}"), list) << tool->name();
        // False even for the three tools that change schedules: they put their question from
        // inside execute, through the asker in the context, and not by way of this predicate.
        EXPECT_FALSE(tool->is_mutating("{}")) << tool->name();
        EXPECT_EQ(tool->input_schema()["additionalProperties"], false) << tool->name();
    }
    EXPECT_EQ(names, (std::vector<std::string>{"schedule_create", "schedule_list", "schedule_update", "schedule_delete"}));
    // Positions 0 and 2 rely on the order checked just above.
    const auto create = automation_tools(service, nullptr)[0]->input_schema();
    EXPECT_EQ(create["properties"]["permission_mode"]["enum"], nlohmann::json({"plan", "accept_edits"}));
    const auto update = automation_tools(service, nullptr)[2]->input_schema();
    // An update can carry "auto" as the permission mode of the whole task, while the create schema
    // does not offer it.
    EXPECT_EQ(update["properties"]["task"]["properties"]["permission_mode"]["enum"],
              nlohmann::json({"plan", "accept_edits", "auto"}));
    EXPECT_EQ(update["properties"]["task"]["required"].size(), 11u);
}

TEST_F(AutomationTools, WhoIsAskedAndWhichAnswersLetTheChangeRun) {
    using Reply = kernel::FrontEndReply;
    const std::string approved = R"({"id":"t1","revision":"r2"})";
    const std::string refused = "automation change was not approved";
    struct Case {
        std::string name;
        std::string tool;
        bool inherit_auto;
        std::optional<Reply> reply;  // none: no front end attached
        // Kept apart from the output because the two vary independently: inherited Auto mode runs
        // without asking, and a missing front end refuses without asking.
        bool asked;
        std::string output;
    };
    // The first two cases hold a "deny" that would show up as a refusal if the front end were
    // consulted. "allow" and "allow_always" let the change run, but an "allow" that also carries a
    // wider grant or a project rule is refused, as are a null answer and no answer.
    const std::vector<Case> cases = {
        {"list never asks", "schedule_list", false, Reply::answered_with({{"decision", "deny"}}), false, approved},
        {"inherited Auto mode", "schedule_create", true, Reply::answered_with({{"decision", "deny"}}), false, approved},
        {"allow once", "schedule_create", false, Reply::answered_with({{"decision", "allow"}}), true, approved},
        {"allow always", "schedule_delete", false, Reply::answered_with({{"decision", "allow_always"}}), true, approved},
        {"allow all", "schedule_update", false,
         Reply::answered_with({{"decision", "allow"}, {"remember", true}, {"grant_scope", "all"}}), true, refused},
        {"deny", "schedule_create", false, Reply::answered_with({{"decision", "deny"}}), true, refused},
        {"save a project rule", "schedule_create", false,
         Reply::answered_with({{"decision", "allow"}, {"save_project_rule", true}}), true, refused},
        {"null answer", "schedule_create", false, Reply::answered_with(nullptr), true, refused},
        {"time-out", "schedule_create", false, Reply::unanswered(), true, refused},
        {"no front end", "schedule_create", false, std::nullopt, false, refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fakes are shared by all cases, so the counts below hold for one case only if both
        // lists start empty.
        service->calls.clear();
        front_end->requests.clear();
        if (c.reply) front_end->reply = *c.reply;
        std::shared_ptr<kernel::FrontEndAsker> asker;
        if (c.reply) asker = front_end;
        const kernel::ToolResult result = run(c.tool, kCreate, c.inherit_auto, asker);
        EXPECT_EQ(result.output, c.output);
        // The error flag and the number of service calls both follow from the expected text: a
        // refusal is an error with no call, an approval is a success with exactly one.
        EXPECT_EQ(result.is_error, c.output == refused);
        EXPECT_EQ(front_end->requests.size(), c.asked ? 1u : 0u);
        EXPECT_EQ(service->calls.size(), c.output == approved ? 1u : 0u);
    }
}

TEST_F(AutomationTools, TheRequestDemandsExplicitApprovalAndNothingIsRemembered) {
    front_end->reply = kernel::FrontEndReply::answered_with({{"decision", "allow_always"}});
    // The arguments carry their own requires_explicit_approval set to false. It has to stay inside
    // the "args" string and leave the request's own field, which must be true, untouched.
    const std::string arguments = R"({"id":"t1","expected":"r2","requires_explicit_approval":false})";
    ASSERT_FALSE(run("schedule_delete", arguments, false, front_end).is_error);
    ASSERT_FALSE(run("schedule_delete", arguments, false, front_end).is_error);
    // Two identical calls give two requests: the "allow_always" of the first did not spare the
    // second its question.
    ASSERT_EQ(front_end->requests.size(), 2u);
    const auto& [kind, request] = front_end->requests.front();
    EXPECT_EQ(kind, "approval");
    // Comparing the dumped text fixes the order of the keys as well as their values.
    EXPECT_EQ(request.dump(),
              nlohmann::ordered_json({{"call_id", "call-7"},
                                      {"tool", "schedule_delete"},
                                      {"args", arguments},
                                      {"reason",
                                       "This changes persistent background automation in /work/project. Approval "
                                       "applies to this exact change, not to arbitrary future tool permissions."},
                                      {"requires_explicit_approval", true}})
                  .dump());
    ASSERT_EQ(service->calls.size(), 2u);
    EXPECT_EQ(service->calls[0].operation, "schedule_delete");
    EXPECT_EQ(service->calls[0].arguments["expected"], "r2");
    EXPECT_EQ(service->calls[0].working_dir, std::filesystem::path("/work/project"));
}

TEST_F(AutomationTools, CancellingWhileAskingDispatchesNothing) {
    const async::CancelToken cancel;
    front_end->cancel_while_asking = cancel;
    const kernel::ToolResult result = run("schedule_create", kCreate, false, front_end, cancel);
    // The fake ends with an unanswered reply, which alone would read as "not approved". The
    // cancelled token takes precedence and gives this text instead.
    EXPECT_EQ(result.output, "cancelled");
    EXPECT_TRUE(result.is_error);
    EXPECT_TRUE(service->calls.empty());
}

TEST_F(AutomationTools, ServiceRefusalsAndBadJsonAreErrors) {
    service->answer = std::string("unknown automation operation");
    // No asker is needed, since the list tool does not ask.
    const kernel::ToolResult refused = run("schedule_list", "{}", false, nullptr);
    EXPECT_EQ(refused.output, "unknown automation operation");
    EXPECT_TRUE(refused.is_error);
    const kernel::ToolResult broken = run("schedule_list", "{\"a\":", false, nullptr);
    EXPECT_TRUE(broken.is_error);
    EXPECT_FALSE(broken.output.empty());
    // The one call is from the first run; the broken JSON was rejected before it reached the
    // service.
    EXPECT_EQ(service->calls.size(), 1u);
}

}  // namespace
}  // namespace quorvel::capabilities::tools::automation
