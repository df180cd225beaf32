// The `approval-interactive` row: the approver asks through a scripted `user-questions` service
// and keeps standing grants for the rest of the mount; the gate turns a "no" into one refused
// result that later handlers never see.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/async/runtime.hpp"
#include "harness/plugins/approval_interactive.hpp"
#include "harness/plugins/unattended_questions_row.hpp"
#include "harness/seams.hpp"
#include "harness/tool_exec.hpp"
#include "harness/toolbox.hpp"
#include "plexus/core.hpp"
#include "../fixture.hpp"
#include "scripted_questions.hpp"

namespace quorvel::harness::approval_interactive_test {
namespace {

// A tool with chosen predicates: the key is the argument text unless it is fixed.
class GrantTool final : public kernel::AgentTool {
public:
    // `key` and `scope` give nullopt different meanings. Without a key, each argument text is a
    // key of its own, so a grant covers only identical calls; an empty string is a fixed key
    // shared by every call of the tool. Without a scope, there is no wider group to grant.
    GrantTool(std::string name, bool mutating, std::optional<std::string> key, std::optional<std::string> scope)
        : name_(std::move(name)), mutating_(mutating), key_(std::move(key)), scope_(std::move(scope)) {}
    std::string name() const override { return name_; }
    std::string description() const override { return "grants"; }
    nlohmann::ordered_json input_schema() const override { return {{"type", "object"}}; }
    bool is_mutating(std::string_view) const override { return mutating_; }
    std::string permission_key(std::string_view arguments) const override {
        return key_.value_or(std::string(arguments));
    }
    std::optional<std::string> grant_scope(std::string_view) const override { return scope_; }
    boost::asio::awaitable<kernel::ToolResult> execute(std::string, const kernel::ToolContext&) override {
        co_return kernel::ToolResult{"", name_ + " ran", {}, false};
    }

private:
    std::string name_;
    bool mutating_;
    std::optional<std::string> key_;
    std::optional<std::string> scope_;
};

// Counts the calls that get past the gate.
class Behind final : public plexus::ChainHandler<ToolCallChain> {
public:
    // Counts before passing the call on, so a call is counted for arriving here, whatever the
    // handlers after it do.
    plexus::Async<kernel::ToolResult> call(ToolCallChain payload, plexus::Next<ToolCallChain> next) override {
        ++seen;
        co_return co_await plexus::event::run_next(std::move(next), std::move(payload));
    }
    int seen = 0;
};

const std::string kNever(kernel::kNeverGrant);

// Holds one toolbox, one scripted answerer and one counter per test. `mount_with` must come before
// `call`, since it puts the approval row between the caller and the tools. Grants live as long as
// that mount, so calls within a test affect each other, while tests don't.
class InteractiveTree : public ::testing::Test {
protected:
    async::Runtime rt{async::RuntimeOptions{2}};
    plexus::App app = plexus::context::new_root_context({}, {});
    plexus::Context root = app.root_context();
    std::shared_ptr<Toolbox> toolbox =
        std::make_shared<Toolbox>(std::vector<std::string>{}, std::vector<std::string>{}, nullptr, nullptr);
    std::shared_ptr<testing::ScriptedQuestions> questions = std::make_shared<testing::ScriptedQuestions>();
    std::shared_ptr<Behind> behind = std::make_shared<Behind>();

    void SetUp() override {
        // The five tools cover the cases the approver tells apart: not mutating, mutating with one
        // shared key, a key per argument text with a scope, and a key that forbids standing
        // grants, without and with a scope.
        for (auto tool : {std::make_shared<GrantTool>("read_file", false, "", std::nullopt),
                          std::make_shared<GrantTool>("write_file", true, "", std::nullopt),
                          std::make_shared<GrantTool>("bash", true, std::nullopt, "bash"),
                          std::make_shared<GrantTool>("sealed", true, kNever, std::nullopt),
                          std::make_shared<GrantTool>("sealed_scoped", true, kNever, "net")})
            ASSERT_TRUE(seams::toolbox_insert(*toolbox, "test", tool));
        ASSERT_TRUE(plexus::service::fill<plexus::seams::Tools>(root, toolbox));
    }
    void mount_with(std::shared_ptr<plexus::UserQuestions> answerer) {
        // A null answerer leaves the seam unfilled, either to test that state or because another
        // row has already supplied the service. When there is one, it goes in before the row
        // mounts.
        if (answerer) ASSERT_TRUE(plexus::service::fill<plexus::seams::UserQuestionsSeam>(root, std::move(answerer)));
        ASSERT_TRUE(rt.block_on(policy::approval_interactive_row()->mount(root, {})));
        event::subscribe_tool_call(root, behind, plexus::Priority::normal);
    }
    kernel::ToolResult call(std::string tool, std::string arguments = "{}") {
        ToolCallChain payload;
        payload.call = kernel::ToolCall{"c1", std::move(tool), std::move(arguments)};
        return rt.block_on(exec::run_tool_call("/", std::move(payload), root, {}));
    }
};

// The steps share one mount and build on each other, so their order matters. `write_file` has to
// be asked about again after "allow" and "deny" before "allow_always" silences it, and `bash`
// needs a new command to show that the first grant covered only `ls`.
TEST_F(InteractiveTree, AnswersDecideAndStandingGrantsCoverLaterCalls) {
    mount_with(questions);
    struct Step {
        std::string tool;
        std::string arguments;
        // Two layers: the outer one says whether a question is expected at all, the inner one is
        // the user's answer, with nullopt for a question closed without an answer.
        std::optional<std::optional<std::string>> answer;  // none: no question expected
        std::string output;
    };
    const std::string declined = "Refused: the user declined";
    // For `bash` the key is the argument text. "always allow" stores the key of `ls`, so the
    // second `ls` runs unasked, but `pwd` has another key and asks. Its "allow_always_all" grants
    // the scope `bash`, and `make` then runs though its key was never seen. Answers work both as
    // ids and as the labels shown to the user.
    const std::vector<Step> steps = {
        {"read_file", "{}", std::nullopt, "read_file ran"},
        {"write_file", "{}", std::optional<std::string>("allow"), "write_file ran"},
        {"write_file", "{}", std::optional<std::string>("deny"), declined},  // "allow once" left no trace
        {"write_file", "{}", std::optional<std::string>(std::nullopt), declined},  // dismissed
        {"write_file", "{}", std::optional<std::string>("allow_always"), "write_file ran"},
        {"write_file", R"({"other":1})", std::nullopt, "write_file ran"},  // same tool, same (empty) key
        {"bash", R"({"command":"ls"})", std::optional<std::string>("always allow"), "bash ran"},
        {"bash", R"({"command":"ls"})", std::nullopt, "bash ran"},
        {"bash", R"({"command":"pwd"})", std::optional<std::string>("allow_always_all"), "bash ran"},
        {"bash", R"({"command":"make"})", std::nullopt, "bash ran"},  // the whole scope
        {"sealed", "{}", std::optional<std::string>("allow_always"), "sealed ran"},
        {"sealed", "{}", std::optional<std::string>("allow_always_all"), declined},  // no scope to grant
        {"sealed", "{}", std::optional<std::string>("maybe"), declined},
    };
    // Running totals, checked after every step, so that a surplus question or a leaked call shows
    // up at the step that caused it. Of the 13 steps 9 ask and 4 are declined, so both counters
    // end at 9.
    std::size_t asked = 0;
    int passed = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.tool + " " + step.arguments);
        // An answer is queued only where a question is due; the count of questions below catches
        // one that should have been spared by a grant.
        if (step.answer) questions->will_answer(*step.answer);
        EXPECT_EQ(call(step.tool, step.arguments).output, step.output);
        if (step.answer) ++asked;
        EXPECT_EQ(questions->asked().size(), asked);
        if (step.output != declined) ++passed;
        EXPECT_EQ(behind->seen, passed);  // a refused call reaches no later handler
    }
    // "allow_always" on a key that forbids standing grants recorded nothing: asked again.
    questions->will_answer("allow");
    EXPECT_EQ(call("sealed").output, "sealed ran");
    EXPECT_EQ(questions->asked().size(), asked + 1);
}

// Each option depends on its own condition: "always allow" on a key that may be granted, "allow
// all" on a scope. The four tools run through all four combinations.
TEST_F(InteractiveTree, TheQuestionOffersWhatTheKeyAndScopeAllow) {
    mount_with(questions);
    for (const char* tool : {"write_file", "bash", "sealed", "sealed_scoped"}) {
        // Denying leaves no grant behind, so every tool in the loop gets its question.
        questions->will_answer("deny");
        (void)call(tool, R"({"command":"ls"})");
    }
    const auto asked = questions->asked();
    ASSERT_EQ(asked.size(), 4u);
    using Labels = std::vector<std::string>;
    EXPECT_EQ(asked[0].question, "Allow `write_file` to run?");
    EXPECT_EQ(testing::ScriptedQuestions::labels(asked[0]), (Labels{"allow once", "always allow", "deny"}));
    EXPECT_EQ(testing::ScriptedQuestions::labels(asked[1]),
              (Labels{"allow once", "always allow", "allow all bash this session", "deny"}));
    ASSERT_TRUE(asked[1].about.has_value());
    // The grant joins the tool name and the permission key with `::`. The same key under another
    // tool name is therefore a different grant.
    EXPECT_EQ(asked[1].about->grant, "bash::" + std::string(R"({"command":"ls"})"));
    EXPECT_EQ(testing::ScriptedQuestions::labels(asked[2]), (Labels{"allow once", "deny"}));
    EXPECT_EQ(asked[2].about->grant, std::nullopt);
    // The sealed key takes away only the grant for this one key. The scope `net` can still be
    // offered, so the two must be judged separately.
    EXPECT_EQ(testing::ScriptedQuestions::labels(asked[3]), (Labels{"allow once", "allow all net this session", "deny"}));
}

// With the seam unfilled, a mutating call is refused with its own text, so that it can't be
// mistaken for a user's "no". The reading tool needs no answer and runs.
TEST_F(InteractiveTree, WithNobodyToAskOnlyReadingRuns) {
    mount_with(nullptr);
    EXPECT_EQ(call("read_file").output, "read_file ran");
    EXPECT_EQ(call("write_file").output, "Refused: no way to ask for approval");
}

TEST_F(InteractiveTree, UnattendedQuestionsDeclineEveryWrite) {
    // Mounted before the approval row and in place of a scripted answerer, hence the null below.
    // The service is there but declines, so the refusal has the wording of a user's "no" and not
    // that of a missing service.
    ASSERT_TRUE(rt.block_on(unattended_questions::plugin()->mount(root, {})));
    mount_with(nullptr);
    for (const char* tool : {"write_file", "bash", "sealed"})
        EXPECT_EQ(call(tool).output, "Refused: the user declined") << tool;
    EXPECT_EQ(call("read_file").output, "read_file ran");
}

// The second mount must fail instead of replacing the first approver, which would leave it unclear
// whose grants apply.
TEST_F(InteractiveTree, TheSeamTakesOneApprover) {
    mount_with(questions);
    EXPECT_FALSE(rt.block_on(policy::approval_interactive_row()->mount(root, {})));
}

}  // namespace
}  // namespace quorvel::harness::approval_interactive_test
