// `host-tools`: which prompt sections the runtime's own tools bring, and the mount that registers
// them with `/review` over the reviewer.
#include "coding/host_rows/host_tools_row.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "harness/commands.hpp"
#include "harness/fixture.hpp"
#include "harness/plugins/review_command.hpp"
#include "harness/prompts.hpp"
#include "harness/seams.hpp"
#include "harness/toolbox.hpp"

namespace quorvel::coding::host_rows::host_tools_test {
namespace {

using quorvel::harness::testing::run_async;

// A tool that differs from the next one in its name alone. Everything else is fixed, so a test can
// tell tools apart by name and nothing but the name can decide which section a tool brings.
class NamedTool final : public kernel::AgentTool {
public:
    explicit NamedTool(std::string name) : name_(std::move(name)) {}
    std::string name() const override { return name_; }
    std::string description() const override { return "a host tool"; }
    nlohmann::ordered_json input_schema() const override { return {{"type", "object"}}; }
    bool is_read_only() const override { return true; }
    std::string permission_key(std::string_view arguments) const override { return std::string(arguments); }
    boost::asio::awaitable<kernel::ToolResult> execute(std::string arguments, const kernel::ToolContext&) override {
        // Echoes its own name and the raw argument text, so whoever calls it can see which tool
        // ran and with what JSON: `code_review` given {"staged":true} answers "code_review ran
        // with {"staged":true}".
        co_return kernel::ToolResult{"", name_ + " ran with " + arguments, {}, false};
    }

private:
    std::string name_;
};

// Keeps the order and any repeats of `names`. The order matters to callers, because sections come
// out in the order of the first tool of each kind.
std::vector<kernel::ToolHandle> tools_named(const std::vector<std::string>& names) {
    std::vector<kernel::ToolHandle> tools;
    for (const std::string& name : names) tools.push_back(std::make_shared<NamedTool>(name));
    return tools;
}

std::vector<std::string> fragment_ids(const std::vector<std::string>& tool_names) {
    std::vector<std::string> ids;
    // The tool list is a temporary made just for this call. The section pointers therefore must
    // not point into it, and the ids are copied into strings that outlive both.
    for (const HostToolSection* section : host_tool_sections(tools_named(tool_names)))
        ids.emplace_back(section->fragment_id);
    return ids;
}

TEST(HostToolSections, EachKindOnceInTheOrderOfItsFirstTool) {
    struct Case {
        std::vector<std::string> tools;
        std::vector<std::string> fragments;
    };
    // In the last row `subagent_claude` opens the external-subagents kind, so it comes first, and
    // the closing `subagent_codex` adds nothing because its kind is already there. The row of near
    // misses shows how names match: `subagent` without an underscore and a suffix, `subagents_x`,
    // and `request_user_inputs` with one letter too many bring no section.
    const std::vector<Case> cases{
        {{}, {}},
        {{"lsp", "schedule_task", "read_file"}, {}},
        {{"verrow_pr", "verrow_api"}, {"host-tool-verrow"}},
        {{"verrow_repo", "verrow_issue", "verrow_other"}, {"host-tool-verrow"}},
        {{"code_review"}, {"host-tool-code-review"}},
        {{"subagent_codex"}, {"host-tool-external-subagents"}},
        {{"subagent", "subagents_x", "request_user_inputs"}, {}},
        {{"subagent_claude", "request_user_input", "code_review", "verrow_issue", "subagent_codex"},
         {"host-tool-external-subagents", "host-tool-ask", "host-tool-code-review", "host-tool-verrow"}},
    };
    // Prints the tool list on a mismatch, since the rows carry no label of their own.
    for (const Case& c : cases) EXPECT_EQ(fragment_ids(c.tools), c.fragments) << ::testing::PrintToString(c.tools);
}

TEST(HostToolSections, OrdersAndTextsAreAHeadingLineThenOneParagraph) {
    struct Case {
        const char* tool;
        std::int32_t order;
        std::string_view starts, ends;
    };
    // Two kinds share order 57, so the order number by itself does not separate the Verrow section
    // from the external-subagents one.
    const Case cases[] = {
        {"request_user_input", 56,
         "## ASKING THE USER:\nWhen you reach a decision that is genuinely the USER'S to make — a preference,",
         "nor a choice the user explicitly asked you to offer."},
        {"verrow_api", 57, "## VERROW TOOLS:\nFor Verrow repository, pull-request, and issue operations, prefer",
         "Read-only, unauthenticated public API queries via bash are fine when you just need to look something up."},
        {"code_review", 58, "## CODE REVIEW:\nWhen the user asks to review code, a diff, staged changes,",
         "The reviewer is read-only. Do not claim it fixed files or posted comments."},
        {"subagent_codex", 57, "## EXTERNAL AGENT SUBAGENTS:\nOne or more `subagent_<name>` tools may be available:",
         "reach for an external subagent only when its distinct capability is the point."},
    };
    for (const Case& c : cases) {
        const HostToolSection* section = host_tool_section(c.tool);
        // Fatal, unlike the checks after it, because they all dereference the section.
        ASSERT_NE(section, nullptr) << c.tool;
        EXPECT_EQ(section->order, c.order) << c.tool;
        // The id is tied to the key: the section whose key is `verrow` must carry
        // `host-tool-verrow`. Renaming one without the other fails here.
        EXPECT_EQ(section->fragment_id, "host-tool-" + std::string(section->key)) << c.tool;
        EXPECT_TRUE(section->text.starts_with(c.starts)) << section->text;
        EXPECT_TRUE(section->text.ends_with(c.ends)) << section->text;
        // The one line break is the one after the heading, so the paragraph has to be a single
        // long line, and a trailing line break would make the count 2.
        EXPECT_EQ(std::count(section->text.begin(), section->text.end(), '\n'), 1) << c.tool;
    }
}

// Mounts the row on a real root context whose Tools, SystemPrompt and Commands seams are filled
// with registries the test keeps hold of. What a mount registered is then read straight from those
// registries.
class HostToolsMount : public ::testing::Test {
protected:
    HostToolsMount() {
        // The seams have to be filled before the first mount, which registers through them. These
        // are EXPECT checks because the fatal ASSERT form returns from the function and cannot be
        // used in a constructor.
        EXPECT_TRUE(plexus::service::fill<plexus::seams::Tools>(root, toolbox));
        EXPECT_TRUE(plexus::service::fill<plexus::seams::SystemPrompt>(root, prompts));
        EXPECT_TRUE(plexus::service::fill<plexus::seams::Commands>(root, commands));
    }
    // Builds a new row for each call and runs its mount coroutine to the end. The row is a
    // temporary that lives until run_async returns, so it outlasts the coroutine using it.
    Result<void> mount(std::vector<kernel::ToolHandle> tools) {
        return run_async(host_tools_row(std::move(tools))->mount(root, {}));
    }
    // Copies key and order out under the read guard, in the registry's own order, so the result
    // can be compared after the guard is gone.
    std::vector<std::pair<std::string, std::int32_t>> fragments() const {
        std::vector<std::pair<std::string, std::int32_t>> out;
        for (const auto& fragment : *prompts->fragments.read()) out.emplace_back(fragment.key, fragment.order);
        return out;
    }

    // Declared ahead of `root`, which is taken from it. Members are initialised in declaration
    // order, so swapping the two would read `app` before it exists.
    plexus::App app = plexus::context::new_root_context({}, {});
    plexus::Context root = app.root_context();
    std::shared_ptr<harness::Toolbox> toolbox =
        std::make_shared<harness::Toolbox>(std::vector<std::string>{}, std::vector<std::string>{}, nullptr, nullptr);
    std::shared_ptr<plexus::PromptRegistry> prompts = harness::seams::new_prompt_registry();
    std::shared_ptr<harness::CommandRegistry> commands = std::make_shared<harness::CommandRegistry>();
};

TEST_F(HostToolsMount, RegistersTheToolsTheReviewCommandAndOneFragmentPerKind) {
    ASSERT_TRUE(mount(tools_named({"verrow_pr", "code_review", "verrow_api", "lsp"})));
    // The enabled names come back in alphabetical order, not in the order of mounting: `verrow_pr`
    // went in first and is listed last.
    EXPECT_EQ(harness::seams::enabled_tool_names(*toolbox),
              (std::vector<std::string>{"code_review", "lsp", "verrow_api", "verrow_pr"}));
    // Four tools give two fragments: both Verrow tools share one, and `lsp` brings none.
    EXPECT_EQ(fragments(), (std::vector<std::pair<std::string, std::int32_t>>{{"host-tool-verrow", 57},
                                                                             {"host-tool-code-review", 58}}));
    ASSERT_TRUE(harness::commands::contains(*commands, "review"));
    // The registry started empty, so the front entry is the one this mount added. The handle is
    // copied out, which keeps the command alive after the read guard is released.
    harness::CommandHandle review = commands->commands.read()->front();
    EXPECT_EQ(review->spec().usage, "[staged | <base>]");
    // The word `staged` is turned into the JSON {"staged":true} for the tool. The echoed reply
    // shows that the command runs the very `code_review` tool that was mounted.
    auto reviewed = run_async(review->run(nullptr, "staged"));
    ASSERT_TRUE(reviewed) << reviewed.error().to_string();
    EXPECT_EQ(*reviewed, "code_review ran with {\"staged\":true}");
}

TEST_F(HostToolsMount, WithoutTheReviewerThereIsNoReviewCommand) {
    ASSERT_TRUE(mount(tools_named({"request_user_input", "subagent_codex"})));
    // `/review` depends on a tool called `code_review` being in the list; other host tools mount
    // without it.
    EXPECT_FALSE(harness::commands::contains(*commands, "review"));
    EXPECT_EQ(fragments(), (std::vector<std::pair<std::string, std::int32_t>>{{"host-tool-ask", 56},
                                                                             {"host-tool-external-subagents", 57}}));
}

TEST_F(HostToolsMount, ANameTakenByAnotherRowFailsTheMountBeforeAnySection) {
    // Another owner holds the name `code_review` before the row mounts, so the row's own insert
    // has to collide.
    ASSERT_TRUE(harness::seams::toolbox_insert(*toolbox, "tool-other", std::make_shared<NamedTool>("code_review")));
    auto mounted = mount(tools_named({"request_user_input", "code_review"}));
    ASSERT_FALSE(mounted);
    EXPECT_NE(mounted.error().to_string().find("code_review"), std::string::npos) << mounted.error().to_string();
    // `request_user_input` stands first in the list and has a section, yet none was registered.
    // Sections must wait until the tools are in, or a failed mount would leave prompt text about
    // tools that are not there.
    EXPECT_TRUE(fragments().empty());
    EXPECT_FALSE(harness::commands::contains(*commands, "review"));
}

TEST_F(HostToolsMount, ATakenReviewCommandFailsTheMount) {
    // The command is built over a tool named `x` and still occupies `review`: the command's name
    // comes from the factory, not from the tool it wraps.
    ASSERT_TRUE(harness::commands::insert(*commands, harness::review_command::make(std::make_shared<NamedTool>("x"))));
    auto mounted = mount(tools_named({"code_review"}));
    ASSERT_FALSE(mounted);
    EXPECT_EQ(mounted.error().to_string(), "two rows register the command `review`; disable one");
    // The command is registered ahead of the sections too, so this failure also leaves the prompt
    // untouched.
    EXPECT_TRUE(fragments().empty());
}

}  // namespace
}  // namespace quorvel::coding::host_rows::host_tools_test
