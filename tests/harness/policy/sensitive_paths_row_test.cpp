// The `sensitive-paths` row over a temporary tree: reading credentials, keys or `.env` files is
// put to the approver as a "(sensitive path)" call; a change naming one is asked once, with no
// standing grant that could cover it; calls another gate already asked about pass unchecked.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/async/runtime.hpp"
#include "config/product_dirs.hpp"
#include "harness/plugins/approval_interactive.hpp"
#include "harness/plugins/approval_policy.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/plugins/sensitive_paths_row.hpp"
#include "harness/seams.hpp"
#include "harness/tool_exec.hpp"
#include "harness/toolbox.hpp"
#include "plexus/core.hpp"
#include "support/scratch_tree.hpp"
#include "../fixture.hpp"
#include "scripted_questions.hpp"

namespace quorvel::harness::sensitive_paths_test {
namespace {

namespace fs = std::filesystem;

// A tool with a settable name and a fixed answer on whether it changes anything. It touches no
// files, so its output shows just that the call got through the gates.
class PathTool final : public kernel::AgentTool {
public:
    PathTool(std::string name, bool mutating) : name_(std::move(name)), mutating_(mutating) {}
    std::string name() const override { return name_; }
    std::string description() const override { return "paths"; }
    nlohmann::ordered_json input_schema() const override { return {{"type", "object"}}; }
    // The answer ignores the arguments, so the "bash" made from this class counts as read-only for
    // every command. Any question about it comes from the paths in the command.
    bool is_mutating(std::string_view) const override { return mutating_; }
    std::string permission_key(std::string_view) const override { return ""; }
    std::optional<std::string> grant_scope(std::string_view) const override {
        // The changing tool shares one grant scope for all its calls, which lets a single answer
        // cover later writes to other files. Reading tools offer no such scope.
        return mutating_ ? std::optional<std::string>("files") : std::nullopt;
    }
    boost::asio::awaitable<kernel::ToolResult> execute(std::string, const kernel::ToolContext&) override {
        // Tests compare with this text to tell a call that ran from a refused one.
        co_return kernel::ToolResult{"", name_ + " ran", {}, false};
    }

private:
    std::string name_;
    bool mutating_;
};

// Like the shell tool: one family for every command, changing something only when it removes.
class FamilyTool final : public kernel::AgentTool {
public:
    std::string name() const override { return "shell"; }
    std::string description() const override { return "shell"; }
    nlohmann::ordered_json input_schema() const override { return {{"type", "object"}}; }
    bool is_mutating(std::string_view arguments) const override {
        // The trailing space belongs to the match. "rm build.log" counts as a change and is asked
        // about by the ordinary gate, while a cat command is not.
        return arguments.find("rm ") != std::string_view::npos;
    }
    std::string permission_key(std::string_view) const override { return ""; }
    // The scope is the same for reading and removing commands. This is what could let a grant
    // given for an rm reach a cat of a private key, which the tests below rule out.
    std::optional<std::string> grant_scope(std::string_view) const override { return "shell"; }
    boost::asio::awaitable<kernel::ToolResult> execute(std::string, const kernel::ToolContext&) override {
        co_return kernel::ToolResult{"", "shell ran", {}, false};
    }
};

// Stands in for the coding write gate: asks first, at high priority, and marks the call.
class AskedFirst final : public plexus::ChainHandler<ToolCallChain> {
public:
    // Marks the call as asked without putting any question, then hands it on. Whatever the later
    // handlers do differently is due to the mark.
    plexus::Async<kernel::ToolResult> call(ToolCallChain payload, plexus::Next<ToolCallChain> next) override {
        payload.approved = static_cast<std::uint8_t>(Approval::Asked);
        co_return co_await plexus::event::run_next(std::move(next), std::move(payload));
    }
};

std::string args_of(std::initializer_list<std::pair<const char*, nlohmann::json>> members) {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [key, value] : members) object[key] = value;
    return object.dump();
}

// Fixture with a temporary home and project, a toolbox and a scripted user. SetUp fills the
// services; each test then mounts the rows it needs, because they differ between interactive
// approval and a fixed policy.
class SensitiveTree : public ::testing::Test {
protected:
    quorvel::testing::ScratchTree s;
    // Initialised from the tree, so it has to be declared after it.
    fs::path project = s.dir("project");
    async::Runtime rt{async::RuntimeOptions{2}};
    plexus::App app = plexus::context::new_root_context({}, {});
    plexus::Context root = app.root_context();
    std::shared_ptr<Toolbox> toolbox =
        std::make_shared<Toolbox>(std::vector<std::string>{}, std::vector<std::string>{}, nullptr, nullptr);
    std::shared_ptr<testing::ScriptedQuestions> questions = std::make_shared<testing::ScriptedQuestions>();

    void SetUp() override {
        s.file("home/.aws/credentials", "[default]");
        s.file("project/.env", "A=1");
        s.file("project/src/main.rs", "fn main() {}");
        // The link gives the credentials a harmless name inside the project. Only resolving the
        // path shows that cloud/credentials lies in .aws.
        s.link("project/cloud", s / "home/.aws");
        for (auto tool : {std::make_shared<PathTool>("read_file", false), std::make_shared<PathTool>("bash", false),
                          std::make_shared<PathTool>("write_file", true)})
            ASSERT_TRUE(seams::toolbox_insert(*toolbox, "test", tool));
        for (auto tool : {std::make_shared<FamilyTool>()})
            ASSERT_TRUE(seams::toolbox_insert(*toolbox, "test", tool));
        // The tools are registered as a service so that the gates can look up by name whether a
        // call changes something and which grant scope it has.
        ASSERT_TRUE(plexus::service::fill<plexus::seams::Tools>(root, toolbox));
        auto dirs = std::make_shared<config::ProductDirs>(config::ProductDirs{s / "home/.quorvel", ".quorvel", ".quorvel"});
        ASSERT_TRUE(plexus::service::fill<seams::ProductDirsSeam>(root, dirs));
    }
    // Mounts the rows for a user who can be asked. An optional handler is subscribed first and at
    // high priority, so that it sees a call before the sensitive-paths row does.
    void mount_interactive(std::shared_ptr<plexus::ChainHandler<ToolCallChain>> first = nullptr) {
        if (first) event::subscribe_tool_call(root, std::move(first), plexus::Priority::high);
        ASSERT_TRUE(plexus::service::fill<plexus::seams::UserQuestionsSeam>(root, questions));
        ASSERT_TRUE(rt.block_on(policy::sensitive_paths_row()->mount(root, {})));
        ASSERT_TRUE(rt.block_on(policy::approval_interactive_row()->mount(root, {})));
    }
    // Sends one call through the whole tool chain, with the project as working directory. The mark
    // is the approval state the call arrives with; 0 means that no gate has dealt with it yet.
    kernel::ToolResult call(std::string tool, std::string arguments, std::uint8_t mark = 0) {
        ToolCallChain payload;
        payload.call = kernel::ToolCall{"c1", std::move(tool), std::move(arguments)};
        payload.working_dir = project;
        payload.approved = mark;
        return rt.block_on(exec::run_tool_call(project, std::move(payload), root, {}));
    }
};

TEST_F(SensitiveTree, ReadingSensitivePathsIsAskedAboutAsASensitiveCall) {
    mount_interactive();
    struct Case {
        std::string tool;
        std::string arguments;
        bool asked;
    };
    // The templates .env.example and .env.template are exempt, but .env.local is not. For bash,
    // the paths are followed through cd: .ssh/config is sensitive after `cd ~`. A cd to a computed
    // directory is asked about as well, since its target cannot be known.
    const std::vector<Case> cases = {
        {"read_file", args_of({{"file_path", "~/.ssh/id_ed25519"}}), true},
        {"read_file", args_of({{"file_path", ".env"}}), true},
        {"read_file", args_of({{"file_path", ".env.local"}}), true},
        {"read_file", args_of({{"file_path", ".env.example"}}), false},
        {"read_file", args_of({{"file_path", ".env.template"}}), false},
        {"read_file", args_of({{"file_path", "cloud/credentials"}}), true},  // a link into .aws
        {"read_file", args_of({{"file_path", "src/main.rs"}}), false},
        {"bash", args_of({{"command", "cd ~ && cat .ssh/config"}}), true},
        {"bash", args_of({{"command", "cd $(x) && cat notes"}}), true},
        {"bash", args_of({{"command", "cat src/main.rs"}}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        // The questions add up over the cases, so each case compares with the count before its own
        // call.
        const std::size_t before = questions->asked().size();
        // An answer is queued just for the cases that should ask. Queued for the others, it would
        // stay behind and be given to a later question.
        if (c.asked) questions->will_answer("deny");
        const kernel::ToolResult result = call(c.tool, c.arguments);
        if (!c.asked) {
            EXPECT_EQ(result.output, c.tool + " ran");
            // The output alone is not enough here, as a call that was asked about and allowed
            // would run too.
            EXPECT_EQ(questions->asked().size(), before);
            continue;
        }
        EXPECT_EQ(result.output, sensitive_paths::refused_text("the user declined"));
        EXPECT_TRUE(result.is_error);
        ASSERT_EQ(questions->asked().size(), before + 1);
        EXPECT_EQ(questions->asked().back().question, "Allow `" + c.tool + " (sensitive path)` to run?");
    }
}

// A standing grant for reads is tied to the exact list of files. The second call has no scripted
// answer, so a second question would be dismissed; that the call runs and the count stays at 1
// shows that the grant was used.
TEST_F(SensitiveTree, TheSameFilesInTheSameOrderShareOneStandingGrant) {
    mount_interactive();
    const std::string both = args_of({{"file_paths", {".env", "cloud/credentials"}}});
    questions->will_answer("allow_always");
    EXPECT_EQ(call("read_file", both).output, "read_file ran");
    EXPECT_EQ(call("read_file", both).output, "read_file ran");
    ASSERT_EQ(questions->asked().size(), 1u);
    // The key holds the resolved paths in the order given, joined by the unit separator character.
    // The link cloud/credentials appears as its target under home/.aws.
    const std::string key = (project / ".env").string() + '\x1f' + (s / "home/.aws/credentials").string();
    EXPECT_EQ(questions->asked()[0].about->grant, "read_file (sensitive path)::" + key);
    // The other order is another key.
    questions->will_answer("deny");
    // Were the grant found despite the changed order, the queued refusal would go unused and the
    // tool would run.
    EXPECT_NE(call("read_file", args_of({{"file_paths", {"cloud/credentials", ".env"}}})).output, "read_file ran");
}

TEST_F(SensitiveTree, AChangeNamingASensitivePathIsAskedOnceAndNeverGrantedForGood) {
    mount_interactive();
    // A standing grant for ordinary writes of the whole scope...
    questions->will_answer("allow_always_all");
    EXPECT_EQ(call("write_file", args_of({{"file_path", "notes.txt"}})).output, "write_file ran");
    // This is a different file, and no answer is queued for it. It runs because the first answer
    // covered the whole scope of the tool.
    EXPECT_EQ(call("write_file", args_of({{"file_path", "todo.txt"}})).output, "write_file ran");
    ASSERT_EQ(questions->asked().size(), 1u);
    // ...does not reach authorized_keys: asked, offered only once or never, and asked once.
    const std::string keys = args_of({{"file_path", "~/.ssh/authorized_keys"}});
    questions->will_answer("allow");
    EXPECT_EQ(call("write_file", keys).output, "write_file ran");
    ASSERT_EQ(questions->asked().size(), 2u);
    EXPECT_EQ(questions->asked()[1].question, "Allow `write_file (sensitive path)` to run?");
    // No standing choice is offered for such a change, so the user cannot grant it for good by
    // picking from the list.
    EXPECT_EQ(testing::ScriptedQuestions::labels(questions->asked()[1]),
              (std::vector<std::string>{"allow once", "deny"}));
    questions->will_answer("allow_always");
    // The answer "allow_always" was not among the options. It lets this call run but leaves no
    // grant behind, as the next call is asked about again and denied.
    EXPECT_EQ(call("write_file", keys).output, "write_file ran");
    questions->will_answer("deny");
    EXPECT_EQ(call("write_file", keys).output, sensitive_paths::refused_text("the user declined"));
    // One question came from the ordinary write and three from the calls naming authorized_keys,
    // one for each call.
    EXPECT_EQ(questions->asked().size(), 4u);
}

TEST_F(SensitiveTree, ASessionWideGrantOfTheToolDoesNotCoverReadingSensitivePaths) {
    mount_interactive();
    questions->will_answer("allow_always_all");
    // This rm is a change, so the ordinary gate asks, and the answer grants every command of the
    // shell scope. The next rm shows the grant at work.
    EXPECT_EQ(call("shell", args_of({{"command", "rm build.log"}})).output, "shell ran");
    EXPECT_EQ(call("shell", args_of({{"command", "rm out.log"}})).output, "shell ran");
    ASSERT_EQ(questions->asked().size(), 1u);
    // Neither the plain wording nor one only a `cd` or a link leads to is covered by the family.
    for (const char* command : {"cat ~/.ssh/id_ed25519", "cd ~ && cat .ssh/config", "cat cloud/credentials"}) {
        SCOPED_TRACE(command);
        const std::size_t before = questions->asked().size();
        questions->will_answer("deny");
        EXPECT_EQ(call("shell", args_of({{"command", command}})).output,
                  sensitive_paths::refused_text("the user declined"));
        ASSERT_EQ(questions->asked().size(), before + 1);
        // Reading may be granted for good, unlike a change, but the option for the whole tool is
        // missing.
        EXPECT_EQ(testing::ScriptedQuestions::labels(questions->asked().back()),
                  (std::vector<std::string>{"allow once", "always allow", "deny"}));
    }
}

// Once an earlier gate has asked about a call, the row lets it pass, whether it writes or reads.
// Otherwise the user would be asked twice about one call. The empty list also shows that the
// interactive gate respects the mark.
TEST_F(SensitiveTree, CallsAnotherGateAskedAboutPassUncheckedMarkedOnesAreChecked) {
    mount_interactive(std::make_shared<AskedFirst>());
    EXPECT_EQ(call("write_file", args_of({{"file_path", "~/.ssh/authorized_keys"}})).output, "write_file ran");
    EXPECT_EQ(call("read_file", args_of({{"file_path", ".env"}})).output, "read_file ran");
    EXPECT_TRUE(questions->asked().empty());
}

// The two marks differ: Allowed means that a rule let the call through without the user seeing it,
// so a sensitive path is still asked about. Asked means that the question has been put already.
TEST_F(SensitiveTree, MarksOneIsStillCheckedMarkTwoIsNot) {
    mount_interactive();
    const std::string env = args_of({{"file_path", ".env"}});
    questions->will_answer("deny");
    EXPECT_EQ(call("read_file", env, static_cast<std::uint8_t>(Approval::Allowed)).output,
              sensitive_paths::refused_text("the user declined"));
    EXPECT_EQ(call("read_file", env, static_cast<std::uint8_t>(Approval::Asked)).output, "read_file ran");
    // The single question belongs to the call marked Allowed. The second call had no scripted
    // answer and would have been refused if asked about.
    EXPECT_EQ(questions->asked().size(), 1u);
}

// Here a policy decides and no user-questions service is filled. The row keeps its own refusal
// text and puts the policy's reason into it, where the other tests have "the user declined". An
// ordinary read still runs.
TEST_F(SensitiveTree, UnderDenyRiskyTheRefusalCarriesThePolicysReason) {
    ASSERT_TRUE(rt.block_on(policy::sensitive_paths_row()->mount(root, {})));
    ASSERT_TRUE(rt.block_on(policy::approval_row()->mount(root, testing::config_of("mode = \"deny-risky\""))));
    EXPECT_EQ(call("read_file", args_of({{"file_path", "~/.ssh/id_ed25519"}})).output,
              sensitive_paths::refused_text(approval::deny_risky_text("read_file")));
    EXPECT_EQ(call("read_file", args_of({{"file_path", "src/main.rs"}})).output, "read_file ran");
}

TEST_F(SensitiveTree, WithoutProductDirectoriesTheMountFails) {
    // A fresh root context is needed because SetUp has already filled the directories on the
    // shared one. The row has to report the lack of them when it is mounted, not at the first
    // call.
    plexus::App bare = plexus::context::new_root_context({}, {});
    EXPECT_FALSE(rt.block_on(policy::sensitive_paths_row()->mount(bare.root_context(), {})));
}

}  // namespace
}  // namespace quorvel::harness::sensitive_paths_test
