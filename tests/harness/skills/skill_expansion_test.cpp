// Expanding the skills a person names: which words are skills, the record built, and the errors.
#include "harness/skills/skill_expansion.hpp"

#include <gtest/gtest.h>

#include "../fixture.hpp"
#include "harness/skills/skills_command.hpp"
#include "i18n/language.hpp"
#include "skill_specs.hpp"
#include "support/fake_skills.hpp"

namespace quorvel::harness::skills {

namespace expansion_test {

using quorvel::testing::SkillSpec;

// Each skill takes a different path through expansion: alpha has a $ARGUMENTS placeholder, beta
// has none and ends in a newline, hidden cannot be called by the person, needy refuses empty
// arguments, and hollow's body is only whitespace.
std::shared_ptr<SkillRegistry> installed() {
    return quorvel::testing::fake_skills({
        specs::skill("alpha", "a", "Alpha steps for: $ARGUMENTS"),
        specs::skill("beta", "b", "Beta steps\n"),
        specs::not_invocable(specs::skill("hidden", "h", "never")),
        specs::with_args(specs::skill("needy", "n", "Needs $ARGUMENTS"), SkillArgs::Required),
        specs::skill("hollow", "e", "  \n\t"),
    });
}

Result<SkillInput> expand(const SkillRegistry& registry, const RenderFor& render, std::string arguments) {
    return testing::run_async(expand_skill_arguments(registry, render, std::move(arguments)));
}

}  // namespace expansion_test

TEST(SkillExpansion, NamedSkillsBecomeOneInputWithTheRestAsArguments) {
    auto registry = expansion_test::installed();
    const RenderFor render{"s-1", {}};

    // The outer blanks go, the second alpha is dropped as a repeat, and "fix" names no skill, so
    // "fix it" is left as the arguments.
    auto repeated = expansion_test::expand(*registry, render, "  alpha alpha fix it ");
    ASSERT_TRUE(repeated) << repeated.error().to_string();
    EXPECT_EQ(repeated->echo, "/skills alpha fix it");
    EXPECT_EQ(repeated->body, "Alpha steps for: fix it");
    EXPECT_EQ(repeated->names, "alpha");
    EXPECT_EQ(repeated->status, "按 `/alpha` 开始");

    auto two = expansion_test::expand(*registry, render, "beta alpha go on");
    ASSERT_TRUE(two);
    EXPECT_EQ(two->echo, "/skills beta alpha go on");
    // Beta has no placeholder, so the arguments are appended to its body after an ARGUMENTS:
    // label; alpha takes them where $ARGUMENTS stood. The two bodies are joined by a --- rule in
    // the order typed, not the order of registration.
    EXPECT_EQ(two->body, "Beta steps\n\nARGUMENTS: go on\n\n---\n\nAlpha steps for: go on");
    EXPECT_EQ(two->names, "beta · alpha");
    EXPECT_EQ(two->status, "按 `/beta` · `/alpha` 开始");

    // A word that names no invocable skill ends the names; it and what follows are the arguments.
    auto stops = expansion_test::expand(*registry, render, "beta hidden alpha");
    ASSERT_TRUE(stops);
    EXPECT_EQ(stops->echo, "/skills beta hidden alpha");
    // alpha is invocable, but it stands after hidden, so it is argument text here and not a second
    // name.
    EXPECT_EQ(stops->names, "beta");

    auto bare = expansion_test::expand(*registry, render, "beta");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->echo, "/skills beta");
    // With no arguments there is no ARGUMENTS: label, and the body keeps its final newline.
    EXPECT_EQ(bare->body, "Beta steps\n");

    // A skill that renders to nothing is left out of the record.
    auto partly = expansion_test::expand(*registry, render, "hollow beta");
    ASSERT_TRUE(partly);
    // The echo repeats the names as typed, hollow included, while names and status list only
    // skills that gave some text.
    EXPECT_EQ(partly->echo, "/skills hollow beta");
    EXPECT_EQ(partly->names, "beta");
    EXPECT_EQ(partly->status, "按 `/beta` 开始");
}

TEST(SkillExpansion, ErrorsAreTextsForThePerson) {
    auto registry = expansion_test::installed();
    const RenderFor render{"s-1", {}};
    struct Case {
        std::string_view arguments;
        std::string_view error;
    };
    // The error quotes the first word when that word is no usable skill, so the alpha after nosuch
    // does not help, and hidden reads the same as a skill that does not exist. One skill that
    // needs arguments fails the whole expansion, with each typed name in the usage line. If
    // nothing but blank text comes out, that is an error too, not an empty record.
    const Case cases[] = {
        {"   ", "没说要用哪个 skill"},
        {"nosuch alpha", "没有叫 `nosuch` 的 skill"},
        {"hidden", "没有叫 `hidden` 的 skill"},
        {"alpha needy", "/skills alpha needy requires an argument. Usage: /skills alpha needy <your-input>"},
        {"hollow", "展开之后是空的"},
    };
    for (const Case& c : cases) {
        auto got = expansion_test::expand(*registry, render, std::string(c.arguments));
        ASSERT_FALSE(got) << c.arguments;
        EXPECT_EQ(got.error().to_string(), c.error);
    }
    // The command's own expand answers nothing for blank arguments instead of that first error.
    auto nothing = testing::run_async(skills_command::expand(registry, render, "   "));
    // There are two layers to check: the Result says that nothing failed, and the optional inside
    // it says that there is no input.
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(nothing->has_value());
    auto named = testing::run_async(skills_command::expand(registry, render, "beta"));
    ASSERT_TRUE(named && named->has_value());
    EXPECT_EQ((*named)->echo, "/skills beta");
}

TEST(SkillExpansion, TheRequiredArgumentTextReadsAsWrittenInChinese) {
    // The language is state outside this test, so the text is taken first and English is put back
    // before the check. Left on Chinese, later tests that expect the English usage line would
    // fail.
    i18n::set_ui_language(i18n::UiLanguage::Chinese);
    const std::string text = argument_required_text("skills alpha needy");
    i18n::set_ui_language(i18n::UiLanguage::English);
    EXPECT_EQ(text, "/skills alpha needy 需要提供参数。用法：/skills alpha needy <你的输入>");
}

TEST(SkillExpansion, EmbeddedCommandsRunOnlyWithARunner) {
    auto registry = quorvel::testing::fake_skills({specs::skill("status", "s", "State: !`git status`")});
    std::vector<std::string> ran;
    // A coroutine lambda keeps its captures in the lambda object, not in the coroutine frame, so
    // the runner must outlive the commands it starts. It does, because expand blocks until the
    // task is done.
    capabilities::skills::SkillCommandRunner runner = [&ran](std::string command) -> async::Task<std::string> {
        ran.push_back(command);
        co_return "clean";
    };
    auto run = expansion_test::expand(*registry, RenderFor{"s-1", runner}, "status");
    ASSERT_TRUE(run);
    // The output replaces the whole marker, with its exclamation mark and backticks, while the
    // runner gets only the text between the backticks.
    EXPECT_EQ(run->body, "State: clean");
    EXPECT_EQ(ran, std::vector<std::string>{"git status"});

    auto kept = expansion_test::expand(*registry, RenderFor{"s-1", {}}, "status");
    ASSERT_TRUE(kept);
    // Without a runner the marker stays in the body as written; it is neither an error nor cut
    // out.
    EXPECT_EQ(kept->body, "State: !`git status`");
}

}  // namespace quorvel::harness::skills
