// The skills row over a real realm: the folders it hands the loader, what it fills and registers,
// its failure without a commands seam, and the advert that needs at least one skill.
#include "harness/plugins/skills_rows.hpp"

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "capabilities/support/temp_tree.hpp"
#include "config/product_dirs.hpp"
#include "harness/commands.hpp"
#include "harness/operations.hpp"
#include "harness/prompts.hpp"
#include "harness/seams.hpp"
#include "harness/skills/skills_seam.hpp"
#include "harness/toolbox.hpp"
#include "plexus/app.hpp"
#include "harness/fixture.hpp"
#include "plexus/service.hpp"
#include "support/fake_skills.hpp"

namespace quorvel::harness {
namespace skills_rows_test {

namespace fs = std::filesystem;

// Gives each test its own realm and an empty temporary tree. The commands seam is left out of the
// constructor, so that one test can mount the row without it.
class SkillsRows : public ::testing::Test {
protected:
    SkillsRows() {
        // ASSERT macros return from the function and cannot be used in a constructor, so a failed
        // fill is reported here but the test goes on.
        EXPECT_TRUE(plexus::service::fill<seams::ProductDirsSeam>(
            root, std::make_shared<config::ProductDirs>(config::ProductDirs{tree / "data", ".quorvel", ".quorvel"})));
        EXPECT_TRUE(plexus::service::fill<plexus::seams::Tools>(root, toolbox));
        EXPECT_TRUE(plexus::service::fill<plexus::seams::Operations>(root, operations));
        EXPECT_TRUE(plexus::service::fill<plexus::seams::SystemPrompt>(root, prompts));
    }
    void with_commands() { ASSERT_TRUE(plexus::service::fill<plexus::seams::Commands>(root, commands)); }

    // Blocks until the row has mounted. Empty text stands for a configuration with no keys set.
    Result<void> mount(const std::shared_ptr<plexus::Plugin>& row, const std::string& toml = "") {
        return rt.block_on(row->mount(root, testing::config_of(toml)));
    }
    // Both roots point into the temporary tree, which keeps skills installed on the machine out of
    // the results. The extra text is added as further top-level TOML lines.
    std::string skills_config(const std::string& extra = "") const {
        return "project_root = \"" + (tree / "repo").string() + "\"\nhome = \"" + (tree / "home").string() + "\"\n" + extra;
    }

    quorvel::testing::TempTree tree;
    async::Runtime rt{async::RuntimeOptions{1}};
    plexus::App app = plexus::context::new_root_context({}, {});
    // Taken from app, so it must be declared after it. The registries below are ready as well when
    // the constructor body fills the seams, because member initialisers run first.
    plexus::Context root = app.root_context();
    std::shared_ptr<Toolbox> toolbox =
        std::make_shared<Toolbox>(std::vector<std::string>{}, std::vector<std::string>{}, nullptr, nullptr);
    std::shared_ptr<plexus::OperationsRegistry> operations = std::make_shared<plexus::OperationsRegistry>();
    std::shared_ptr<CommandRegistry> commands = std::make_shared<CommandRegistry>();
    std::shared_ptr<plexus::PromptRegistry> prompts = seams::new_prompt_registry();
};

TEST_F(SkillsRows, MountLoadsTheDefaultAndConfiguredFoldersAndRegistersTheTools) {
    with_commands();
    auto mounted = mount(skills_rows::skills_row(), skills_config("dirs = [\"/nowhere/extra\"]\n"));
    ASSERT_TRUE(mounted) << mounted.error().to_string();

    const skills::SharedSkillRegistry registry = service::lookup_skills(root);
    ASSERT_TRUE(registry);
    const fs::path repo = tree / "repo";
    const fs::path home = tree / "home";
    // The order is fixed: project folders, then home folders, then the configured extra. Within
    // the first two, commands come before skills, and .claude before .agents before .quorvel. The
    // test creates none of these folders; they are listed all the same and the mount succeeds with
    // no skills loaded.
    EXPECT_EQ(skills::registry::configured_dirs(*registry),
              (std::vector<fs::path>{repo / ".claude/commands", repo / ".quorvel/commands", repo / ".claude/skills",
                                     repo / ".agents/skills", repo / ".quorvel/skills", home / ".claude/commands",
                                     home / ".quorvel/commands", home / ".claude/skills", home / ".agents/skills",
                                     home / ".quorvel/skills", "/nowhere/extra"}));
    // The first is the data folder from ProductDirs, the second the product's own folder in the
    // project; the .claude and .agents folders are not among them.
    EXPECT_EQ(registry->native_dirs(), (std::vector<fs::path>{tree / "data", repo / ".quorvel"}));
    EXPECT_TRUE(seams::toolbox_find(*toolbox, "use_skill"));
    EXPECT_TRUE(seams::toolbox_find(*toolbox, "list_skills"));
    std::optional<Description> described;
    for (const Description& d : *operations->descriptions.read())
        if (d.name == "skills") described = d;
    ASSERT_TRUE(described);
    EXPECT_EQ(described->order, 13);
    // The text must be held as a plain string here, as std::get throws for another alternative.
    EXPECT_EQ(std::get<std::string>(described->text), skills_rows::operations_text(0));
    EXPECT_TRUE(commands::contains(*commands, "skills"));
    // The comparison above would pass with whatever wording operations_text returns, so the start
    // of the text is checked on its own.
    EXPECT_TRUE(skills_rows::operations_text(0).starts_with("SKILLS — 0 loaded. Markdown files,"));

    // With nothing loaded the advert stays out of the prompt.
    ASSERT_TRUE(mount(skills_rows::skills_advert_row()));
    // The row mounts without an error and adds no fragment at all, not one that says 0 skills.
    EXPECT_EQ(seams::prompt_fragment_text(*prompts, "skills-advert"), std::nullopt);
}

TEST_F(SkillsRows, WithoutACommandsSeamTheMountFails) {
    // The constructor has filled the other seams, so commands is the one that is absent, and the
    // error has to name it.
    auto mounted = mount(skills_rows::skills_row(), skills_config());
    ASSERT_FALSE(mounted);
    EXPECT_NE(mounted.error().to_string().find("commands"), std::string::npos) << mounted.error().to_string();
}

TEST_F(SkillsRows, AnUnreadableConfigurationFailsTheMount) {
    with_commands();
    // auto_load gets a string it cannot take. The commands seam is filled first, so the failure
    // can only come from the configuration, which the prefix checked below confirms.
    auto mounted = mount(skills_rows::skills_row(), skills_config("auto_load = \"yes\"\n"));
    ASSERT_FALSE(mounted);
    EXPECT_TRUE(mounted.error().to_string().starts_with("bad config: ")) << mounted.error().to_string();
}

TEST_F(SkillsRows, TheAdvertCountsTheSkillsInTheSeam) {
    // The seam is filled by hand, so the advert works from whatever registry is there and does not
    // need the skills row to be mounted.
    ASSERT_TRUE(service::fill_skills(root, quorvel::testing::fake_skills({{.name = "a"}, {.name = "b"}})));
    ASSERT_TRUE(mount(skills_rows::skills_advert_row()));
    EXPECT_EQ(seams::prompt_fragment_text(*prompts, "skills-advert"),
              "2 skill(s) are available. Call `list_skills` to see them and `use_skill` to load one before doing work "
              "it covers.");
}

}  // namespace skills_rows_test
}  // namespace quorvel::harness
