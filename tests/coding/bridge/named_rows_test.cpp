// The host layer's named hook and middleware rows: ids, order, configuration, and that they mount.
#include "coding/host_rows/named_rows.hpp"

#include "bridge_fixture.hpp"
#include "coding/host_rows/kernel_hooks_row.hpp"
#include "coding/host_rows/kernel_middleware_row.hpp"
#include "harness/fixture.hpp"
#include "plexus/config_record.hpp"
#include "plexus/registry.hpp"

namespace quorvel::coding {
namespace {

// Flattens each entry to "id <- plugin", so one comparison covers the ids, the plugins and the
// order.
std::vector<std::string> ids_of(const std::vector<plexus::RowEntry>& entries) {
    std::vector<std::string> ids;
    for (const plexus::RowEntry& e : entries) ids.push_back(e.id + " <- " + e.plugin);
    return ids;
}

TEST(NamedRows, OneRowPerNameInNameOrderNoneForNamesMountedElsewhere) {
    host_rows::HookRegistry hooks;
    for (const char* name : {"todo-eager", "todo", "telemetry", "status-reminder", "native-snapshot"})
        hooks.insert(name, std::make_shared<kernel::Hook>());
    host_rows::MiddlewareRegistry middlewares;
    for (const char* name : {"tool-telemetry", "permission-rules", "git-push-label"})
        middlewares.insert(name, std::make_shared<kernel::ToolMiddleware>());
    middlewares.mark_mounted_elsewhere("permission-rules");

    EXPECT_EQ(ids_of(host_rows::named_hook_rows(hooks)),
              (std::vector<std::string>{"kernel-hooks-native-snapshot <- kernel-hooks",
                                        "kernel-hooks-status-reminder <- kernel-hooks",
                                        "kernel-hooks-telemetry <- kernel-hooks", "kernel-hooks-todo <- kernel-hooks",
                                        "kernel-hooks-todo-eager <- kernel-hooks"}));
    EXPECT_EQ(ids_of(host_rows::named_middleware_rows(middlewares)),
              (std::vector<std::string>{"kernel-middleware-git-push-label <- kernel-middleware",
                                        "kernel-middleware-tool-telemetry <- kernel-middleware"}));
    // An empty registry gives an empty list, not an error.
    EXPECT_TRUE(host_rows::named_hook_rows(host_rows::HookRegistry()).empty());
}

class NamedRowsMountTest : public bridge_testing::BridgeFixture {};

// The entries the host layer writes are the ones the rows read, whatever the name holds.
TEST_F(NamedRowsMountTest, TheEntriesMountTheirRows) {
    // A quote, a backslash and non-ASCII letters: pasted unescaped into a quoted configuration
    // value, the first two would break it or change the name.
    const std::string odd = "quote\" back\\slash ünï";
    auto hook = std::make_shared<bridge_testing::RecordingHook>();
    hooks->insert(odd, hook);
    middlewares->insert("git-push-label", std::make_shared<kernel::ToolMiddleware>());

    std::vector<plexus::RowEntry> entries = host_rows::named_hook_rows(*hooks);
    // The returned vector lives until the loop ends, so its entries can be moved out. Hook rows
    // come first, which the index below depends on.
    for (plexus::RowEntry& e : host_rows::named_middleware_rows(*middlewares)) entries.push_back(std::move(e));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].id, "kernel-hooks-" + odd);
    // Reads the configuration back as the row's own record type, so the name has to survive both
    // writing and parsing.
    auto read = plexus::row_config::read_record<host_rows::NamedHook>(entries[0].config);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->record.hook, odd);

    plexus::PluginRegistry plugins;
    plexus::plugin::register_plugin(plugins, host_rows::kernel_hooks_row(hooks));
    plexus::plugin::register_plugin(plugins, host_rows::kernel_middleware_row(middlewares));
    // A separate app rather than the fixture's, so the count at the end covers these two rows
    // alone.
    plexus::App tree = plexus::context::new_root_context(std::move(plugins), {});
    plexus::Context tree_root = tree.root_context();
    // The fixture's toolbox is offered to the new tree before its rows are mounted.
    ASSERT_TRUE(plexus::service::fill<plexus::seams::Tools>(tree_root, toolbox));
    auto mounted = harness::testing::run_async(plexus::mount_rows(tree, entries));
    ASSERT_TRUE(mounted) << mounted.error().to_string();
    // One hook row and one middleware row, both from the generated entries without any change.
    EXPECT_EQ(tree.mounted.size(), 2u);
}

}  // namespace
}  // namespace quorvel::coding
