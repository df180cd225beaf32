// The permission-rules guard over a stub rule set: what each decision becomes, and which working
// directory the rules see.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "capabilities/shell/permission_guard.hpp"
#include "capabilities/shell/permission_rules.hpp"
#include "capabilities/shell/sensitive_paths.hpp"
#include "config/product_dirs.hpp"
#include "kernel/message.hpp"
#include "kernel/tool.hpp"
#include "support/run_awaitable.hpp"

namespace quorvel::capabilities::shell::permission_rules {
namespace {

namespace fs = std::filesystem;

// Returns whatever decision the test set and records what the guard passed in, so the guard's own
// mapping can be checked without real rule matching.
class StubRules final : public RuleSet {
public:
    PermissionDecision decision = PermissionDecision::Undecided;
    // Mutable because evaluate is const in the interface but has to record its arguments.
    mutable fs::path seen_cwd;
    mutable std::string seen_tool;

    PermissionDecision evaluate(const sensitive_path::SensitivePaths&, std::string_view tool, std::string_view,
                                const fs::path& cwd) const override {
        // Copied, since the view may point at text that is gone by the time the test looks.
        seen_tool = std::string(tool);
        seen_cwd = cwd;
        return decision;
    }
    std::string explain(const sensitive_path::SensitivePaths&, std::string_view, std::string_view arguments,
                        const fs::path&) const override {
        // The text begins with "deny:" whatever the decision is, and it repeats the arguments. An
        // allowed check carrying this same text therefore shows that the guard passes the
        // explanation on rather than composing its own.
        return "deny: Bash(rm *) [startup configuration / injected rules] for " + std::string(arguments);
    }
};

// The checks only need a tool called "bash"; the other overrides are there to satisfy the
// interface.
class NamedTool final : public kernel::AgentTool {
public:
    std::string name() const override { return "bash"; }
    std::string description() const override { return ""; }
    nlohmann::ordered_json input_schema() const override { return {}; }
    std::string permission_key(std::string_view) const override { return ""; }
    boost::asio::awaitable<kernel::ToolResult> execute(std::string, const kernel::ToolContext&) override {
        co_return kernel::ToolResult{};
    }
};

// Members are initialised in the order they are declared, and the guard is built from the rules
// and the directory, so it has to stay below both.
struct GuardFixture {
    std::shared_ptr<StubRules> rules = std::make_shared<StubRules>();
    // Starts without a session directory. The guard shares this pointer, so a path written here
    // later is seen by its next check.
    SharedWorkingDir cwd = std::make_shared<Guarded<std::optional<fs::path>>>("working directory poisoned");
    PermissionGuard guard{std::make_shared<sensitive_path::SensitivePaths>(config::ProductDirs{}), rules, cwd,
                          "/start/dir"};
    NamedTool tool;

    // Runs the coroutine to its end, so the recorded values are ready when this returns.
    PermissionCheck check(const std::string& arguments) {
        return quorvel::testing::run_awaitable(deny_rule_check(guard, tool, kernel::ToolCall{"id", "bash", arguments}));
    }
};

TEST(PermissionGuard, DecisionsBecomeChecks) {
    GuardFixture f;
    EXPECT_EQ(f.check("{}").kind, PermissionCheck::Kind::Continue);
    EXPECT_EQ(f.rules->seen_tool, "bash");

    f.rules->decision = PermissionDecision::Allow;
    const PermissionCheck allowed = f.check("{}");
    EXPECT_EQ(allowed.kind, PermissionCheck::Kind::Allow);
    // An allowed call carries the bare explanation, while a blocked one gets a prefix naming the
    // deny rule.
    EXPECT_EQ(allowed.text, "deny: Bash(rm *) [startup configuration / injected rules] for {}");

    f.rules->decision = PermissionDecision::Deny;
    const PermissionCheck blocked = f.check(R"({"command":"rm -rf x"})");
    EXPECT_EQ(blocked.kind, PermissionCheck::Kind::Block);
    EXPECT_EQ(blocked.text,
              "blocked by a [permissions] deny rule: deny: Bash(rm *) [startup configuration / injected rules] "
              "for {\"command\":\"rm -rf x\"}");
}

TEST(PermissionGuard, WorkingDirectoryFallsBackToTheStartDirectory) {
    GuardFixture f;
    // With no session directory the rules see the absolute start directory, never ".".
    (void)f.check("{}");
    EXPECT_EQ(f.rules->seen_cwd, "/start/dir");

    *f.cwd->lock() = fs::path("/session/dir");
    (void)f.check("{}");
    EXPECT_EQ(f.rules->seen_cwd, "/session/dir");

    // The lock is a local of the try block, so it is released while the exception unwinds, and
    // that poisons the guarded value. The stored path is still "/session/dir", but the check below
    // must fall back to the start directory instead of using it.
    try {
        auto lock = f.cwd->lock();
        throw std::runtime_error("holder fails");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(f.cwd->poisoned());
    (void)f.check("{}");
    EXPECT_EQ(f.rules->seen_cwd, "/start/dir");

    // A null directory holder is allowed, and a relative start directory is made absolute.
    PermissionGuard relative(std::make_shared<sensitive_path::SensitivePaths>(config::ProductDirs{}), f.rules, nullptr,
                             "rel");
    EXPECT_TRUE(relative.working_dir().is_absolute());
}

// The same guard with real rules instead of the stub: the first list allows, the second denies.
TEST(PermissionGuard, ConfiguredRulesDecideCalls) {
    GuardFixture f;
    auto rules = std::make_shared<PermissionRules>(std::vector<std::string>{"Bash(git status)"},
                                                   std::vector<std::string>{"Bash(rm *)"});
    PermissionGuard guard(std::make_shared<sensitive_path::SensitivePaths>(config::ProductDirs{}), rules, f.cwd,
                          "/start/dir");
    // Uses the local guard, as the fixture's own check method would ask the stub.
    auto check = [&](const std::string& arguments) {
        return quorvel::testing::run_awaitable(
            deny_rule_check(guard, f.tool, kernel::ToolCall{"id", "bash", arguments}));
    };
    // The denied rm is the second command of the line, so the rules must look past the first one.
    EXPECT_EQ(check(R"({"command":"ls; rm -rf x"})"),
              (PermissionCheck{PermissionCheck::Kind::Block,
                               "blocked by a [permissions] deny rule: deny: Bash(rm *) [startup configuration / "
                               "injected rules]"}));
    EXPECT_EQ(check(R"({"command":"git status"})"),
              (PermissionCheck{PermissionCheck::Kind::Allow,
                               "allow: Bash(git status) [startup configuration / injected rules]"}));
    EXPECT_EQ(check(R"({"command":"make"})").kind, PermissionCheck::Kind::Continue);
}

}  // namespace
}  // namespace quorvel::capabilities::shell::permission_rules
