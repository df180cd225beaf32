// The tools host row: the catalogue over the settings files' rules, the settings description, and
// the runtime's slot, which only the tree that filled it empties.
#include "coding/host_rows/tools_host_row.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/async/runtime.hpp"
#include "capabilities/shell/permission_rules.hpp"
#include "harness/commands.hpp"
#include "harness/operations.hpp"
#include "plexus/app.hpp"
#include "plexus/context.hpp"
#include "plexus/fiber.hpp"
#include "plexus/seams.hpp"
#include "plexus/service.hpp"

namespace quorvel::coding::host_rows::tools_host_test {
namespace {

// Mounts the tools host row in small but complete trees and examines the catalogue it provides.
// ToolsTree fills the seams, mounts the row on a fiber and offers ways to read the toolbox and the
// settings description back. NamedTool supplies a bare name that offered() can register and look
// up, which shows whether a deny rule hides it. settings() builds the permission rules in memory,
// so the paths in it are mere text. The last test runs two trees over one shared slot, where the
// order of teardown matters.
class NamedTool final : public kernel::AgentTool {
public:
    explicit NamedTool(std::string name) : name_(std::move(name)) {}
    std::string name() const override { return name_; }
    std::string description() const override { return "a tool"; }
    nlohmann::ordered_json input_schema() const override { return nlohmann::ordered_json::object(); }
    bool is_read_only() const override { return true; }
    std::string permission_key(std::string_view arguments) const override { return std::string(arguments); }
    boost::asio::awaitable<kernel::ToolResult> execute(std::string, const kernel::ToolContext&) override {
        co_return kernel::ToolResult{};
    }

private:
    std::string name_;
};

// One tree: its own framework, the operations and commands seams, and the row mounted on a fiber.
struct ToolsTree {
    // Both seams are in place before the mount, because the row adds its description and commands
    // through them.
    explicit ToolsTree(std::shared_ptr<const ToolsHostBinding> binding) {
        EXPECT_TRUE(plexus::service::fill<plexus::seams::Operations>(root, std::make_shared<plexus::OperationsRegistry>()));
        EXPECT_TRUE(plexus::service::fill<plexus::seams::Commands>(root, std::make_shared<harness::CommandRegistry>()));
        // With a fiber of its own the row can be torn down while the tree object, its root and its
        // runtime live on.
        fiber = plexus::fiber::spawn(app.core->fibers, "tools-host", "tools-host");
        mounted = rt.block_on(tools_host_row(std::move(binding))->mount(root.with_fiber(fiber), {}));
    }
    std::shared_ptr<harness::Toolbox> toolbox() const { return plexus::service::lookup<plexus::seams::Tools>(root); }
    // Finds the text by its opening words among the Knob descriptions; an empty result means the
    // row added none.
    std::optional<std::string> settings_text() const {
        for (const std::string& text : harness::operations::collect(root, harness::DescriptionKind::Knob))
            if (text.starts_with("PERMISSION SETTINGS.")) return text;
        return std::nullopt;
    }
    // Whether a tool of that name can be registered and then found.
    bool offered(const std::string& name) const {
        auto box = toolbox();
        // The insert is expected to succeed for a denied tool too. Hiding shows only in the lookup
        // that follows, which then returns null.
        EXPECT_TRUE(harness::seams::toolbox_insert(*box, "test", std::make_shared<NamedTool>(name)));
        return harness::seams::toolbox_find(*box, name) != nullptr;
    }
    // Ends the fiber the row was mounted on, which runs the row's cleanup of the slot.
    void tear_down() { plexus::fiber::tear_down(app.core->fibers, fiber); }

    async::Runtime rt{async::RuntimeOptions{1}};
    plexus::App app = plexus::context::new_root_context({}, {});
    plexus::Context root = app.root_context();
    plexus::FiberId fiber{};
    // Kept instead of checked in the constructor, so each test can stop on a failure and print its
    // error.
    Result<void> mounted = ok();
};

// The allow list stays empty and the deny list comes from the caller. The searched directories are
// fixed and independent of the files said to have been read.
std::shared_ptr<const PermissionSettingsBinding> settings(std::vector<std::filesystem::path> files,
                                                          std::vector<std::string> deny) {
    auto binding = std::make_shared<PermissionSettingsBinding>();
    binding->searched = {"/home/u/.quorvel", "/work/p/.claude", "/work/p/.quorvel"};
    binding->files = std::move(files);
    binding->rules = std::make_shared<capabilities::shell::permission_rules::PermissionRules>(
        std::vector<std::string>{}, std::move(deny));
    return binding;
}

TEST(ToolsHostRow, WithoutSettingsNoDescriptionAndNothingHidden) {
    // A default binding has neither permissions nor a slot, and the row must still mount and
    // provide a toolbox.
    ToolsTree tree(std::make_shared<ToolsHostBinding>());
    ASSERT_TRUE(tree.mounted) << tree.mounted.error().to_string();
    ASSERT_TRUE(tree.toolbox());
    EXPECT_EQ(tree.settings_text(), std::nullopt);
    EXPECT_TRUE(tree.offered("bash"));
}

TEST(ToolsHostRow, BareDeniesHideTheToolAndPatternDeniesDoNot) {
    auto binding = std::make_shared<ToolsHostBinding>();
    // "WebFetch" stands alone and hides the tool known here as web_fetch, so the rule's name is
    // translated to the tool's. "Bash(rm *)" covers certain commands only, so bash must stay in
    // the catalogue.
    binding->permissions = settings({"/work/p/.claude/settings.json"}, {"WebFetch", "Bash(rm *)"});
    ToolsTree tree(binding);
    ASSERT_TRUE(tree.mounted) << tree.mounted.error().to_string();
    EXPECT_FALSE(tree.offered("web_fetch"));
    EXPECT_TRUE(tree.offered("bash"));
    EXPECT_TRUE(tree.offered("read_file"));
}

TEST(ToolsHostRow, TheSettingsDescriptionNamesTheDirectoriesAndTheFilesRead) {
    // Expected in both cases, since the searched directories are named whether or not a file was
    // read from them.
    const std::string dirs = "Directories searched: `/home/u/.quorvel`, `/work/p/.claude`, `/work/p/.quorvel`.";
    struct Case {
        std::vector<std::filesystem::path> files;
        std::string read;
    };
    for (const Case& c : {Case{{}, " Existing files read: none."},
                          Case{{"/home/u/.quorvel/settings.json", "/work/p/.claude/settings.local.json"},
                               " Existing files read: `/home/u/.quorvel/settings.json`, "
                               "`/work/p/.claude/settings.local.json`."}}) {
        auto binding = std::make_shared<ToolsHostBinding>();
        binding->permissions = settings(c.files, {});
        ToolsTree tree(binding);
        ASSERT_TRUE(tree.mounted) << tree.mounted.error().to_string();
        const auto text = tree.settings_text();
        ASSERT_TRUE(text);
        // Joining the pieces checks that they follow one another directly: the directories, the
        // files or "none", and then the sentence on which keys count.
        EXPECT_NE(text->find(dirs + c.read + " Only `permissions.allow`"), std::string::npos) << *text;
        EXPECT_TRUE(text->ends_with("Plugin hook subprocesses use plugin trust, not Bash tool permission rules."));
    }
}

// A rebuilt tree mounts before the old one is torn down: the old teardown must leave the new
// catalogue in the slot, and only the tree whose catalogue the slot holds empties it.
TEST(ToolsHostRow, OnlyTheTreeWhoseCatalogueTheSlotHoldsEmptiesIt) {
    // Both teardown orders must leave the slot empty, but they get there by different ways.
    for (bool old_first : {true, false}) {
        auto slot = std::make_shared<ToolCatalogSlot>("tool catalog slot poisoned");
        auto binding = std::make_shared<ToolsHostBinding>();
        // The two trees receive the same binding and therefore share this slot.
        binding->catalog_slot = slot;
        ToolsTree old_tree(binding);
        ASSERT_TRUE(old_tree.mounted);
        EXPECT_EQ(*slot->read(), old_tree.toolbox());
        // Mounted while the old tree is still up, so its catalogue replaces the old one in the
        // slot.
        ToolsTree new_tree(binding);
        ASSERT_TRUE(new_tree.mounted);
        EXPECT_EQ(*slot->read(), new_tree.toolbox());
        if (old_first) {
            // The slot now holds the new tree's catalogue, so this teardown finds one that is not
            // its own and leaves it there.
            old_tree.tear_down();
            EXPECT_EQ(*slot->read(), new_tree.toolbox()) << "the old tree's teardown kept the new catalogue";
            new_tree.tear_down();
        } else {
            // This one finds its own catalogue and empties the slot. The old tree then meets an
            // empty slot and must not put its catalogue back.
            new_tree.tear_down();
            old_tree.tear_down();
        }
        EXPECT_EQ(*slot->read(), nullptr) << "old first: " << old_first;
    }
}

}  // namespace
}  // namespace quorvel::coding::host_rows::tools_host_test
