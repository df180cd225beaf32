// The skill commands in whole turns: /skills lists and expands, each skill's own command checks
// its input, and what reaches the agent is the skill text with the person's command line.
#include <gtest/gtest.h>

#include "harness/plugins/skill_auto_load.hpp"
#include "harness/skills/register_skill_commands.hpp"
#include "harness/skills/skill_command.hpp"
#include "harness/skills/skills_command.hpp"
#include "../scripted.hpp"
#include "support/captured_log.hpp"
#include "skill_specs.hpp"
#include "support/fake_skills.hpp"
#include "../wire_turn.hpp"

namespace quorvel::harness::skills {

namespace skill_commands_test {

using quorvel::testing::SkillSpec;
using kernel::session::InjectionOrigin;

class SkillCommandTurns : public ::testing::Test {
protected:
    // There is a single scripted reply, which covers the one queued turn a test runs. Refused
    // commands deliver nothing and so do not use it up.
    std::shared_ptr<testing::ScriptedProvider> model =
        std::make_shared<testing::ScriptedProvider>(std::vector<testing::Script>{testing::text_reply("ok")});
    std::unique_ptr<testing::WireTurn> harness;
    std::shared_ptr<CommandRegistry> commands = std::make_shared<CommandRegistry>();
    std::shared_ptr<capabilities::skills::MemorySkillRegistry> registry;

    // Installed skills and command files come as separate lists because their commands are named
    // and expanded differently. The command registry has to be filled in before the skill commands
    // are registered, or registration fails. A failed ASSERT here leaves only this function, not
    // the test that called it.
    void start(std::vector<SkillSpec> skills, std::vector<SkillSpec> files = {}) {
        model->window = 200000;
        harness = std::make_unique<testing::WireTurn>(model, std::vector<std::shared_ptr<kernel::AgentTool>>{},
                                                      LoopRow{}, "commands");
        ASSERT_TRUE(plexus::service::fill<plexus::seams::Commands>(harness->root(), commands));
        registry = quorvel::testing::fake_skills(std::move(skills), std::move(files));
        auto registered = register_skill_commands(harness->root(), registry);
        ASSERT_TRUE(registered) << registered.error().to_string();
    }
    // Looks the name up through the harness as seen by its agent, not in the registry directly. An
    // unknown name fails the test and gives null, which run would then dereference, so run needs a
    // registered name.
    CommandHandle command(std::string_view name) {
        auto resolved = commands::resolve(harness->root().core(), harness->root().realm(), harness->agent()->name(), name);
        EXPECT_TRUE(resolved) << name;
        return resolved ? resolved->command : nullptr;
    }
    // Waits for the command itself only. What it delivers sits in the agent's inbox until the test
    // calls run_queued, so logged events are read after that.
    CommandResult run(std::string_view name, std::string input, std::vector<kernel::ImageContent> images = {}) {
        return harness->block_on(command(name)->run_with_images(harness->agent(), std::move(input), std::move(images)));
    }
    // The names come in registry order, which the clash test compares exactly.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& c : *commands->commands.read()) out.push_back(c->spec().name);
        return out;
    }
};

kernel::ImageContent one_image() { return kernel::ImageContent{"image/png", "iVBORw0KGgo="}; }

}  // namespace skill_commands_test

using skill_commands_test::SkillCommandTurns;
using kernel::session::InjectionOrigin;

TEST_F(SkillCommandTurns, SkillsListsWhatIsInstalledWithDirectoriesAndDiagnostics) {
    start({});
    // Blank input asks for the list, just as no input would.
    EXPECT_EQ(*run("skills", "  "), "No skills installed");

    auto listed = std::make_shared<capabilities::skills::MemorySkillRegistry>(
        std::vector<std::filesystem::path>{"/home/me/.quorvel/skills", "/repo/.claude/skills"});
    listed->add_skill(quorvel::testing::make_skill(specs::skill("alpha", "first one")));
    listed->add_skill(quorvel::testing::make_skill(specs::skill("beta", "second one")));
    listed->push_diagnostic("/repo/.claude/skills/bad/SKILL.md", "missing front matter");
    // Each skill takes two lines, its description and its file. The directories and the
    // diagnostics follow as separate sections, each after a blank line.
    EXPECT_EQ(skills_command::listing(*listed),
              "alpha · first one\n  /skills/alpha/SKILL.md\nbeta · second one\n  /skills/beta/SKILL.md\n\n"
              "Skill scan directories\n  /home/me/.quorvel/skills\n  /repo/.claude/skills\n\n"
              "Skill loading diagnostics\n  /repo/.claude/skills/bad/SKILL.md\n    missing front matter");

    auto empty = std::make_shared<capabilities::skills::MemorySkillRegistry>(std::vector<std::filesystem::path>{"/d"});
    // Directories are listed even when no skill was found in them, while the diagnostics section
    // is dropped when there are none.
    EXPECT_EQ(skills_command::listing(*empty), "No skills installed\n\nSkill scan directories\n  /d");
}

TEST_F(SkillCommandTurns, SkillsNamesReachTheAgentAsOneExplicitInput) {
    quorvel::testing::CapturedLog log{"quorvel_skills", "skills-commands-"};
    // The skill has opted in to automatic loading, so the selection could pick it too. The test
    // shows that naming it by hand makes the selection step aside.
    start({specs::with_auto_load(specs::skill("alpha", "debug things", "Alpha for: $ARGUMENTS"), SkillAutoLoad::Debugging)});
    skill_auto_load::install(harness->root(), registry, /*auto_load=*/true);

    // Leading words that name skills are taken as names, and a repeated one counts once. The rest,
    // "fix it", becomes the arguments.
    EXPECT_EQ(*run("skills", "alpha alpha fix it"), "按 `/alpha` 开始");
    harness->run_queued();

    const auto injected = harness->logged<kernel::session::ev::Injected>();
    // A second injection would mean that the repeated name or the automatic selection had
    // delivered alpha again.
    ASSERT_EQ(injected.size(), 1u);
    EXPECT_EQ(injected[0].text, "Alpha for: fix it");
    EXPECT_EQ(injected[0].origin, InjectionOrigin::skill("alpha"));
    const auto messages = harness->logged<kernel::session::ev::UserMessage>();
    ASSERT_EQ(messages.size(), 1u);
    // The person's line is rebuilt from what was understood, so the repeated alpha is gone from it
    // as well.
    EXPECT_EQ(messages[0].text, "/skills alpha fix it");
    const auto lines = log.lines_with("automatic skill selection");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("outcome=\"skipped\" reason=\"explicit_skill\""), std::string::npos) << lines[0];
}

TEST_F(SkillCommandTurns, SkillsRefusesUnknownNamesAndImagesWithoutNames) {
    start({specs::skill("alpha", "a", "Alpha")});
    // The first word has to be a known skill. The known name after it does not rescue the input,
    // and nothing is delivered.
    auto unknown = run("skills", "nosuch alpha");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().to_string(), "没有叫 `nosuch` 的 skill");
    // Without a name the command would only print the list, which has no use for an image, so it
    // refuses. With a name, as further down, the image travels with the message.
    auto imaged = run("skills", " ", {skill_commands_test::one_image()});
    ASSERT_FALSE(imaged);
    EXPECT_EQ(imaged.error().to_string(), "This command does not accept images");
    EXPECT_FALSE(agent::inbox_has_pending(*harness->agent()));

    EXPECT_EQ(*run("skills", "alpha look at this", {skill_commands_test::one_image()}), "按 `/alpha` 开始");
    harness->run_queued();
    const auto messages = harness->logged<kernel::session::ev::UserMessage>();
    // One message in all: the two refused runs above left nothing behind in the queue.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].images.size(), 1u);
}

TEST_F(SkillCommandTurns, ASkillCommandChecksItsInputBeforeDelivering) {
    // The two skills fail at different points. The first declares that it needs an argument, while
    // the second declares nothing but its body is only the placeholder, so blank input expands to
    // empty text.
    start({specs::with_args(specs::skill("needy", "n", "Fix $ARGUMENTS"), SkillArgs::Required),
           specs::skill("hollow", "h", "$ARGUMENTS")});
    struct Case {
        std::string_view command;
        std::string input;
        bool image;
        std::string_view error;
    };
    const Case cases[] = {
        {"needy", "   ", false, "/needy requires an argument. Usage: /needy <your-input>"},
        {"needy", "   ", true, "This command does not accept images"},  // refused before any other check
        {"hollow", "  ", false, "`hollow` 展开之后是空的"},
    };
    for (const Case& c : cases) {
        std::vector<kernel::ImageContent> images;
        if (c.image) images.push_back(skill_commands_test::one_image());
        auto got = run(c.command, c.input, std::move(images));
        ASSERT_FALSE(got) << c.command;
        EXPECT_EQ(got.error().to_string(), c.error);
    }
    EXPECT_FALSE(agent::inbox_has_pending(*harness->agent())) << "nothing was delivered";

    // The input is trimmed before use, so the spaces around it reach neither the skill text nor
    // the command line in the message.
    EXPECT_EQ(*run("needy", "  the login  "), "按 `needy` 开始");
    harness->run_queued();
    const auto injected = harness->logged<kernel::session::ev::Injected>();
    ASSERT_EQ(injected.size(), 1u);
    EXPECT_EQ(injected[0].text, "Fix the login");
    EXPECT_EQ(harness->logged<kernel::session::ev::UserMessage>().at(0).text, "/needy the login");
}

TEST_F(SkillCommandTurns, CommandNamesAvoidClashesBetweenSkillsAndCommandFiles) {
    start({specs::skill("deploy", "skill"), specs::skill("tools:review", "r"),
           specs::skill("plugin:lint", "l"), specs::not_invocable(specs::skill("secret"))},
          {specs::skill("deploy", "file", "Ship $ARGUMENTS"),
           specs::skill("lint", "file lint")});
    // The command files keep their plain names. The deploy skill clashes with one and becomes
    // skills:deploy, and plugin:lint keeps its prefix because lint is taken. The name review is
    // free, so tools:review loses its prefix. The skill marked as not invocable gets no command.
    EXPECT_EQ(names(), (std::vector<std::string>{"skills", "skills:deploy", "plugin:lint", "review", "deploy", "lint"}));

    // The plain name leads to the command file, as the description shows, and not to the skill of
    // the same name.
    const HarnessCommandSpec file = command("deploy")->spec();
    EXPECT_EQ(file.description, "file");
    EXPECT_EQ(file.usage, "[command arguments]");
    EXPECT_TRUE(file.skill_flag);
    EXPECT_EQ(file.argument_mode, 1);
    EXPECT_EQ(command("review")->spec().usage, "[what to tell it]");

    // A command file's text opens with the command line it was run with.
    EXPECT_EQ(*run("deploy", "prod"), "按 `deploy` 开始");
    harness->run_queued();
    EXPECT_EQ(harness->logged<kernel::session::ev::Injected>().at(0).text, "[command] /deploy prod\nShip prod");

    // Mounting again for the same registry replaces its commands instead of failing.
    ASSERT_TRUE(register_skill_commands(harness->root(), registry));
    // Still six: /skills, three skill commands and two command files.
    EXPECT_EQ(names().size(), 6u);
}

TEST_F(SkillCommandTurns, SkillCommandsGiveWayToOtherCommandsOfTheirName) {
    start({specs::skill("review", "skill review", "Review")});
    // Stands for a command that has nothing to do with skills but wants the same name.
    class Plain final : public Command {
    public:
        HarnessCommandSpec spec() const override {
            HarnessCommandSpec spec;
            spec.name = "review";
            spec.description = "own";
            return spec;
        }
        async::Task<CommandResult> run(AgentRef, std::string) override { co_return std::string("own"); }
    };
    // The skill command already holds the name at this point. Registration succeeds all the same,
    // and the new command takes its place.
    ASSERT_TRUE(commands::register_command(harness->root(), std::make_shared<Plain>()));
    EXPECT_EQ(command("review")->spec().description, "own");

    // The same holds when the other command was there first.
    auto again = std::make_shared<CommandRegistry>();
    ASSERT_TRUE(commands::insert(*again, std::make_shared<Plain>()));
    // Inserting the skill command second also reports success, but the registry keeps the command
    // it had, so success does not prove that the skill command was added.
    ASSERT_TRUE(commands::insert(*again, skill_command(registry, registry->find_skill("review"), "review",
                                                       SkillCommandKind::Skill)));
    ASSERT_EQ(again->commands.read()->size(), 1u);
    EXPECT_EQ(again->commands.read()->front()->spec().description, "own");
}

TEST_F(SkillCommandTurns, WithoutACommandsSeamRegistrationFails) {
    // Built by hand instead of through start, which would provide the command registry whose
    // absence is tested here.
    auto bare = std::make_unique<testing::WireTurn>(model, std::vector<std::shared_ptr<kernel::AgentTool>>{}, LoopRow{},
                                                    "bare");
    auto failed = register_skill_commands(bare->root(), quorvel::testing::fake_skills({}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "service `commands` is not provided");
}

}  // namespace quorvel::harness::skills
