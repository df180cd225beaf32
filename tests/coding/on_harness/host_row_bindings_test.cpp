// The runtime's objects reach the mounted coding tree: the session's saved context block becomes
// the system prompt's environment section, and the settings files' bare denies keep tools out of
// the tree's catalogue.
#include <gtest/gtest.h>

#include <algorithm>

#include "assembly_fixture.hpp"
#include "base/async/runtime.hpp"
#include "coding/host_rows/session_context_row.hpp"
#include "harness/operations.hpp"
#include "harness/prompts.hpp"
#include "harness/seams.hpp"
#include "harness/toolbox.hpp"
#include "plexus/seams.hpp"
#include "plexus/service.hpp"

namespace quorvel::coding::on_harness::host_row_bindings_test {
namespace {

using quorvel::testing::ScratchDir;

// Mounts the real built-in rows on a scratch repository and checks what reaches the mounted tree
// from two host inputs: the pending session's saved context block and a settings file in the
// working directory. Both must be in place before the tree is resolved. The test then mounts the
// enabled rows and looks up the prompt and toolbox services through the root context, so the
// checks see what a mounted row would see.
TEST(HostRowBindings, TheSavedBlockAndTheSettingsFilesReachTheMountedTree) {
    ScratchDir scratch;
    test::TreeInputs in;
    in.working_dir = scratch / "repo";
    quorvel::testing::init_git_repo(in.working_dir);
    // A fatal failure inside a called helper only returns from that helper, so the test has to
    // stop itself here.
    ASSERT_FALSE(HasFatalFailure());
    in.home = scratch / "home";
    quorvel::testing::write_text(in.working_dir / ".claude" / "settings.json",
                                 R"({"permissions": {"deny": ["WebFetch"]}})");
    in.parts.session_context =
        std::make_shared<capabilities::session::context::SessionContext>(in.working_dir, in.home);
    parts::PendingSession pending;
    // The saved text names a branch and a directory that the scratch repository doesn't have, so
    // finding them later proves the block came from the session and not from a probe.
    pending.header.context = "=== SESSION CONTEXT ===\nWorking directory: /then\n\n=== GIT STATUS (snapshot at session "
                             "start, not live) ===\nBranch: saved-branch\nHEAD: abc first\n(working tree clean)\n(This is "
                             "a session-start snapshot — run `git status` for live state.)";
    in.parts.session.pending_session = pending;
    in.catalogue = builtin_catalogue();
    in.host_layer = builtin_host_layer();

    auto app = test::resolve_tree(in);
    ASSERT_TRUE(app) << app.error().message();
    async::Runtime rt{async::RuntimeOptions{1}};
    auto mounted = rt.block_on(plexus::mount_rows(*app, plexus::enabled_entries(*app)));
    ASSERT_TRUE(mounted) << mounted.error().message();
    for (std::string_view id : {"tools", "project-instructions"}) EXPECT_TRUE(app->mounted.contains(std::string(id))) << id;
    const plexus::Context root = app->root_context();

    EXPECT_EQ(plexus::service::lookup<host_rows::seams::LoadedContext>(root), in.parts.session_context);
    auto prompts = harness::service::lookup_system_prompt(root.core(), root.realm());
    ASSERT_TRUE(prompts);
    // A missing fragment turns into an empty string. That alone would satisfy the "Branch: main"
    // check below, so the saved-branch check is the one that proves the fragment exists.
    const std::string block = harness::seams::prompt_fragment_text(*prompts, "project-instructions").value_or("");
    EXPECT_NE(block.find("Branch: saved-branch"), std::string::npos) << block;
    EXPECT_EQ(block.find("Branch: main"), std::string::npos) << "git is not probed again: " << block;

    auto toolbox = harness::service::lookup_tools(root.core(), root.realm());
    ASSERT_TRUE(toolbox);
    EXPECT_EQ(harness::seams::toolbox_find(*toolbox, "web_fetch"), nullptr);
    const std::vector<std::string> kept_out = harness::seams::kept_out_tool_names(*toolbox);
    EXPECT_NE(std::find(kept_out.begin(), kept_out.end(), "tool-web:web_fetch"), kept_out.end())
        << "the web row offered it, and the bare deny kept it out";
    // A tool that no rule names is still found, so the null result above comes from the deny and
    // not from an empty toolbox.
    EXPECT_NE(harness::seams::toolbox_find(*toolbox, "read_file"), nullptr);
    // Stays empty if no knob text has the prefix, which then fails the search below.
    std::string settings;
    for (const std::string& text : harness::operations::collect(root, harness::DescriptionKind::Knob))
        if (text.starts_with("PERMISSION SETTINGS.")) settings = text;
    EXPECT_NE(settings.find("Existing files read: `" + (in.working_dir / ".claude" / "settings.json").string() + "`."),
              std::string::npos)
        << settings;
    // Unmounts while the runtime is still alive: it is declared after the app, so it would
    // otherwise be destroyed first.
    app->unmount_all();
}

}  // namespace
}  // namespace quorvel::coding::on_harness::host_row_bindings_test
