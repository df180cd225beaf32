// `/review`: the tool arguments built from the command line, the working directory it runs in,
// the tool's failure as the command's error, and registration in the commands seam.
#include "harness/plugins/review_command.hpp"

#include <nlohmann/json.hpp>

#include "../fixture.hpp"

namespace quorvel::harness {
namespace review_command_test {

// Remembers each call's arguments and working directory and answers with a set result.
class RecordingReviewTool final : public kernel::AgentTool {
public:
    // One entry is added to each list per call, so their sizes also count the calls.
    std::vector<std::string> arguments;
    std::vector<std::filesystem::path> dirs;
    // The last field is the error flag. A test that wants a failing tool replaces the whole answer
    // before it runs the command.
    kernel::ToolResult answer{"", "no findings", {}, false};

    std::string name() const override { return "code_review"; }
    std::string description() const override { return "reviews"; }
    nlohmann::ordered_json input_schema() const override { return nlohmann::ordered_json::object(); }
    std::string permission_key(std::string_view) const override { return "review"; }
    // Records before it answers and never suspends, so a test can read both lists as soon as `run`
    // returns.
    boost::asio::awaitable<kernel::ToolResult> execute(std::string args, const kernel::ToolContext& context) override {
        arguments.push_back(std::move(args));
        dirs.push_back(context.working_dir);
        co_return answer;
    }
};

class ReviewCommandTest : public testing::HarnessFixture {
protected:
    // Has to stay declared before `command`, whose initialiser uses it. The test and the command
    // share this one tool, which is how the recorded calls can be read.
    std::shared_ptr<RecordingReviewTool> tool = std::make_shared<RecordingReviewTool>();
    CommandHandle command = review_command::make(tool);

    // Drives the command's coroutine to its end, so tests can treat it as a plain call.
    CommandResult run(const AgentRef& agent, std::string input) {
        return testing::run_async(command->run(agent, std::move(input)));
    }
};

TEST_F(ReviewCommandTest, ArgumentsFromTheCommandLine) {
    const AgentRef agent = make("a");
    struct Case {
        std::string input;
        std::string arguments;
    };
    // The input is trimmed first. Nothing left gives "{}", the exact word "staged" sets the flag,
    // and all else is taken whole as the base: "Staged" differs in case, so it is a base, and
    // "HEAD~3 --" keeps its inner space. Quotes are escaped as JSON requires.
    const Case cases[] = {
        {"", "{}"},
        {"   ", "{}"},
        {"staged", R"({"staged":true})"},
        {"  staged  ", R"({"staged":true})"},
        {"main", R"({"base":"main"})"},
        {" origin/main ", R"({"base":"origin/main"})"},
        {"Staged", R"({"base":"Staged"})"},
        {"HEAD~3 --", R"({"base":"HEAD~3 --"})"},
        {"a \"quoted\" ref", R"({"base":"a \"quoted\" ref"})"},
    };
    for (const Case& c : cases) {
        // Emptied for each case, so a size of 1 below means that this input called the tool
        // exactly once.
        tool->arguments.clear();
        auto r = run(agent, c.input);
        ASSERT_TRUE(r) << c.input;
        EXPECT_EQ(*r, "no findings");
        ASSERT_EQ(tool->arguments.size(), 1u) << c.input;
        EXPECT_EQ(tool->arguments[0], c.arguments) << c.input;
    }
}

// A base that starts with "-" would reach git as an option; the tool is never called.
TEST_F(ReviewCommandTest, ABaseThatLooksLikeAnOptionIsRefused) {
    const AgentRef agent = make("a");
    // "  --staged" shows that the check comes after trimming, so leading spaces do not hide the
    // dash. A lone "-" is refused too.
    for (const std::string input : {"-p", "--output=/tmp/x", "  --staged", "-"}) {
        auto r = run(agent, input);
        ASSERT_FALSE(r) << input;
        EXPECT_NE(r.error().message().find("cannot begin with \"-\""), std::string::npos) << r.error().message();
    }
    // Checked after the loop, so it covers all four inputs: the refusal happens before the tool is
    // reached.
    EXPECT_TRUE(tool->arguments.empty());
}

TEST_F(ReviewCommandTest, RunsInTheWorldRootOrInTheCurrentDirectory) {
    AgentSpec spec;
    spec.session_id = "in-tmp";
    spec.working_dir = "/tmp";
    auto with_world = create(std::move(spec));
    ASSERT_TRUE(with_world) << with_world.error().to_string();
    ASSERT_TRUE(run(*with_world, ""));
    ASSERT_TRUE(run(make("plain"), ""));
    // One run per agent, in order: the agent created with a working directory passes "/tmp" on,
    // and the plain one falls back to ".".
    EXPECT_EQ(tool->dirs, (std::vector<std::filesystem::path>{"/tmp", "."}));
}

TEST_F(ReviewCommandTest, AToolFailureIsTheCommandsError) {
    // With the flag set, the tool's content becomes the message of the command's error, word for
    // word, and not a successful reply.
    tool->answer = kernel::ToolResult{"", "not a git repository", {}, true};
    auto r = run(make("a"), "staged");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "not a git repository");
}

TEST_F(ReviewCommandTest, RegisteredWithItsSpec) {
    auto store = std::make_shared<CommandRegistry>();
    // The seam is filled before registering, because `register_review` is given just the realm and
    // has to find the command registry through it.
    ASSERT_TRUE(plexus::service::fill<plexus::seams::Commands>(root, store));
    ASSERT_TRUE(review_command::register_review(root, tool));
    ASSERT_TRUE(commands::contains(*store, "review"));
    // The registry was created in this test and holds one command, so the front entry is the one
    // just registered.
    const HarnessCommandSpec spec = store->commands.read()->front()->spec();
    EXPECT_EQ(spec.usage, "[staged | <base>]");
    EXPECT_EQ(spec.description, "Have the reviewer look over the current changes; read-only, changes nothing");
    EXPECT_FALSE(review_command::register_review(root, tool));  // a second `review` clashes
}

}  // namespace review_command_test
}  // namespace quorvel::harness
