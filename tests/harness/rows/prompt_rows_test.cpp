// The rows that only write the system prompt: `persona-coding` (with `extra`), `persona-security`
// and `project-instructions` (which home folder, which project, what a link may reach), each
// mounted in a row tree with the registry rows.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/async/runtime.hpp"
#include "harness/plugins/persona_rows.hpp"
#include "harness/plugins/registries.hpp"
#include "harness/plugins/self_knowledge_row.hpp"
#include "harness/prompts.hpp"
#include "../fixture.hpp"

namespace quorvel::harness {
namespace prompt_rows_test {

using namespace testing;
namespace fs = std::filesystem;

// Owns the mounted app and the mount result. A failed mount is kept as a value, because several
// tests expect one and inspect its message.
struct PromptTree {
    plexus::App app;
    Result<void> mounted;

    // No registry and no such fragment both give nullopt, so a test that expects nullopt should
    // check `mounted` first.
    std::optional<std::string> fragment(std::string_view key) const {
        auto prompts = service::lookup_system_prompt(*app.core, plexus::kRootRealm);
        if (!prompts) return std::nullopt;
        return seams::prompt_fragment_text(*prompts, key);
    }
    // Expects the prompt registry to exist, unlike `fragment`. The fallback of -1000 is far from
    // the orders tested here, 0 and 1, so a missing fragment cannot pass as a match.
    std::int32_t order_of(std::string_view key) const {
        auto prompts = service::lookup_system_prompt(*app.core, plexus::kRootRealm);
        for (const PromptFragment& f : *prompts->fragments.read())
            if (f.key == key) return f.order;
        return -1000;
    }
    // Gives a text in both states, so it can be streamed into any assertion without asking a
    // successful result for its error.
    std::string failure() const { return mounted ? "mounted" : mounted.error().to_string(); }
};

// Mounts the named rows (with their configuration texts) after the registry rows, unless
// `with_registries` is false.
PromptTree mount_prompt_rows(const std::vector<std::pair<std::string, std::string>>& rows,
                             std::optional<EnvSnapshot> env = std::nullopt, bool with_registries = true) {
    // All three prompt plugins are registered each time, but a plugin takes part only if `rows`
    // names it. The environment goes to `project-instructions` alone.
    plexus::PluginRegistry registry;
    for (auto& row : registries::registry_rows()) plexus::plugin::register_plugin(registry, std::move(row));
    plexus::plugin::register_plugin(registry, persona_rows::coding_plugin());
    plexus::plugin::register_plugin(registry, persona_rows::security_plugin());
    plexus::plugin::register_plugin(registry, project_instructions::plugin(std::move(env)));
    std::vector<plexus::RowEntry> entries;
    if (with_registries)
        for (const char* id : {"system-prompt", "operations"}) entries.push_back(plexus::RowEntry{id, id, {}, false});
    // An empty text becomes a default configuration and is never handed to `config_of`.
    for (const auto& [id, config] : rows)
        entries.push_back(plexus::RowEntry{id, id, config.empty() ? plexus::RowConfig() : config_of(config), false});
    plexus::App app = plexus::context::new_root_context(std::move(registry), entries);
    // Mounts run on the runtime, whose blocking pool reads the instruction files.
    async::Runtime rt{async::RuntimeOptions{1}};
    // Blocks until mounting is over. The runtime is local to this function, so no mount work may
    // be left for later.
    Result<void> mounted = rt.block_on(plexus::mount_rows(app, plexus::enabled_entries(app)));
    // Mounting can report success while rows still wait for a seam. Such rows are turned into an
    // error here, so `mounted` is true only when nothing is pending.
    if (mounted && !app.pending.empty()) mounted = plexus::plugin::unsatisfied_rows(app);
    return PromptTree{std::move(app), std::move(mounted)};
}

TEST(PersonaRows, CodingTextWithAndWithoutExtra) {
    const std::string base = std::string(persona_rows::kCodingText);
    // These checks pin the start, the end and two paragraph breaks of the text. The searched
    // pieces straddle a "\n\n", so a lost blank line or a stray space at a join fails the test.
    EXPECT_EQ(base.substr(0, 60), "You are a coding agent working in a real repository. Investi");
    EXPECT_NE(base.find("continue with the rest.\n\nSay what you are about to do"), std::string::npos);
    EXPECT_NE(base.find("when it is finished.\n\nWork in the language the person is writing in"), std::string::npos);
    EXPECT_TRUE(base.ends_with("those are not prose, and translating them makes them wrong.")) << base;

    struct Case {
        std::string config;
        std::string expected;  // empty: the mount fails with "bad config: "
    };
    // `extra` is trimmed and then joined to the base by a blank line: "\n\n  Prefer small
    // commits.\n\n" adds "\n\nPrefer small commits.". White space alone adds nothing, blank lines
    // inside the text survive, an unknown key is ignored, and a number is refused.
    const std::vector<Case> cases = {
        {"", base},
        {"extra = \" \\n\\t \"", base},
        {"extra = \"\\n\\n  Prefer small commits.\\n\\n\"", base + "\n\nPrefer small commits."},
        {"extra = \"Line one.\\n\\nLine two.\"\nflavour = \"ignored\"", base + "\n\nLine one.\n\nLine two."},
        {"extra = 5", ""},
    };
    for (const Case& c : cases) {
        // A new tree for each case, so text added by one configuration cannot leak into the next.
        PromptTree tree = mount_prompt_rows({{"persona-coding", c.config}});
        if (c.expected.empty()) {
            EXPECT_FALSE(tree.mounted) << c.config;
            EXPECT_NE(tree.failure().find("bad config: "), std::string::npos) << tree.failure();
            continue;
        }
        ASSERT_TRUE(tree.mounted) << c.config << ": " << tree.failure();
        EXPECT_EQ(tree.fragment("persona-coding"), c.expected) << c.config;
        // Both personas sit at order 0, while the project instructions are expected at 1.
        EXPECT_EQ(tree.order_of("persona-coding"), 0);
    }
}

TEST(PersonaRows, SecurityTextHasItsNumberedStepsOnLinesOfTheirOwn) {
    PromptTree tree = mount_prompt_rows({{"persona-security", ""}});
    ASSERT_TRUE(tree.mounted) << tree.failure();
    const std::optional<std::string> text = tree.fragment("persona-security");
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, persona_rows::kSecurityText);
    EXPECT_EQ(tree.order_of("persona-security"), 0);
    // The searched pieces run across line ends: a blank line before the introduction, a single
    // newline before each numbered step, and a blank line again once the list is over.
    EXPECT_NE(text->find("theoretical weaknesses.\n\nFor each candidate issue, establish three things before reporting "
                         "it:\n1. **The sink** — "),
              std::string::npos);
    EXPECT_NE(text->find("authorization).\n2. **The source** — "), std::string::npos);
    EXPECT_NE(text->find("assuming it.\n3. **What defeats the existing defence** — "), std::string::npos);
    EXPECT_NE(text->find("it is not a finding.\n\nPriorities: P0 = remotely exploitable"), std::string::npos);
    EXPECT_NE(text->find("*as* 40%.\n\nReport through `report_finding`"), std::string::npos);
    EXPECT_TRUE(text->ends_with("far more useful than a list of maybes.")) << *text;
}

TEST(PersonaRows, NeitherPersonaMountsWithoutASystemPrompt) {
    // Project instructions are held to the same requirement as the personas. Each id is mounted
    // alone, so the error can come from no other row, and the empty environment keeps the real
    // home folder out of it.
    for (const char* id : {"persona-coding", "persona-security", "project-instructions"}) {
        PromptTree tree = mount_prompt_rows({{id, ""}}, EnvSnapshot::from_map({}), /*with_registries=*/false);
        EXPECT_FALSE(tree.mounted) << id;
        EXPECT_NE(tree.failure().find("system-prompt"), std::string::npos) << tree.failure();
    }
}

class ProjectInstructions : public ::testing::Test {
protected:
    // The process id and the test's name keep concurrent runs from sharing a folder. The paths
    // below are built from `dir`, so it has to stay declared before them.
    fs::path dir = fs::temp_directory_path() / ("project-instructions-" + std::to_string(::getpid()) + "-" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::path project = dir / "project";
    fs::path global = dir / "global";
    fs::path chosen = dir / "chosen";
    fs::path profile = dir / "profile";

    void SetUp() override {
        // Clears what an interrupted earlier run with the same name may have left, since a stray
        // instruction file would change the results.
        fs::remove_all(dir);
        for (const fs::path& p : {project, global, chosen, profile / ".quorvel"}) fs::create_directories(p);
        // Each possible home gets its own wording, so the prompt text shows which file was read.
        // The first two folders hold the file directly, whereas the profile keeps it in a
        // `.quorvel` subfolder.
        write(global / "QUORVEL.md", "global rules from QUORVEL_HOME");
        write(chosen / "QUORVEL.md", "global rules from the row");
        write(profile / ".quorvel" / "QUORVEL.md", "global rules from the profile");
    }
    void TearDown() override { fs::remove_all(dir); }

    // The stream is a temporary, so the file is flushed and closed by the end of the statement,
    // before a mount can read it. Binary mode keeps the newlines as given.
    static void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

    // Mounts a fresh tree on each call, so files changed between two calls are seen.
    std::optional<std::string> prompt(const EnvSnapshot::Map& env, std::string config) {
        PromptTree tree = mount_prompt_rows({{"project-instructions", std::move(config)}}, EnvSnapshot::from_map(env));
        // An EXPECT, because ASSERT needs a function that returns void. Configurations meant to
        // fail must therefore go to `mount_prompt_rows` directly.
        EXPECT_TRUE(tree.mounted) << tree.failure();
        if (tree.fragment("project-instructions")) {
            EXPECT_EQ(tree.order_of("project-instructions"), 1);
        }
        return tree.fragment("project-instructions");
    }
    std::string root_key() const { return "project_root = \"" + project.string() + "\""; }
};

TEST_F(ProjectInstructions, WhichHomeFolderGivesTheGlobalFile) {
    // `SetUp` never creates this folder. With the project still empty as well, there is nothing to
    // read, and the row adds no fragment at all instead of an empty one.
    const std::string empty_home = (dir / "nowhere").string();
    EXPECT_EQ(prompt({{"HOME", empty_home}}, root_key()), std::nullopt) << "no instruction file anywhere";

    struct Case {
        EnvSnapshot::Map env;
        bool row_home;
        std::string expected;
    };
    // The order of precedence is the row's `home`, then QUORVEL_HOME, then `.quorvel` under HOME.
    // A QUORVEL_HOME of white space counts as unset, and USERPROFILE does not override a HOME that
    // is set.
    const std::vector<Case> cases = {
        {{{"QUORVEL_HOME", global.string()}, {"HOME", profile.string()}}, false, "global rules from QUORVEL_HOME"},
        {{{"QUORVEL_HOME", global.string()}, {"HOME", profile.string()}}, true, "global rules from the row"},
        {{{"QUORVEL_HOME", " \t"}, {"HOME", profile.string()}}, false, "global rules from the profile"},
        {{{"HOME", profile.string()}, {"USERPROFILE", global.string()}}, false, "global rules from the profile"},
    };
    for (const Case& c : cases) {
        std::string config = root_key();
        if (c.row_home) config += "\nhome = \"" + chosen.string() + "\"";
        const std::optional<std::string> text = prompt(c.env, config);
        ASSERT_TRUE(text) << config;
        EXPECT_NE(text->find("=== GLOBAL INSTRUCTIONS"), std::string::npos);
        // Looks for all three wordings, not just the expected one: the first home that applies is
        // used alone, and the files are not merged.
        for (const char* rules :
             {"global rules from QUORVEL_HOME", "global rules from the row", "global rules from the profile"})
            EXPECT_EQ(text->find(rules) != std::string::npos, c.expected == rules) << rules << " in " << *text;
    }
}

TEST_F(ProjectInstructions, ProjectFilesAreReadButBlankFilesAndLinksOutOfTheProjectAddNothing) {
    const EnvSnapshot::Map env = {{"HOME", (dir / "nowhere").string()}};
    write(project / "AGENTS.md", " \n\t\n");
    EXPECT_EQ(prompt(env, root_key()), std::nullopt) << "a file of white space only";

    // The target lies beside the project folder, not in it, and is an ordinary file with text, so
    // a missing fragment means that the link was refused and not that the file was blank.
    write(dir / "secret.txt", "the deploy key");
    // The old file has to go first, as creating a symlink fails when the path is already taken.
    fs::remove(project / "AGENTS.md");
    fs::create_symlink(dir / "secret.txt", project / "AGENTS.md");
    EXPECT_EQ(prompt(env, root_key()), std::nullopt) << "a link leading out of the project is not followed";

    // Removes the link itself. Without this step the next write would go through it into
    // `secret.txt`, and AGENTS.md would still be a link out of the project.
    fs::remove(project / "AGENTS.md");
    write(project / "AGENTS.md", "Run the tests with make check.");
    // A second project file adds to the first: both texts appear in one fragment, this one under
    // its own heading.
    write(project / ".quorvel.user.md", "Answer in French.");
    const std::optional<std::string> text = prompt(env, root_key());
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("Run the tests with make check."), std::string::npos);
    EXPECT_NE(text->find("=== USER INSTRUCTIONS"), std::string::npos);
    EXPECT_NE(text->find("Answer in French."), std::string::npos);
    EXPECT_EQ(text->find("the deploy key"), std::string::npos);

    // A `home` of the wrong type fails the mount and is not treated as absent.
    EXPECT_FALSE(mount_prompt_rows({{"project-instructions", "home = 3"}}, EnvSnapshot::from_map(env)).mounted);
}

}  // namespace prompt_rows_test
}  // namespace quorvel::harness
