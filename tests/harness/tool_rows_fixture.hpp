// Shared pieces of the tool and world row tests: a realm with a toolbox, a prompt registry and
// the product directories, and mounting a row under a fiber named after it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "../base/temp_dir.hpp"
#include "base/async/runtime.hpp"
#include "base/toml/document.hpp"
#include "config/product_dirs.hpp"
#include "harness/plugins/tool_rows.hpp"
#include "harness/prompts.hpp"
#include "harness/seams.hpp"
#include "harness/toolbox.hpp"
#include "plexus/app.hpp"
#include "plexus/core.hpp"
#include "plexus/fiber.hpp"
#include "plexus/service.hpp"
#include "fixture.hpp"

namespace quorvel::harness::testing {

// A row configuration that is a single value (an array, a number) instead of a table.
inline plexus::RowConfig config_value(std::string_view text) {
    // A TOML document is a table at its top level, so a bare value cannot be parsed alone. The
    // text becomes the value of the single key `v`: `[true]` is parsed as `v = [true]`, and only
    // what stands under `v` goes into the row's configuration.
    auto parsed = toml::parse("v = " + std::string(text));
    EXPECT_TRUE(parsed.has_value()) << text;
    return plexus::RowConfig(std::make_shared<const toml::Value>(*parsed->find("v")));
}

// SetUp fills every seam the helpers know, so a test body starts with a realm in which `tool-bash`
// and `tool-fs` can mount. Tests that need a seam to be absent build a new app and call the fill
// helpers they want themselves.
class ToolRowsFixture : public ::testing::Test {
protected:
    async::Runtime rt{async::RuntimeOptions{2}};
    plexus::App app = plexus::context::new_root_context({}, {});
    // Taken from `app`, so a test that assigns a new `app` has to assign `root` again too; the
    // fill helpers and `fiber_for` work on `root`.
    plexus::Context root = app.root_context();
    // Owned by the fixture and not by the realm: it keeps its entries when a test replaces `app`,
    // and can still be inspected after the rows are unmounted.
    std::shared_ptr<Toolbox> toolbox =
        std::make_shared<Toolbox>(std::vector<std::string>{}, std::vector<std::string>{}, nullptr, nullptr);
    std::shared_ptr<PromptRegistry> prompts = seams::new_prompt_registry();
    testing_support::TempDir dir;

    void fill_tools_and_prompts() {
        // A failed ASSERT returns from this helper only; the calling test goes on.
        ASSERT_TRUE(plexus::service::fill<plexus::seams::Tools>(root, toolbox));
        ASSERT_TRUE(plexus::service::fill<plexus::seams::SystemPrompt>(root, prompts));
    }
    void fill_product_dirs() {
        auto dirs = std::make_shared<config::ProductDirs>(config::ProductDirs{dir / "home", ".quorvel", ".quorvel"});
        ASSERT_TRUE(plexus::service::fill<seams::ProductDirsSeam>(root, dirs));
    }
    void SetUp() override {
        fill_tools_and_prompts();
        fill_product_dirs();
    }

    // A fiber labelled with the row's id, as the row tree mounts it.
    plexus::Context fiber_for(const plexus::Plugin& row) {
        const std::string id(row.id());
        return root.with_fiber(plexus::fiber::spawn(app.core->fibers, id, id));
    }
    // Spawns a new fiber on each call, then blocks until the row's mount coroutine ends, so test
    // bodies stay synchronous.
    Result<void> mount(const std::shared_ptr<plexus::Plugin>& row, plexus::RowConfig config = {}) {
        return rt.block_on(row->mount(fiber_for(*row), config));
    }
    // Success gives the text `(mounted)`, so a table can compare one string for both outcomes and
    // an unexpected success shows up readably.
    std::string mount_error(const std::shared_ptr<plexus::Plugin>& row, plexus::RowConfig config = {}) {
        auto mounted = mount(row, std::move(config));
        return mounted ? std::string("(mounted)") : mounted.error().to_string();
    }

    std::vector<std::string> tool_names() const { return seams::enabled_tool_names(*toolbox); }
    kernel::ToolHandle tool(std::string_view name) const { return seams::toolbox_find(*toolbox, name); }
    std::optional<std::string> fragment(std::string_view key) const { return seams::prompt_fragment_text(*prompts, key); }
    // Gives -1 when no fragment has the key, which differs from the 50 and 51 the row tests
    // expect.
    std::int32_t fragment_order(std::string_view key) const {
        for (const auto& f : *prompts->fragments.read())
            if (f.key == key) return f.order;
        return -1;
    }
    kernel::ToolResult run(const kernel::ToolHandle& t, std::string arguments) {
        // The temporary folder is the tool's working directory, so a relative path in the
        // arguments, such as `p.diff`, is found there.
        kernel::ToolContext context{dir.path(), nullptr, {}};
        return rt.block_on(t->execute(std::move(arguments), context));
    }
};

}  // namespace quorvel::harness::testing
