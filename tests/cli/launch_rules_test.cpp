// Launch rules: early language, prompt overrides, root flags, resume target, project folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cli/launch_rules.hpp"
#include "parse_fixture.hpp"
#include "support/scratch_tree.hpp"

namespace quorvel::cli {
namespace {

using cli_test_support::parsed_ok;

// Pins the small decisions taken around a launch, mostly as tables of inputs and expected results.
// The language rule reads the raw words, while the root flag and resume rules get a record from
// the real parser, so a line the parser refuses fails there first. The prompt rule reads real
// files from a scratch tree, and the project folder rule depends on the current directory of the
// test process.
TEST(EarlyLanguage, FirstMatchWinsAndATrailingFlagGivesNone) {
    struct Case {
        std::vector<std::string> args;
        // No value means that no language was given, which differs from the empty string that
        // "--lang=" yields.
        std::optional<std::string> want;
    };
    // The words are scanned from left to right, so "-p x" is passed over and "--lang=en" wins in
    // the second row. "--language" is not taken as a longer spelling of "--lang".
    const Case cases[] = {
        {{"--lang", "zh", "--lang=en"}, "zh"},
        {{"-p", "x", "--lang=en", "--lang", "zh"}, "en"},
        {{"--lang="}, ""},
        {{"--lang"}, std::nullopt},
        {{"--language", "zh"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(early_language(c.args), c.want) << cli_test_support::shown_args(c.args);
}

TEST(SystemPromptOverride, BlankTextsAndFilesAreRefusedOthersComeBackUntrimmed) {
    quorvel::testing::ScratchTree tree;
    // Holds line breaks only, which count as blank just as spaces do.
    const auto breaks = tree.file("breaks.md", "\n\n\r\n");
    const auto good = tree.file("good.md", "  be brief\n");
    // The bytes ff and fe cannot occur in UTF-8, so this file opens but its content is refused.
    const auto bad_utf8 = tree.file("bad.md", std::string("ok \xff\xfe"));
    const std::string blank = "System prompt overrides must not be empty";
    struct Case {
        std::optional<std::string> text;
        std::optional<std::filesystem::path> file;
        std::optional<std::string> want;  // value, when accepted
        std::string error;                // when refused
    };
    // A given text settles the outcome before any file is opened: " keep me " is accepted although
    // its file is missing. With neither text nor file the call succeeds and holds no override.
    const Case cases[] = {
        {"   ", std::nullopt, std::nullopt, blank},
        {"   ", good, std::nullopt, blank},  // the text decides; the file is not looked at
        {" keep me ", tree.path() / "missing.md", " keep me ", ""},
        {std::nullopt, breaks, std::nullopt, blank},
        {std::nullopt, good, "  be brief\n", ""},
        {std::nullopt, std::nullopt, std::nullopt, ""},
        {std::nullopt, tree.path() / "missing.md", std::nullopt,
         "Cannot read system prompt file " + (tree.path() / "missing.md").string() +
             ": No such file or directory (os error 2)"},
        {std::nullopt, bad_utf8, std::nullopt,
         "Cannot read system prompt file " + bad_utf8.string() + ": stream did not contain valid UTF-8"},
        // An endless device stops at the limit instead of filling memory.
        {std::nullopt, std::filesystem::path("/dev/zero"), std::nullopt,
         "Cannot read system prompt file /dev/zero: file exceeds 16777216 bytes"},
    };
    for (const Case& c : cases) {
        auto got = resolve_system_prompt_override(c.text, c.file);
        // An empty error text marks a row that must be accepted, so a refused row always needs its
        // full message.
        if (!c.error.empty()) {
            ASSERT_FALSE(got) << c.error;
            EXPECT_EQ(got.error().to_string(), c.error);
        } else {
            ASSERT_TRUE(got) << got.error().to_string();
            EXPECT_EQ(*got, c.want);
        }
    }
}

TEST(RootFlags, SessionOnlyOptionsWithASubcommandAreRefused) {
    const std::string refusal =
        "Root prompt/follow-up flags apply to the main coding agent; use subcommand-specific options where "
        "available";
    struct Case {
        std::vector<std::string> args;
        bool refused;
    };
    const Case cases[] = {
        {{"--system-prompt", "x", "status"}, true},
        {{"--append-system-prompt", "x", "logout"}, true},
        {{"--follow-up", "p", "status"}, true},
        {{"--follow-up-new-file", "spec.md", "status"}, true},
        {{"-p", "hello", "status"}, false},  // the prompt itself is not one of them
        {{"--system-prompt", "x"}, false},
        {{"status"}, false},
    };
    for (const Case& c : cases) {
        Cli cli = parsed_ok(c.args);
        // The override state is passed in beside the record. The follow-up rows leave it false and
        // are still refused, so the rule reads those flags from the record.
        const bool has_override = cli.system_prompt || cli.append_system_prompt;
        std::optional<Error> error = root_flags_error(cli, has_override);
        EXPECT_EQ(error.has_value(), c.refused) << cli_test_support::shown_args(c.args);
        if (error) {
            EXPECT_EQ(error->to_string(), refusal);
        }
    }
}

TEST(RootFlags, AdministratorMeansEffectiveUserRoot) {
    // Compares with the live process, so the test holds under root and under an ordinary account
    // alike.
    EXPECT_EQ(running_as_administrator(), ::geteuid() == 0);
}

TEST(ResumeTargetRule, OptionThenSubcommandThenContinue) {
    using Kind = ResumeTarget::Kind;
    struct Case {
        std::vector<std::string> args;
        ResumeTarget want;
    };
    // A bare "resume" and "-c" give the same target, with an empty name. Only a value after the
    // option or the subcommand makes a named one.
    const Case cases[] = {
        {{"--resume", "abc"}, {Kind::named, "abc"}},
        {{"resume", "work"}, {Kind::named, "work"}},
        {{"resume"}, {Kind::most_recent, ""}},
        {{"-c"}, {Kind::most_recent, ""}},
        {{}, {Kind::none, ""}},
    };
    for (const Case& c : cases) EXPECT_EQ(resume_target(parsed_ok(c.args)), c.want) << cli_test_support::shown_args(c.args);
}

TEST(ProjectDir, RelativeDirIsMadeAbsoluteWithoutTouchingTheDisk) {
    const auto cwd = std::filesystem::current_path();
    // The folder does not exist, so a lookup that resolves real paths would fail here; joining it
    // to the current directory does not.
    EXPECT_EQ(resolve_project_dir(std::filesystem::path("no/such/dir")), cwd / "no/such/dir");
    EXPECT_EQ(resolve_project_dir(std::filesystem::path("/abs/x")), std::filesystem::path("/abs/x"));
    EXPECT_EQ(resolve_project_dir(std::nullopt), cwd);
}

}  // namespace
}  // namespace quorvel::cli
