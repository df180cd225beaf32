// Mounting the coding tree of a plain checkout with the built-in catalogue: every row mounts
// except those waiting for a seam that only a row not built yet would fill.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <string_view>

#include "assembly_fixture.hpp"
#include "base/async/runtime.hpp"
#include "coding/on_harness/build_coding_app.hpp"
#include "plexus/seams.hpp"
#include "plexus/service.hpp"

namespace quorvel::coding::on_harness::test {
namespace {

using quorvel::testing::init_git_repo;
using quorvel::testing::ScratchDir;

// Seams no built row of the tree fills yet: `output-artifacts` is `tool-output-artifact`'s.
constexpr std::array<std::string_view, 1> kSeamsOfRowsNotBuiltYet{"output-artifacts"};

TEST(MountedTree, PlainCheckoutStallsOnlyOnSeamsOfRowsNotBuiltYet) {
    ScratchDir scratch;
    TreeInputs in;
    in.working_dir = scratch / "repo";
    init_git_repo(in.working_dir);
    ASSERT_FALSE(HasFatalFailure());
    in.home = scratch / "home";
    in.catalogue = builtin_catalogue();
    in.host_layer = builtin_host_layer();
    auto app = resolve_tree(in);
    ASSERT_TRUE(app) << app.error().message();
    ASSERT_TRUE(check_registered_entries(*app)) << "every enabled entry names a catalogue row";

    async::Runtime rt{async::RuntimeOptions{1}};
    auto mounted = rt.block_on(plexus::mount_rows(*app, plexus::enabled_entries(*app)));
    ASSERT_TRUE(mounted) << "no row may fail its mount: " << mounted.error().message();
    for (const auto& stalled : plexus::plugin::stalled_entries(*app)) {
        for (const auto& seam : stalled.missing)
            EXPECT_NE(std::find(kSeamsOfRowsNotBuiltYet.begin(), kSeamsOfRowsNotBuiltYet.end(), seam),
                      kSeamsOfRowsNotBuiltYet.end())
                << "`" << stalled.id << "` waits for `" << seam << "`";
    }
    for (std::string_view id : {"product-dirs", "tools", "llm", "fs", "shell", "agent-loop", "persona-quorvel"})
        EXPECT_TRUE(app->mounted.contains(std::string(id))) << id;
    EXPECT_NE(plexus::service::lookup<plexus::seams::Tools>(*app->core, plexus::kRootRealm), nullptr);
    app->unmount_all();
}

}  // namespace
}  // namespace quorvel::coding::on_harness::test
