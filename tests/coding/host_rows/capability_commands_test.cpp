// The coding commands `/queue` and `/policy` over a fake runtime, the conventions every coding
// command shares (catalogue specs, no images, no delegated member), and the row's mount.
#include "coding/host_rows/capability_commands_row.hpp"

#include <gtest/gtest.h>

#include "coding/host_rows/coding_command.hpp"
#include "coding/host_rows/goal_command.hpp"
#include "coding/host_rows/loop_command.hpp"
#include "coding/host_rows/queue_policy_commands.hpp"
#include "coding/host_rows/worktree_command.hpp"
#include "support/fake_command_host.hpp"
#include "harness/commands.hpp"
#include "harness/fixture.hpp"
#include "harness/operations.hpp"
#include "harness/prompts.hpp"
#include "harness/seams.hpp"
#include "i18n/language.hpp"

namespace quorvel::coding::host_rows::capability_commands_test {
namespace {

using quorvel::harness::testing::run_async;
using quorvel::testing::FakeCommandHost;

// Turns a result into one string so that a single table column can expect either a reply or an
// error. The prefix keeps the two apart even when their texts are equal.
std::string outcome(const harness::CommandResult& result) {
    return result ? "reply: " + *result : "error: " + result.error().to_string();
}

// The actions stay raw bytes, which lets a row offer a value that has no word, such as 9.
runtime::PolicyInterventionRecord intervention(std::uint64_t id, std::vector<std::uint8_t> actions) {
    return runtime::PolicyInterventionRecord{id, std::move(actions)};
}

// The codes as the runtime's record carries them. The expected texts below tie them to the words a
// user types: 0 is `done`, 1 `skip`, 2 `how` and 3 `end`.
constexpr std::uint8_t kDone = 0, kSkip = 1, kHow = 2, kEnd = 3;

TEST(PolicyCommand, AsksListsAndResolvesOnlyTheWaysOnOffered) {
    // `resolved` lists the pairs of intervention id and action that reached the host. It stays
    // empty for each row in which the command answers by itself.
    struct Case {
        const char* name;
        std::optional<runtime::PolicyInterventionRecord> pending;
        const char* argument;
        std::optional<std::string> runtime_error;
        std::string expected;
        std::vector<std::pair<std::uint64_t, std::uint8_t>> resolved;
    };
    // Whether something is pending is looked at before the word is, so a valid `done` and an empty
    // argument give the same error.
    const std::string none = "error: 现在没有卡住的策略边界要你决定。";
    // The argument is trimmed first, so blanks alone count as asking. The ways are listed in the
    // order of the record and not sorted. Code 9 has no word and is left out, so {kDone, 9} lists
    // `done` alone. In the last row the runtime refuses only after it was asked, which is why {3,
    // kEnd} is recorded although the command ends in an error.
    const std::vector<Case> cases{
        {"nothing pending, no argument", std::nullopt, "", std::nullopt, none, {}},
        {"nothing pending, a valid word", std::nullopt, "done", std::nullopt, none, {}},
        {"asking for the ways", intervention(7, {kDone, kEnd}), "  ", std::nullopt, "reply: 可以怎么走:done | end", {}},
        {"the runtime's order is kept", intervention(7, {kEnd, kHow, kSkip, kDone}), "", std::nullopt,
         "reply: 可以怎么走:end | how | skip | done", {}},
        {"a way not offered this time", intervention(7, {kDone, kEnd}), "skip", std::nullopt,
         "error: `skip` 不是这次的走法;可以选:done | end", {}},
        {"words are case-sensitive", intervention(7, {kDone, kEnd}), "Done", std::nullopt,
         "error: `Done` 不是这次的走法;可以选:done | end", {}},
        {"no such way at all", intervention(7, {kDone}), " later ", std::nullopt,
         "error: `later` 不是这次的走法;可以选:done", {}},
        {"blanks around the word", intervention(9, {kDone, kHow}), "  how \t", std::nullopt, "reply: 按 `how` 往下走。",
         {{9, kHow}}},
        {"a way the front end cannot name is not listed", intervention(4, {kDone, 9}), "", std::nullopt,
         "reply: 可以怎么走:done", {}},
        {"the runtime's refusal is the command's error", intervention(3, {kEnd}), "end",
         std::string("no security policy intervention is pending"),
         "error: no security policy intervention is pending", {{3, kEnd}}},
    };
    for (const Case& c : cases) {
        // Each row needs its own host, since `resolved` collects calls and would carry over into
        // the next row.
        auto host = std::make_shared<FakeCommandHost>();
        host->pending = c.pending;
        host->resolve_error = c.runtime_error;
        harness::CommandHandle policy = policy_command(host);
        // The first argument is null, so the command has to answer from its host and the typed
        // text alone.
        EXPECT_EQ(outcome(run_async(policy->run(nullptr, c.argument))), c.expected) << c.name;
        EXPECT_EQ(host->resolved, c.resolved) << c.name;
    }
}

TEST(QueueCommand, QueuesTheTrimmedTextAndPassesTheRuntimesErrorOn) {
    // `queued` holds what was handed to the host, whether or not the host then accepted it.
    struct Case {
        const char* argument;
        std::optional<std::string> runtime_error;
        std::string expected;
        std::vector<std::string> queued;
    };
    // Text that is empty after trimming never reaches the host. Otherwise only the outer blanks
    // go: "  check the migration first \n" is queued as "check the migration first". The last row
    // records "first" even though the host refuses it, since the error comes from that very call.
    const std::vector<Case> cases{
        {"", std::nullopt, "error: 要有话可排。", {}},
        {" \t\n ", std::nullopt, "error: 要有话可排。", {}},
        {"  check the migration first \n", std::nullopt, "reply: 排好了,下一轮先说这个。",
         {"check the migration first"}},
        {"first", std::string("runtime unavailable"), "error: runtime unavailable", {"first"}},
    };
    for (const Case& c : cases) {
        auto host = std::make_shared<FakeCommandHost>();
        host->queue_error = c.runtime_error;
        harness::CommandHandle queue = queue_command(host);
        EXPECT_EQ(outcome(run_async(queue->run(nullptr, c.argument))), c.expected) << c.argument;
        EXPECT_EQ(host->queued, c.queued) << c.argument;
    }
}

TEST(CodingCommands, ImagesAreRefusedBeforeTheRuntimeIsAsked) {
    auto host = std::make_shared<FakeCommandHost>();
    // With `done` on offer, `/policy done` would resolve it if the picture did not stop the
    // command first. Without this the command would fail anyway and the test would show less.
    host->pending = intervention(1, {kDone});
    const std::vector<kernel::ImageContent> picture{{"image/png", "iVBORw0KGgo="}};
    // The braces form an initializer list only if all pairs have the same type. A new entry
    // therefore needs a command handle and a string literal, not a `std::string`.
    for (const auto& [command, argument] : {std::pair{goal_command(host), "tests pass"},
                                            std::pair{loop_command(host), "5m check the build"},
                                            std::pair{queue_command(host), "do this next"},
                                            std::pair{policy_command(host), "done"},
                                            std::pair{worktree_command("/nowhere", host), "done"}}) {
        EXPECT_FALSE(command->accepts_images());
        EXPECT_EQ(outcome(run_async(command->run_with_images(nullptr, argument, picture))),
                  "error: This command does not accept images")
            << command->spec().name;
    }
    // This has to come before the call below, which does reach the same host.
    EXPECT_TRUE(host->untouched());
    // Without pictures the same input goes through.
    EXPECT_EQ(outcome(run_async(queue_command(host)->run_with_images(nullptr, "do this next", {}))),
              "reply: 排好了,下一轮先说这个。");
}

// The interface language is set through a free function and outlives a test. Resetting it in the
// destructor also covers a test that ends early on a failed assertion, so later tests find English
// again.
class LanguageReset : public ::testing::Test {
protected:
    ~LanguageReset() override { i18n::set_ui_language(i18n::UiLanguage::English); }
};

TEST_F(LanguageReset, SpecsFollowTheInterfaceLanguageWhenTheyAreAsked) {
    // The usage is optional because a command without arguments, such as the one from
    // `kInitTexts`, has none in either language.
    struct Case {
        CodingCommandTexts texts;
        std::optional<std::string> usage_en, usage_zh;
        std::string description_en, description_zh;
    };
    // Subcommands such as `stop`, `done` and `cleanup` stay the same in Chinese because they are
    // typed as they stand, while the placeholders in angle brackets are translated. That is why
    // the usage of `kPolicyTexts` is identical in both languages. These are full copies of the
    // catalogue texts, so a change of wording there needs the same change here.
    const std::vector<Case> cases{
        {kGoalTexts, "<condition to meet> | stop | pause | recheck | report | questions | answer <id> <text>",
         "<要达成的条件> | stop | pause | recheck | report | questions | answer <id> <text>",
         "Keep working until the condition holds; `stop` finishes, `pause` sets it aside.",
         "自己干到条件成立为止;`stop` 收工,`pause` 先搁着。"},
        {kLoopTexts, "<what to do each round> | stop", "<每轮要做的事> | stop",
         "Do the same thing over and over, until `stop`.", "一遍遍地做同一件事,直到 `stop`。"},
        {kQueueTexts, "<what to say first>", "<要先说的话>",
         "A word ahead of the next round — it does not interrupt now; the model sees it first next turn.",
         "排在下一轮前面的话 —— 现在不打断,下一轮模型先看到它。"},
        {kPolicyTexts, "done | skip | how | end", "done | skip | how | end",
         "When you are stuck at a policy boundary, say how to go on; with no argument it asks which ways there are.",
         "卡在策略边界上时,说怎么往下走;不带参数就是问有哪些走法。"},
        {kWorktreeTexts, "[create] <name> [base] | list | done | cleanup <name> [--force]",
         "[create] <名字> [基准] | list | done | cleanup <名字> [--force]",
         "Work on a branch and checkout of your own; `list` shows them, `done` only returns to the main checkout (no "
         "commit or merge); confirm work is merged before `cleanup`",
         "开一个自己的分支与 checkout 并进去干活;`list` 看有哪些,`done` 仅回主检出（不提交或合并）,`cleanup` "
         "清理前请确认成果已合并"},
        {kWorklogTexts, "[today|yesterday|M/D]", "[今天|昨天|8/27]",
         "Go through one day's sessions across all projects and turn them into a work report",
         "跨所有项目翻一天的会话记录,做成一份工作日报"},
        {kInitTexts, std::nullopt, std::nullopt, "Have the model read this repository and write or fix AGENTS.md",
         "让模型读一遍这个仓库,把 AGENTS.md 写出来或改好"},
    };
    for (const Case& c : cases) {
        // English has to be set again in each row, because the row before it leaves the language
        // on Chinese.
        i18n::set_ui_language(i18n::UiLanguage::English);
        harness::HarnessCommandSpec english = coding_command_spec(c.texts);
        EXPECT_EQ(english.name, c.texts.name);
        EXPECT_EQ(english.usage, c.usage_en) << c.texts.name;
        EXPECT_EQ(english.description, c.description_en) << c.texts.name;
        i18n::set_ui_language(i18n::UiLanguage::Chinese);
        harness::HarnessCommandSpec chinese = coding_command_spec(c.texts);
        EXPECT_EQ(chinese.usage, c.usage_zh) << c.texts.name;
        EXPECT_EQ(chinese.description, c.description_zh) << c.texts.name;
    }
    // A registered command asks at the moment its spec is wanted, not when it was made.
    auto host = std::make_shared<FakeCommandHost>();
    // The command is made while the language is still Chinese from the loop's last row. Its first
    // spec must nevertheless be English, which a spec stored at creation could not give.
    harness::CommandHandle queue = queue_command(host);
    i18n::set_ui_language(i18n::UiLanguage::English);
    EXPECT_EQ(queue->spec().usage, "<what to say first>");
    i18n::set_ui_language(i18n::UiLanguage::Chinese);
    EXPECT_EQ(queue->spec().usage, "<要先说的话>");
}

// Mounts the row on the harness's root context with three registries that the tests hold
// themselves, so they can read back what the row added.
class CapabilityCommandsMount : public harness::testing::HarnessFixture {
protected:
    // The base class sets up first, then the seams are filled, and only after that does a test
    // mount the row. A failed assertion here keeps the test body from running.
    void SetUp() override {
        HarnessFixture::SetUp();
        ASSERT_TRUE(plexus::service::fill<plexus::seams::Commands>(root, commands));
        ASSERT_TRUE(plexus::service::fill<plexus::seams::SystemPrompt>(root, prompts));
        ASSERT_TRUE(plexus::service::fill<plexus::seams::Operations>(root, operations));
    }
    // Hands back the mount's result instead of asserting on it, because one test expects the mount
    // to fail.
    Result<void> mount(std::shared_ptr<runtime::CodingCommandHost> command_host) {
        return run_async(capability_commands_row({"/work/project", std::move(command_host)})->mount(root, {}));
    }
    // Keeps the registry's own order and does not sort, since the first test checks the order as
    // well as the names.
    std::vector<std::string> command_names() const {
        std::vector<std::string> names;
        for (const auto& command : *commands->commands.read()) names.push_back(command->spec().name);
        return names;
    }

    // Kept as a member so that a test can still ask, after the mount, whether the commands used
    // it.
    std::shared_ptr<FakeCommandHost> host = std::make_shared<FakeCommandHost>();
    std::shared_ptr<harness::CommandRegistry> commands = std::make_shared<harness::CommandRegistry>();
    std::shared_ptr<plexus::PromptRegistry> prompts = harness::seams::new_prompt_registry();
    std::shared_ptr<plexus::OperationsRegistry> operations = std::make_shared<plexus::OperationsRegistry>();
};

TEST_F(CapabilityCommandsMount, AddsTheGuidanceThenTheCommandsInOrder) {
    ASSERT_TRUE(mount(host));
    EXPECT_EQ(command_names(), (std::vector<std::string>{"goal", "loop", "queue", "policy", "worktree"}));
    const auto fragments = *prompts->fragments.read();
    // Five commands share one piece of guidance. The count is asserted before the first element is
    // read, so an empty list ends the test instead of being indexed.
    ASSERT_EQ(fragments.size(), 1u);
    EXPECT_EQ(fragments[0].key, "background-completion-policy");
    EXPECT_EQ(fragments[0].order, 52);
    // Only the beginning and the end of the guidance are compared, so the text between them can
    // change without touching this test.
    EXPECT_TRUE(fragments[0].text.starts_with("This host supports background completion notifications. For bounded "
                                              "work that may take a long time"));
    EXPECT_TRUE(fragments[0].text.ends_with("Do not claim an untracked external process is being observed by the host."));
    const auto described = *operations->descriptions.read();
    ASSERT_EQ(described.size(), 1u);
    EXPECT_EQ(described[0].name, "background-completion");
    EXPECT_EQ(described[0].order, 42);
    // `std::get` throws if the description holds something other than a plain string, so the kind
    // of the text is checked too. Unlike the guidance above, this text is compared in full.
    EXPECT_EQ(std::get<std::string>(described[0].text),
              "The host supports background-job completion notifications by default. Set notify_on_exit=false for "
              "servers/watchers or manual polling. It resumes this session when observed work terminates; "
              "cancellation and runtime replacement retire pending notifications. A /loop keeps its chosen cadence, "
              "and a paused goal is not resumed by a notification.");
}

TEST_F(CapabilityCommandsMount, ARegistrationThatFailsEndsTheMount) {
    // The name `policy` is taken before the row is mounted. It is the fourth command the row adds,
    // so the clash comes in the middle of the mount and must come back as its error rather than be
    // skipped.
    ASSERT_TRUE(harness::commands::insert(*commands, policy_command(std::make_shared<FakeCommandHost>())));
    auto mounted = mount(host);
    ASSERT_FALSE(mounted);
    EXPECT_EQ(mounted.error().to_string(), "two rows register the command `policy`; disable one");
}

// `reviewer` is made as a member under `lead`. For the member each command is simply not found,
// the same kind of error as for a missing name, and not a refusal that would give the command
// away.
TEST_F(CapabilityCommandsMount, OnlyTheSessionsOwnAgentFindsTheCommands) {
    ASSERT_TRUE(mount(host));
    make("lead");
    make("reviewer", "lead");
    for (const char* name : {"goal", "loop", "queue", "policy", "worktree"}) {
        auto own = harness::commands::resolve(core, root.realm(), "lead", name);
        ASSERT_TRUE(own) << name;
        EXPECT_EQ(own->command->spec().name, name);
        auto member = harness::commands::resolve(core, root.realm(), "reviewer", name);
        ASSERT_FALSE(member) << name;
        EXPECT_EQ(member.error().kind(), ErrorKind::not_found) << name;
    }
    // Finding a command and reading its spec must not call the host; only running it may.
    EXPECT_TRUE(host->untouched());
}

TEST(CapabilityCommandsRow, WithoutACommandsSeamTheMountFails) {
    // A bare root context on which no seam has been filled. The mount must report this as an
    // error, because it has no registry to put the commands in.
    plexus::App app = plexus::context::new_root_context({}, {});
    auto mounted =
        run_async(capability_commands_row({"/w", std::make_shared<FakeCommandHost>()})->mount(app.root_context(), {}));
    EXPECT_FALSE(mounted);
}

}  // namespace
}  // namespace quorvel::coding::host_rows::capability_commands_test
