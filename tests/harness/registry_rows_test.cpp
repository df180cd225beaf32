// The registry rows, the `tools` row with its `toolbox` command and self-description, and `product-dirs`.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "harness/operations.hpp"
#include "harness/plugins/product_dirs_row.hpp"
#include "harness/plugins/registries.hpp"
#include "harness/plugins/tool_catalog.hpp"
#include "harness/prompts.hpp"
#include "scripted.hpp"

namespace quorvel::harness {
namespace registry_rows_test {

using namespace testing;
using Names = std::vector<std::string>;

// Mounts the registry, tools and product-directory rows and compares the services, texts and
// errors that come out. In the tree tests row_entry describes a row, mount_tree builds an app over
// catalogue_rows and mounts it, and failure turns the result into text a table can hold. The
// toolbox tests instead mount rows by hand on the fixture's root context, each on its own fiber,
// so that the tools row can be torn down alone. There the command registry has to be mounted
// before the tools row, and tools can be added only once the tools row has filled its service.
plexus::PluginRegistry catalogue_rows(std::optional<EnvSnapshot> env = std::nullopt) {
    plexus::PluginRegistry registry;
    for (auto& row : registries::registry_rows()) plexus::plugin::register_plugin(registry, std::move(row));
    plexus::plugin::register_plugin(registry, tool_catalog::tools_row());
    plexus::plugin::register_plugin(registry, product_dirs_row::plugin(std::move(env)));
    return registry;
}

// An entry has an id, which errors and unmounting refer to, and a plugin, which picks the
// catalogue row. Leaving the plugin empty makes them equal, so row_entry("again", "commands") is
// what mounts the same row under a second id.
plexus::RowEntry row_entry(std::string id, std::string plugin = "", std::string_view config = "") {
    // Has to copy the id before the return statement moves it away.
    if (plugin.empty()) plugin = id;
    return plexus::RowEntry{std::move(id), std::move(plugin), config.empty() ? plexus::RowConfig() : config_of(config),
                            false};
}

// Keeps the app next to the mount result, so a test can still look into the core after a mount
// that failed.
struct Tree {
    plexus::App app;
    Result<void> mounted;
};

// Does not assert that mounting worked; the caller decides whether a failure is the expected
// outcome. The environment reaches only the product-dirs row, through the catalogue.
Tree mount_tree(std::vector<plexus::RowEntry> entries, std::optional<EnvSnapshot> env = std::nullopt) {
    plexus::App app = plexus::context::new_root_context(catalogue_rows(std::move(env)), entries);
    // Runs the mount to its end before returning, so callers see the settled state of the
    // services.
    Result<void> mounted = run_async(plexus::mount_rows(app, plexus::enabled_entries(app)));
    return Tree{std::move(app), std::move(mounted)};
}

// Success becomes the fixed word "mounted", which lets one string column in a table describe both
// outcomes.
std::string failure(const Tree& tree) { return tree.mounted ? "mounted" : tree.mounted.error().to_string(); }

// The callback returns an empty result because these tests look at which tools are listed or
// found, not at what running them gives.
kernel::ToolHandle named_tool(std::string name) {
    return std::make_shared<ScriptedTool>(std::move(name), [](const std::string&) { return kernel::ToolResult{}; });
}

// Mounts each registry row alone, unmounts it, then mounts it twice in one realm. The second claim
// has to fail without disturbing the service the first one provides.
TEST(RegistryRows, EachFillsItsSeamOnceInARealmAndWithdrawsItWithItsFiber) {
    struct Case {
        std::string row;
        // True only when the service can be looked up in the realm and its registry holds nothing,
        // so a missing service and a prefilled one both fail the check.
        std::function<bool(plexus::PlexusCore&, plexus::RealmId)> filled_and_empty;
    };
    // The row string serves as entry id, plugin name and service name at once, so a registry whose
    // service is named differently would not fit this table.
    const std::vector<Case> cases{
        {"agents",
         [](plexus::PlexusCore& core, plexus::RealmId realm) {
             auto agents = service::lookup_agents(core, realm);
             return agents && agents->agents.read()->empty();
         }},
        {"commands",
         [](plexus::PlexusCore& core, plexus::RealmId realm) {
             auto commands = service::lookup_commands(core, realm);
             return commands && commands->commands.read()->empty();
         }},
        {"operations",
         [](plexus::PlexusCore& core, plexus::RealmId realm) {
             auto operations = service::lookup_operations(core, realm);
             return operations && operations->descriptions.read()->empty();
         }},
        {"system-prompt",
         [](plexus::PlexusCore& core, plexus::RealmId realm) {
             auto prompts = service::lookup_system_prompt(core, realm);
             return prompts && prompts->fragments.read()->empty();
         }},
    };
    for (const Case& c : cases) {
        Tree once = mount_tree({row_entry(c.row)});
        ASSERT_TRUE(once.mounted) << failure(once);
        EXPECT_TRUE(c.filled_and_empty(*once.app.core, plexus::kRootRealm)) << c.row;
        // Unmounting goes by entry id, which equals the row name here because row_entry was given
        // no separate plugin.
        once.app.unmount(c.row);
        EXPECT_FALSE(plexus::service_mounted_by_name(*once.app.core, plexus::kRootRealm, c.row)) << c.row;

        // Both entries use the same plugin and the same root realm, so they compete for one
        // service; the entries mount in order and `again` is the one refused.
        Tree twice = mount_tree({row_entry(c.row), row_entry("again", c.row)});
        // The message names the incumbent by its id and the newcomer by id and plugin. For
        // "agents" it ends up as: service `agents` is already provided by `agents`; `again
        // (agents)` cannot claim it.
        EXPECT_EQ(failure(twice), "entry `again` failed to apply: service `" + c.row + "` is already provided by `" +
                                      c.row + "`; `again (" + c.row +
                                      ")` cannot claim it (unload the incumbent or isolate a realm)");
        // The first filling stays.
        EXPECT_TRUE(c.filled_and_empty(*twice.app.core, plexus::kRootRealm)) << c.row;
    }
}

// The same service may be filled again in a child realm. Lookup there finds the child's own
// registry first and falls back to the parent's once the child's is gone.
TEST(RegistryRows, AChildRealmGetsItsOwnRegistryThatShadowsTheParents) {
    Tree tree = mount_tree({row_entry("commands")});
    ASSERT_TRUE(tree.mounted) << failure(tree);
    plexus::Context root = tree.app.root_context();
    plexus::Context child = plexus::realm::create_child(root);
    // The child's row gets a fiber of its own, so tearing that fiber down withdraws the child's
    // registry and leaves the one mounted through the tree.
    plexus::FiberId fiber = plexus::fiber::spawn(tree.app.core->fibers, "child-commands", "commands");
    auto row = registries::commands_row();
    // Mounted directly instead of through an entry, because the row has to run in the child's
    // context and not in the root one.
    ASSERT_TRUE(run_async(row->mount(child.with_fiber(fiber), plexus::RowConfig())));
    auto parents = service::lookup_commands(*tree.app.core, root.realm());
    auto own = service::lookup_commands(*tree.app.core, child.realm());
    ASSERT_TRUE(parents && own);
    // Compares handles, not contents: two empty registries would look alike, so only identity
    // shows that the child did not get the parent's.
    EXPECT_NE(parents, own);
    plexus::fiber::tear_down(tree.app.core->fibers, fiber);
    // The lookup still succeeds after the teardown, now answering with the very handle the root
    // realm has.
    EXPECT_EQ(service::lookup_commands(*tree.app.core, child.realm()), parents);
}

// The tools row needs the command registry; the self-description registry it only uses.
TEST(ToolsRow, MountFailuresAndATreeWithoutOperations) {
    // Entries mount in the order listed, which is why `commands` stands before `tools` wherever
    // the tools row is meant to get past its need for the command registry.
    const struct {
        const char* what;
        std::vector<plexus::RowEntry> entries;
        std::string failure;
    } cases[] = {
        {"include that is not a list",
         {row_entry("commands"), row_entry("tools", "", "include = \"read_file\"")},
         "entry `tools` failed to apply: bad config: invalid type: string \"read_file\", expected a sequence in "
         "`include`"},
        {"no command registry", {row_entry("tools")},
         "entry `tools` failed to apply: service `commands` is not provided"},
        {"a second catalogue in the realm",
         {row_entry("commands"), row_entry("tools"), row_entry("more-tools", "tools")},
         "entry `more-tools` failed to apply: service `tools` is already provided by `tools`; `more-tools (tools)` "
         "cannot claim it (unload the incumbent or isolate a realm)"},
        {"no operations registry", {row_entry("commands"), row_entry("tools", "", "exclude = [\"bash*\"]")},
         "mounted"},
    };
    // Every case gets a fresh tree, so a service claimed in one case cannot cause the conflict
    // expected in another.
    for (const auto& c : cases) {
        Tree tree = mount_tree(c.entries);
        EXPECT_EQ(failure(tree), c.failure) << c.what;
    }
    // After a failed mount nothing of the row is left behind.
    Tree failed = mount_tree({row_entry("tools")});
    // The service must be free again after the failure; otherwise a later attempt in this realm
    // would be refused as a second claim.
    EXPECT_FALSE(plexus::service_mounted_by_name(*failed.app.core, plexus::kRootRealm, "tools"));
}

// Mounts the rows on the fixture's root context and drives `/toolbox` the way a person would, by
// resolving the command and running it for an agent. A test calls mount_rows first, then
// add_tools, since the tools are registered into the toolbox that the tools row provides.
class ToolboxCommandTest : public HarnessFixture {
protected:
    Result<void> mount_rows(std::string_view tools_config) {
        // The tools row fails without `commands`, so that registry goes first. `operations` is
        // optional for the row, but catalog_description reads it without a null check and so
        // relies on it being mounted here.
        for (const char* id : {"commands", "operations"}) {
            auto row = std::string(id) == "commands" ? registries::commands_row() : registries::operations_row();
            auto mounted = run_async(row->mount(root.with_fiber(plexus::fiber::spawn(core.fibers, id, id)), {}));
            // Stops at the first failure and hands it on, so the assertion in the test reports the
            // row that actually broke.
            if (!mounted) return mounted;
        }
        // Kept in a member so that a test can tear down the tools row alone while both registries
        // stay mounted.
        tools_fiber = plexus::fiber::spawn(core.fibers, "tools", "tools");
        return run_async(tool_catalog::tools_row()->mount(
            root.with_fiber(tools_fiber), tools_config.empty() ? plexus::RowConfig() : config_of(tools_config)));
    }
    // Registers tools as the row `tool-fs` would.
    void add_tools(const Names& names) {
        std::vector<kernel::ToolHandle> handles;
        for (const auto& name : names) handles.push_back(named_tool(name));
        auto box = service::lookup_tools(core, root.realm());
        // An ASSERT in a void helper leaves only the helper; the calling test goes on, though it
        // is already marked as failed.
        ASSERT_TRUE(box);
        // Each call spawns another fiber named `tool-fs`. That name is the owner shown before the
        // colon in listings such as `tool-fs:bash`.
        ASSERT_TRUE(tools::register_tool(root.with_fiber(plexus::fiber::spawn(core.fibers, "tool-fs", "tool-fs")),
                                         box, std::move(handles)));
    }
    // Folds the command's result into one string: plain text on success, the error text after
    // "error: " otherwise. This lets one table hold both kinds of answer.
    std::string toolbox(const AgentRef& agent, std::string input) {
        auto resolved = commands::resolve(core, root.realm(), agent->name(), "toolbox");
        EXPECT_TRUE(resolved);
        // The helper returns a string, so it cannot use ASSERT_TRUE; the early return keeps the
        // empty result from being dereferenced.
        if (!resolved) return "unresolved";
        CommandResult result = run_async(resolved->command->run(agent, std::move(input)));
        return result ? *result : "error: " + result.error().to_string();
    }
    // Gives nullopt in two cases: no description named `tool-catalog` is registered, or there is
    // one but its provider has nothing to say at the moment.
    std::optional<std::string> catalog_description() {
        auto registry = service::lookup_operations(core, root.realm());
        for (const Description& d : *registry->descriptions.read()) {
            if (d.name != "tool-catalog") continue;
            EXPECT_EQ(d.order, 14);
            EXPECT_EQ(d.kind, DescriptionKind::Knob);
            // The provider is called afresh each time, so the text follows the current switches.
            // std::get throws if the description holds anything but a provider.
            return (*std::get<std::shared_ptr<const TextProvider>>(d.text))(root);
        }
        return std::nullopt;
    }
    plexus::FiberId tools_fiber = 0;
};

// Each step's input runs on the state the steps before it left.
TEST_F(ToolboxCommandTest, InputsToTextsWithExcludeAndSwitches) {
    ASSERT_TRUE(mount_rows("exclude = [\"bash*\"]"));
    add_tools({"bash", "bash_start", "read_file", "write_file"});
    AgentRef agent = make("A");
    // The order of the steps matters. Excluding `bash*` leaves two of four tools; `off *_file`
    // then takes both away, and `on write_file` brings one back. The `mcp__github__*` switch
    // matches nothing yet but is remembered, which the checks after the loop rely on.
    const struct {
        std::string input;
        std::string text;
    } steps[] = {
        {"", "能调的(2):read_file、write_file\n"
             "配置排除的(2):tool-fs:bash、tool-fs:bash_start —— 改配置才能放回来\n"},
        {"  on   bash_start ", "`bash_start` 是这棵树的配置排除掉的,不是本次会话关掉的 —— 改配置才能放回来"},
        {"on grep", "没有被关掉的工具叫 `grep`"},
        {"off *_file", "关掉了:read_file、write_file"},
        {"", "能调的(0):\n"
             "本次会话关掉的(2):read_file、write_file —— `/toolbox on <名字>` 放回来\n"
             "配置排除的(2):tool-fs:bash、tool-fs:bash_start —— 改配置才能放回来\n"},
        {"on write_file", "放回来了:write_file"},
        {"off mcp__github__*", "现在没有工具叫 `mcp__github__*`。开关已记下,之后注册的同名工具也不会进来。"},
        {"off", "error: `off` 要一个名字或模式,例如 `mcp__github__*`"},
        {"on \t ", "error: `on` 要一个名字或模式,例如 `mcp__github__*`"},
        {"list", "error: 不认识 `list`,只有 `off` 和 `on`"},
    };
    for (const auto& step : steps) EXPECT_EQ(toolbox(agent, step.input), step.text) << "input: " << step.input;

    // The recorded switch keeps a tool registered later from being called.
    add_tools({"mcp__github__issues"});
    // The lookup by name gives null even though the tool was just registered, because the earlier
    // pattern already covers it.
    auto box = service::lookup_tools(core, root.realm());
    EXPECT_EQ(seams::toolbox_find(*box, "mcp__github__issues"), nullptr);
    // One tool can be called, `write_file`. The late arrival joins `read_file` in the switched-off
    // list under its full name, not under the pattern that caught it.
    EXPECT_EQ(toolbox(agent, ""),
              "能调的(1):write_file\n"
              "本次会话关掉的(2):mcp__github__issues、read_file —— `/toolbox on <名字>` 放回来\n"
              "配置排除的(2):tool-fs:bash、tool-fs:bash_start —— 改配置才能放回来\n");
}

// With an include list, a tool it does not name is kept out by the config. The listing for the
// person and the description for the model have to agree on that through every change.
TEST_F(ToolboxCommandTest, IncludeAdmitsOnlyWhatItNamesAndTheModelIsToldTheRest) {
    ASSERT_TRUE(mount_rows("include = [\"read_file\"]"));
    EXPECT_EQ(catalog_description(), std::nullopt) << "nothing kept out or switched off yet";
    add_tools({"bash", "read_file"});
    AgentRef agent = make("A");
    EXPECT_EQ(toolbox(agent, ""), "能调的(1):read_file\n配置排除的(1):tool-fs:bash —— 改配置才能放回来\n");
    EXPECT_EQ(catalog_description(),
              "TOOL CATALOG — some tools are not in this tree, so they are not yours to call and saying you have them "
              "would be wrong. Kept out by the config, and only the person editing it can change that: tool-fs:bash.");
    EXPECT_EQ(toolbox(agent, "off read_file"), "关掉了:read_file");
    // Both reasons are reported separately, since they differ in who can undo them: the config's
    // editor for `bash`, the person in the session for `read_file`.
    EXPECT_EQ(catalog_description(),
              "TOOL CATALOG — some tools are not in this tree, so they are not yours to call and saying you have them "
              "would be wrong. Kept out by the config, and only the person editing it can change that: tool-fs:bash. "
              "Turned off by the person for this session, who can put them back with `/toolbox on`: read_file.");

    // The command lists itself with its Chinese summary and usage, refuses images, and leaves with the row.
    auto commands = service::lookup_commands(core, root.realm());
    // The registry holds just the command the tools row added, which makes front() in the next
    // statement the toolbox command.
    ASSERT_EQ(commands->commands.read()->size(), 1u);
    CommandHandle command = commands->commands.read()->front();
    HarnessCommandSpec expected{"toolbox", "模型现在能调哪些工具,以及临时关掉/放回其中一些",
                                "[off|on <名字或 mcp__server__*>]"};
    EXPECT_EQ(command->spec(), expected);
    CommandResult with_image =
        run_async(command->run_with_images(agent, "", {kernel::ImageContent{"image/png", "AAAA"}}));
    ASSERT_FALSE(with_image);
    EXPECT_EQ(with_image.error().to_string(), "This command does not accept images");
    EXPECT_EQ(seams::switched_off_tool_names(*service::lookup_tools(core, root.realm())), Names{"read_file"})
        << "a refused run changes nothing";

    // Tearing down one fiber has to take back the command, the toolbox service and the description
    // together. The command registry itself lives on another fiber, so the handle taken earlier is
    // still good for checking that it is empty.
    plexus::fiber::tear_down(core.fibers, tools_fiber);
    EXPECT_TRUE(commands->commands.read()->empty());
    EXPECT_EQ(service::lookup_tools(core, root.realm()), nullptr);
    EXPECT_EQ(catalog_description(), std::nullopt);
}

// For the user tree a configured `user` comes first, then QUORVEL_HOME, then `.quorvel` under
// HOME. Blank values count as absent at every stage, so a QUORVEL_HOME of three spaces gives
// /home/ann/.quorvel.
TEST(ProductDirsRow, UserTreeAndNamesFromConfigurationAndEnvironment) {
    // In the last case `home_dir_name` is `.hm` and yet the user tree stays /home/ann/.quorvel:
    // the configured name does not feed into that path. The `unknown` key there is accepted
    // without an error.
    const struct {
        const char* what;
        EnvSnapshot::Map env;
        std::string config;
        std::string user_tree, project_dir, home_dir;
    } cases[] = {
        {"QUORVEL_HOME set", {{"HOME", "/home/ann"}, {"QUORVEL_HOME", "/srv/q"}}, "", "/srv/q", ".quorvel", ".quorvel"},
        {"QUORVEL_HOME unset", {{"HOME", "/home/ann"}}, "", "/home/ann/.quorvel", ".quorvel", ".quorvel"},
        {"QUORVEL_HOME blank", {{"HOME", "/home/ann"}, {"QUORVEL_HOME", "   "}}, "", "/home/ann/.quorvel", ".quorvel",
         ".quorvel"},
        {"QUORVEL_HOME empty", {{"HOME", "/home/ann"}, {"QUORVEL_HOME", ""}}, "", "/home/ann/.quorvel", ".quorvel",
         ".quorvel"},
        {"configured user wins", {{"HOME", "/home/ann"}, {"QUORVEL_HOME", "/srv/q"}}, "user = \"/data/u\"", "/data/u",
         ".quorvel", ".quorvel"},
        {"blank user is absent", {{"HOME", "/home/ann"}, {"QUORVEL_HOME", "/srv/q"}}, "user = \" \\t \"", "/srv/q",
         ".quorvel", ".quorvel"},
        {"empty names are absent", {{"HOME", "/home/ann"}},
         "project_dir_name = \"\"\nhome_dir_name = \"\"", "/home/ann/.quorvel", ".quorvel", ".quorvel"},
        {"names given", {{"HOME", "/home/ann"}},
         "project_dir_name = \".proj\"\nhome_dir_name = \".hm\"\nunknown = 1", "/home/ann/.quorvel", ".proj", ".hm"},
    };
    for (const auto& c : cases) {
        // The environment is passed in as a map, so the variables of the machine running the test
        // have no effect on the result.
        Tree tree = mount_tree({row_entry("product-dirs", "", c.config)}, EnvSnapshot::from_map(c.env));
        ASSERT_TRUE(tree.mounted) << c.what << ": " << failure(tree);
        auto dirs = service::require_product_dirs(*tree.app.core, plexus::kRootRealm);
        ASSERT_TRUE(dirs) << c.what;
        EXPECT_EQ((*dirs)->user_data_dir, c.user_tree) << c.what;
        EXPECT_EQ((*dirs)->project_dir_name, c.project_dir) << c.what;
        EXPECT_EQ((*dirs)->home_dir_name, c.home_dir) << c.what;
        // The row's default is the layout the rest of the program uses.
        if (c.config.empty()) {
            // Compared just for cases without configuration, because a configured `user` is meant
            // to differ from what the environment alone gives.
            EXPECT_EQ(product_dirs_row::default_user_tree(EnvSnapshot::from_map(c.env)),
                      config::product_dirs(EnvSnapshot::from_map(c.env)).user_data_dir);
        }
    }
}

TEST(ProductDirsRow, MountFailures) {
    const EnvSnapshot env = EnvSnapshot::from_map({{"HOME", "/home/ann"}});
    // A value of the wrong type stops the mount, unlike a blank string, which falls back to the
    // default.
    EXPECT_EQ(failure(mount_tree({row_entry("product-dirs", "", "user = 3")}, env)),
              "entry `product-dirs` failed to apply: bad config: invalid type: integer `3`, expected a string in `user`");
    EXPECT_EQ(failure(mount_tree({row_entry("product-dirs"), row_entry("dirs-again", "product-dirs")}, env)),
              "entry `dirs-again` failed to apply: service `product-dirs` is already provided by `product-dirs`; "
              "`dirs-again (product-dirs)` cannot claim it (unload the incumbent or isolate a realm)");
    // A row that needs the directories and mounts before them is told so.
    plexus::App app = plexus::context::new_root_context({}, {});
    auto missing = service::require_product_dirs(*app.core, plexus::kRootRealm);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "the `product-dirs` seam must be filled first");
}

}  // namespace registry_rows_test
}  // namespace quorvel::harness
