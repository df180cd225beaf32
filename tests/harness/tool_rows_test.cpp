// The tool rows: which tools `tool-bash`, `tool-fs` and their world-routed twins register, in
// which order, with which descriptions and guidance, and how their mounts fail.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "../support/env_of.hpp"
#include "capabilities/shell/shell_backend.hpp"
#include "capabilities/shell/shell_seam.hpp"
#include "capabilities/tools/artifact_store.hpp"
#include "capabilities/tools/bash_tool.hpp"
#include "capabilities/tools/output_artifacts_seam.hpp"
#include "capabilities/tools/search_tool.hpp"
#include "capabilities/world/fs_seam.hpp"
#include "capabilities/world/local_world.hpp"
#include "capabilities/world/opener.hpp"
#include "harness/agent.hpp"
#include "harness/plugins/tool_rows_detail.hpp"
#include "harness/plugins/tool_rows_pending.hpp"
#include "plexus/config_record.hpp"
#include "plexus/registry.hpp"
#include "tool_rows_fixture.hpp"

namespace quorvel::harness {
namespace {

using namespace testing;
namespace fs = std::filesystem;
namespace shell = capabilities::shell;
using Names = std::vector<std::string>;

const fs::path kPwshStubDir = fs::path(QUORVEL_SOURCE_DIR) / "tests/peers/pwsh";

// This machine's bash, with PowerShell looked for only where `path` says.
tool_rows::ShellPtr bash_with_path(std::string path) {
    return std::make_shared<shell::GitBashShell>(test_support::env_of({{"PATH", std::move(path)}}));
}
// The stub folder comes first, so its `pwsh` is found ahead of one that the system folders may
// hold.
tool_rows::ShellPtr bash_with_pwsh() { return bash_with_path(kPwshStubDir.string() + ":/usr/bin:/bin"); }
// The cases built on this need both folders to be without a `pwsh`.
tool_rows::ShellPtr bash_without_pwsh() { return bash_with_path("/usr/bin:/bin"); }

// A shell of another world: its own name, a refusal for every command, and optionally a PowerShell.
class ForeignShell final : public shell::ShellBackend {
public:
    // Without an argument the companion is null, which stands for a world that has no PowerShell.
    explicit ForeignShell(std::shared_ptr<shell::ShellBackend> companion = nullptr) : companion_(std::move(companion)) {}
    std::string describe() const override { return "the sandbox's cmd"; }
    std::string display_name() const override { return "cmd.exe"; }
    // The PowerShell of this world travels with its shell: when it is set, `tool-bash-world`
    // registers `pwsh` and `pwsh_start` as well.
    async::Task<std::shared_ptr<shell::ShellBackend>> companion() const override { co_return companion_; }
    // The refusal is returned as a value and not thrown. The bash tool turns it into an error
    // result that carries this message, which is what the test looks for.
    async::Task<shell::SpawnOutcome> spawn(std::string, shell::SpawnOptions) const override {
        co_return shell::ShellSpawnError{shell::ShellSpawnError::Kind::Unsupported, "the sandbox runs nothing today"};
    }

private:
    std::shared_ptr<shell::ShellBackend> companion_;
};

// Building the arguments as JSON escapes quotes and backslashes in the command. A list holding one
// pair that starts with a string is read as an object, so `echo hi` gives `{"command":"echo hi"}`.
std::string command_args(const std::string& command) { return nlohmann::json{{"command", command}}.dump(); }

using ToolRows = ToolRowsFixture;

// Mounts the row once per shell into the same toolbox. The expected names are in alphabetical
// order, so they do not show what was registered first; the next test does that by making `bash`
// clash.
TEST_F(ToolRows, ToolBashOffersPwshFirstOnlyWhenPowerShellIsFound) {
    struct Case {
        std::string name;
        tool_rows::ShellPtr shell;
        Names tools;
    };
    const std::vector<Case> cases{
        {"no PowerShell on PATH", bash_without_pwsh(), {"bash", "bash_kill", "bash_poll", "bash_start"}},
        {"the pwsh stand-in on PATH", bash_with_pwsh(),
         {"bash", "bash_kill", "bash_poll", "bash_start", "pwsh", "pwsh_start"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case's fiber is never torn down, so its tools would still be there and this
        // mount would fail on a name already registered.
        toolbox->entries.write()->clear();
        ASSERT_TRUE(mount(tool_rows::tool_bash_row(c.shell)));
        EXPECT_EQ(tool_names(), c.tools);
        // No row has filled the output artifacts seam here, hence the description for a shell
        // without a store.
        EXPECT_EQ(tool("bash")->description(), capabilities::tools::bash_description(true, /*has_store=*/false));
        EXPECT_EQ(fragment_order("tool-bash"), 51);
        // `rfind` with position 0 can match only at index 0, so a result of 0 means the text
        // starts with this sentence.
        EXPECT_EQ(fragment("tool-bash")->rfind("Use `bash` for builds, tests, and git.", 0), 0u);
        // The shell has to work out the sum: `42` does not occur in the command, so finding it in
        // the output shows that the command was run and not merely repeated.
        const auto out = run(tool("bash"), command_args("echo $((6*7))"));
        EXPECT_FALSE(out.is_error) << out.output;
        EXPECT_NE(out.output.find("42"), std::string::npos) << out.output;
    }

    // The pwsh tool runs on the PowerShell the probe found, under a description naming it.
    auto pwsh = tool("pwsh");
    // Still registered from the last case, because the loop clears the toolbox only before a
    // mount. The case with PowerShell therefore has to stay last in the table.
    ASSERT_NE(pwsh, nullptr);
    const std::string description = pwsh->description();
    // The test hands the row no version, so the `7.4.1` in this text comes from probing the stub.
    EXPECT_EQ(description.rfind("Execute a PowerShell command directly in PowerShell 7.4.1 on this machine (not Bash "
                                "or sh). Each call starts a fresh noninteractive process with no profile. Use native "
                                "POSIX paths,",
                                0),
              0u)
        << description;
    // PowerShell has no poll or kill tool of its own, as the list of names above shows, so its
    // description must send the model to the bash ones.
    EXPECT_TRUE(description.ends_with("Use pwsh_start for long jobs, then bash_poll/bash_kill for their job IDs."));
    EXPECT_EQ(tool("pwsh_start")->description(),
              "Start a background PowerShell job; use bash_poll/bash_kill for its job ID. " + description);
    // `Get-Date` as a command only reads the clock, yet the tool counts it as mutating.
    EXPECT_TRUE(pwsh->is_mutating(command_args("Get-Date")));
    const auto out = run(pwsh, command_args("echo from-the-host"));
    EXPECT_FALSE(out.is_error) << out.output;
    EXPECT_NE(out.output.find("from-the-host"), std::string::npos) << out.output;
}

TEST_F(ToolRows, PowerShellToolsAreRegisteredBeforeBashAndStayWhenBashIsTaken) {
    // Another row already holds `bash`: the PowerShell tools, registered first, stay; the mount
    // fails with the toolbox's text and adds no guidance.
    struct Taken final : kernel::AgentTool {
        // Only the name matters for the clash; the description lets the test tell later whose
        // `bash` is in the toolbox.
        std::string name() const override { return "bash"; }
        std::string description() const override { return "someone else's bash"; }
        nlohmann::ordered_json input_schema() const override { return {}; }
        std::string permission_key(std::string_view) const override { return ""; }
        boost::asio::awaitable<kernel::ToolResult> execute(std::string, const kernel::ToolContext&) override {
            co_return kernel::ToolResult{};
        }
    };
    // Inserted straight into the toolbox under a holder name, with no fiber behind it, so no
    // fiber's end can withdraw it during the test.
    ASSERT_TRUE(seams::toolbox_insert(*toolbox, "other-row", std::make_shared<Taken>()));
    EXPECT_EQ(mount_error(tool_rows::tool_bash_row(bash_with_pwsh())),
              "tool `bash` is already registered; disable the row that owns it before mounting another");
    // `bash` here is the other row's. The failure also keeps out `bash_start`, `bash_poll` and
    // `bash_kill`, while the two PowerShell tools are not rolled back by the failed mount.
    EXPECT_EQ(tool_names(), (Names{"bash", "pwsh", "pwsh_start"}));
    EXPECT_EQ(tool("bash")->description(), "someone else's bash");
    EXPECT_EQ(fragment("tool-bash"), std::nullopt);
}

// One tool handle is fetched and asked for its description three times, while the store is absent,
// present and absent again. The answers can only differ if the tool looks the seam up on each call
// and keeps no copy from its mount.
TEST_F(ToolRows, ShellToolsFindTheArtifactStoreWhenAsked) {
    ASSERT_TRUE(mount(tool_rows::tool_bash_row(bash_without_pwsh())));
    auto bash = tool("bash");
    EXPECT_EQ(bash->description(), capabilities::tools::bash_description(true, /*has_store=*/false));

    // Filled after the mount, withdrawn again: each description follows the seam as it is now.
    const plexus::Context artifacts_row = root.with_fiber(plexus::fiber::spawn(app.core->fibers, "artifacts", "artifacts"));
    // Filled through a fiber of its own instead of `root`, so that ending this fiber can take the
    // store away again.
    ASSERT_TRUE(plexus::service::fill<plexus::seams::OutputArtifactsSeam>(
        artifacts_row, std::make_shared<plexus::OutputArtifacts>(dir / "artifacts")));
    EXPECT_EQ(bash->description(), capabilities::tools::bash_description(true, /*has_store=*/true));
    // Ends only the fiber that filled the seam. The `bash` tool belongs to another fiber and stays
    // registered.
    plexus::fiber::tear_down(app.core->fibers, artifacts_row.fiber());
    EXPECT_EQ(bash->description(), capabilities::tools::bash_description(true, /*has_store=*/false));
}

TEST_F(ToolRows, ToolFsRegistersTheFileToolsItHasWithItsConfiguration) {
    struct Case {
        std::string name;
        plexus::RowConfig config;
        std::string error;  // empty: mounts
        bool vision;
    };
    // A table is read by key and ignores unknown ones such as `zoom`. An array is read by
    // position: `[]` leaves `vision` at its default of false, `[true]` sets it, and `[true,
    // false]` is refused because the row has a single field. A bare value is neither form and
    // fails.
    const std::vector<Case> cases{
        {"no configuration", {}, "", false},
        {"vision with an unknown key", config_of("vision = true\nzoom = 2"), "", true},
        {"an empty array", config_value("[]"), "", false},
        {"an array of the one value", config_value("[true]"), "", true},
        {"an array of two booleans", config_value("[true, false]"),
         "bad config: invalid length 2, expected fewer elements in array", false},
        {"a bare boolean", config_value("true"), "bad config: invalid type: boolean `true`, expected struct Row", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Earlier cases leave their tools and guidance behind. Without clearing both, the second
        // good case would fail on `read_file`, and a failing case would seem to have added
        // guidance.
        toolbox->entries.write()->clear();
        prompts->fragments.write()->clear();
        auto mounted = mount(tool_rows::tool_fs_row(), c.config);
        if (!c.error.empty()) {
            EXPECT_EQ(mounted ? "(mounted)" : mounted.error().to_string(), c.error);
            // The configuration is checked before anything is registered, so a bad one leaves
            // neither tools nor guidance.
            EXPECT_EQ(tool_names(), Names{});
            EXPECT_EQ(fragment("tool-fs"), std::nullopt);
            continue;
        }
        // The streamed text is evaluated only when the assertion fails, so `error()` is not called
        // on a successful mount.
        ASSERT_TRUE(mounted) << mounted.error().to_string();
        // The local row has no `search_replace`; the routed `tool-fs-world` does.
        EXPECT_EQ(tool_names(), (Names{"edit_file", "list_directory", "read_file", "write_file"}));
        // The setting shows in the description the model reads: the sentence about images is there
        // exactly when `vision` is on.
        EXPECT_EQ(tool("read_file")->description().find("You can see images") != std::string::npos, c.vision);
        EXPECT_EQ(fragment_order("tool-fs"), 50);
    }
}

TEST_F(ToolRows, MountsFailWithTheMissingSeamBeforeRegisteringAnything) {
    struct Case {
        std::string name;
        std::shared_ptr<plexus::Plugin> row;
        bool tools, dirs;
        std::string error;
    };
    const std::string no_dirs = "the `product-dirs` seam must be filled first";
    // Each case withholds one seam. The two world rows get the tools and the product directories,
    // so the only thing left for them to miss is the seam of their world.
    const std::vector<Case> cases{
        {"tool-bash without product-dirs", tool_rows::tool_bash_row(bash_with_pwsh()), true, false, no_dirs},
        {"tool-bash without tools", tool_rows::tool_bash_row(bash_without_pwsh()), false, true,
         "service `tools` is not provided"},
        {"tool-fs without product-dirs", tool_rows::tool_fs_row(), true, false, no_dirs},
        {"tool-fs-world without fs", tool_rows::tool_fs_world_row(), true, true, "service `fs` is not provided"},
        {"tool-bash-world without shell", tool_rows::tool_bash_world_row(), true, true,
         "service `shell` is not provided"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Seams filled for one case, or by SetUp, would hide a missing one in the next, so each
        // case starts with an empty realm. `root` must be taken again from the new app.
        app = plexus::context::new_root_context({}, {});
        root = app.root_context();
        if (c.tools) fill_tools_and_prompts();
        if (c.dirs) fill_product_dirs();
        toolbox->entries.write()->clear();
        EXPECT_EQ(mount_error(c.row), c.error);
        // The first case has a PowerShell at hand, so an empty list also shows that the seams are
        // checked before `pwsh` is registered. Otherwise it would have stayed, as it does when
        // `bash` is taken.
        EXPECT_EQ(tool_names(), Names{});
    }
}

// One row provides the world and another routes the file tools through it. Reading works, both
// ways of writing fail, and the file on disk is compared at the end to show that neither attempt
// reached it.
TEST_F(ToolRows, FileToolsOverAReadOnlyWorldAreRefusedByTheWorld) {
    const fs::path project = dir / "project";
    fs::create_directories(project);
    testing_support::write_plain(project / "notes.txt", "kept\n");
    // This row fills the `fs` seam, so it has to be mounted first; `tool-fs-world` fails with a
    // missing service without it.
    ASSERT_TRUE(mount(tool_rows::fs_readonly_row(), config_of("root = \"" + project.string() + "\"")));
    ASSERT_TRUE(mount(tool_rows::tool_fs_world_row()));

    EXPECT_EQ(tool_names(), (Names{"edit_file", "list_directory", "read_file", "search_replace", "write_file"}));
    // The text after the colon is the world's own account of itself, with its root, so guidance
    // differs from world to world.
    EXPECT_EQ(fragment("tool-fs-world"), "Files you read and write live in this execution world: local (read-only) at " +
                                             project.string() +
                                             ". Read a file before editing it, and prefer `edit_file` over rewriting "
                                             "a whole file.");
    EXPECT_EQ(fragment_order("tool-fs-world"), 50);

    const std::string target = (project / "notes.txt").string();
    // The target exists and lies inside the root, so neither a missing file nor the root's
    // boundary can be the cause of the refusal.
    const auto written = run(tool("write_file"), nlohmann::json{{"file_path", target}, {"content", "lost"}}.dump());
    EXPECT_TRUE(written.is_error);
    EXPECT_NE(written.output.find("this filesystem world is read-only"), std::string::npos) << written.output;
    // The search itself succeeds, since reading is allowed and `kept` is in the file; the tool
    // fails only when it writes the result back. Just the start of the message is compared, up to
    // where the reason for the failure begins.
    const auto replaced = run(tool("search_replace"),
                              nlohmann::json{{"search", "kept"}, {"replace", "lost"}, {"path", project.string()}}.dump());
    EXPECT_TRUE(replaced.is_error);
    EXPECT_TRUE(replaced.output.starts_with("search_replace: failed to write " + target + ": ")) << replaced.output;
    // Read straight from the disk and not through a tool, so the check does not rest on the world
    // being tested.
    EXPECT_EQ(testing_support::read_file(project / "notes.txt"), "kept\n");
    const auto read = run(tool("read_file"), nlohmann::json{{"file_path", target}}.dump());
    EXPECT_FALSE(read.is_error) << read.output;
    EXPECT_NE(read.output.find("kept"), std::string::npos);

    // The local file tools beside the routed ones: the names clash and the second row fails.
    EXPECT_EQ(mount_error(tool_rows::tool_fs_row()),
              "tool `read_file` is already registered; disable the row that owns it before mounting another");
    // The row fails on its tools before it adds guidance, so the model is not told about tools
    // that this row did not register.
    EXPECT_EQ(fragment("tool-fs"), std::nullopt);
}

TEST_F(ToolRows, ShellToolsOfAnotherWorldRunOnItsShellAndNameIt) {
    // Built from an explicit path and version, so no PATH search takes part in this test.
    auto pwsh_host = std::make_shared<shell::PowerShellShell>(kPwshStubDir / "pwsh", "7.4.1");
    const plexus::Context shell_row = root.with_fiber(plexus::fiber::spawn(app.core->fibers, "sandbox", "sandbox"));
    ASSERT_TRUE(plexus::service::fill<plexus::seams::ShellSeam>(
        shell_row, std::make_shared<plexus::Shell>(std::make_shared<ForeignShell>(pwsh_host))));
    ASSERT_TRUE(mount(tool_rows::tool_bash_world_row()));

    // The two PowerShell tools are here because the foreign shell hands over a companion; the row
    // itself was given no shell.
    EXPECT_EQ(tool_names(), (Names{"bash", "bash_kill", "bash_poll", "bash_start", "pwsh", "pwsh_start"}));
    // The guidance uses the shell's `display_name`, `cmd.exe`, and not the longer `describe` text.
    EXPECT_EQ(fragment("tool-bash-world")->rfind("Shell commands run through: cmd.exe. Quote paths that contain spaces.", 0),
              0u);
    EXPECT_EQ(fragment_order("tool-bash-world"), 51);
    const auto out = run(tool("bash"), command_args("echo hi"));
    EXPECT_TRUE(out.is_error);
    EXPECT_NE(out.output.find("the sandbox runs nothing today"), std::string::npos) << out.output;
    // The same world's main shell refuses every command, yet this one runs: `pwsh` uses the
    // companion backend and does not pass through `bash`.
    const auto host = run(tool("pwsh"), command_args("echo via-the-sandbox-pwsh"));
    EXPECT_NE(host.output.find("via-the-sandbox-pwsh"), std::string::npos) << host.output;
}

// Mounts the rows through the row tree instead of one by one, then crosses the two worlds: the
// file tool writes, bash reads the same file, and unmounting must leave the toolbox and the prompt
// as empty as before.
TEST_F(ToolRows, ARowTreeOfWorldAndRoutedRowsWritesAFileAndReadsItWithBash) {
    plexus::PluginRegistry registry;
    // Registering makes all the capability rows known, but only the four listed in `entries` are
    // mounted.
    for (auto& row : tool_rows::capability_rows()) plexus::plugin::register_plugin(registry, row);
    const fs::path project = dir / "project";
    fs::create_directories(project);
    auto entry = [](std::string id, plexus::RowConfig config = {}) {
        return plexus::RowEntry{id, id, std::move(config), false};
    };
    // Listed before the rows they need: mounting waits for `fs` and `shell`.
    std::vector<plexus::RowEntry> entries{entry("tool-bash-world"), entry("tool-fs-world"),
                                          entry("fs-local", config_of("root = \"" + project.string() + "\"")),
                                          entry("bash-local")};
    // The new app replaces the one that SetUp filled, so the toolbox, the prompts and the product
    // directories have to be provided again on the new `root` before the rows are mounted.
    app = plexus::context::new_root_context(std::move(registry), entries);
    root = app.root_context();
    fill_tools_and_prompts();
    fill_product_dirs();
    auto mounted = rt.block_on(plexus::mount_rows(app, plexus::enabled_entries(app)));
    ASSERT_TRUE(mounted) << mounted.error().to_string();

    EXPECT_EQ(fragment("tool-fs-world")->rfind(
                  "Files you read and write live in this execution world: local at " + project.string() + ". ", 0),
              0u);
    EXPECT_EQ(fragment("tool-bash-world")->rfind("Shell commands run through: bash.", 0), 0u);
    const auto written = run(tool("write_file"),
                             nlohmann::json{{"file_path", (project / "hello.txt").string()}, {"content", "hello\n"}}.dump());
    EXPECT_FALSE(written.is_error) << written.output;
    // This path is in the test's temporary folder but beside `project`, the world's root. The
    // refusal therefore comes from the root's boundary, and the next check makes sure no file was
    // left behind.
    const auto outside = run(tool("write_file"),
                             nlohmann::json{{"file_path", (dir / "escape.txt").string()}, {"content", "x"}}.dump());
    EXPECT_TRUE(outside.is_error);
    EXPECT_FALSE(fs::exists(dir / "escape.txt"));
    // The path is put in single quotes so that bash takes it as one word even if it contains
    // spaces.
    const auto read = run(tool("bash"), command_args("cat '" + (project / "hello.txt").string() + "'"));
    EXPECT_FALSE(read.is_error) << read.output;
    EXPECT_NE(read.output.find("hello"), std::string::npos) << read.output;

    // Ends the rows' fibers, which withdraws their tools and guidance. The toolbox and the prompt
    // registry are the fixture's own, so they can still be read afterwards.
    app.unmount_all();
    EXPECT_EQ(tool_names(), Names{});
    EXPECT_EQ(fragment("tool-fs-world"), std::nullopt);
}

TEST_F(ToolRows, RowsCheckTheirSeamsAndConfigurationAndLeaveOutToolsNotBuiltYet) {
    struct Case {
        std::string name;
        std::shared_ptr<plexus::Plugin> row;
        plexus::RowConfig config;
        bool dirs, fs, opener;
        std::string error;  // empty: mounts
        Names registered = {};
        // Null is a check too: the row must then have added no guidance under any key.
        std::optional<std::string> fragment_key = std::nullopt;
    };
    // The cases settle which seams a row needs and which it asks for first. `tool-patch` with
    // neither seam reports `fs`, so that one is looked up before the product directories.
    // `tool-open-file` fails with everything but an opener and mounts with only an opener beside
    // the toolbox and prompts.
    const std::vector<Case> cases{
        {"tool-ast-grep needs no product-dirs", tool_rows::tool_ast_grep_row(), {}, false, false, false, "",
         {"ast_grep"}, "tool-ast-grep"},
        {"tool-patch looks for fs before product-dirs", tool_rows::tool_patch_row(), {}, false, false, false,
         "service `fs` is not provided"},
        {"tool-patch", tool_rows::tool_patch_row(), {}, true, true, false, "", {"apply_patch", "import_patch"}},
        {"tool-open-file without an opener", tool_rows::tool_open_file_row(), {}, true, true, false,
         "service `opener` is not provided"},
        {"tool-open-file", tool_rows::tool_open_file_row(), {}, false, false, true, "", {"open_file"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app = plexus::context::new_root_context({}, {});
        root = app.root_context();
        fill_tools_and_prompts();
        toolbox->entries.write()->clear();
        prompts->fragments.write()->clear();
        if (c.dirs) fill_product_dirs();
        if (c.fs) {
            // An unfenced world has no root folder to keep to; the row only needs the seam to be
            // filled, as no tool is run here.
            auto world = std::make_shared<plexus::World>(capabilities::world::LocalWorld::unfenced());
            ASSERT_TRUE(plexus::service::fill<plexus::seams::Fs>(root, world));
        }
        if (c.opener) {
            auto opener = std::make_shared<capabilities::world::DesktopOpener>();
            ASSERT_TRUE(plexus::service::fill<plexus::seams::OpenerSeam>(root, opener));
        }
        EXPECT_EQ(mount_error(c.row, c.config), c.error.empty() ? "(mounted)" : c.error);
        // A tool still to come is left out, and a row left with none says nothing to the model.
        EXPECT_EQ(tool_names(), c.registered);
        if (c.fragment_key) {
            EXPECT_NE(fragment(*c.fragment_key), std::nullopt);
        } else {
            // The whole list is compared, so guidance added under an unexpected key would be
            // caught as well.
            EXPECT_EQ(*prompts->fragments.read(), std::vector<PromptFragment>{});
        }
    }
}

TEST_F(ToolRows, SearchRowsRegisterGrepAndGlobWithTheRowsWalkOptions) {
    struct Case {
        std::string name;
        std::shared_ptr<plexus::Plugin> row;
        plexus::RowConfig config;
        bool dirs, fs;
        std::string error;  // empty: mounts
        // The expected walk options count only for cases that mount; failing cases leave the loop
        // before they are read.
        std::uint64_t timeout_secs = 0, max_entries = 0;
        bool respect_gitignore = true, include_hidden = false;
    };
    // Two cases trace how settings arrive. A timeout of 0 is raised to 1 and 5,000,000 entries are
    // cut to 1,000,000. The array `[false, true]` fills the first two fields, `respect_gitignore`
    // and `include_hidden`, and leaves the budgets at their defaults of 30 and 100,000.
    const std::vector<Case> cases{
        {"tool-search", tool_rows::tool_search_row(), config_of("timeout_secs = 0\nmax_entries = 5000000"), true,
         false, "", 1, 1'000'000, true, false},
        {"tool-search given a number", tool_rows::tool_search_row(), config_value("5"), true, false,
         "bad tool-search config: invalid type: integer `5`, expected struct WalkOptions"},
        {"tool-search without product-dirs", tool_rows::tool_search_row(), {}, false, false,
         "the `product-dirs` seam must be filled first"},
        {"tool-search-world with a bad flag", tool_rows::tool_search_world_row(), config_of("include_hidden = 1"), true,
         true, "bad tool-search-world config: invalid type: integer `1`, expected a boolean in `include_hidden`"},
        {"tool-search-world without fs", tool_rows::tool_search_world_row(), {}, true, false,
         "service `fs` is not provided"},
        {"tool-search-world", tool_rows::tool_search_world_row(), config_value("[false, true]"), true, true, "", 30,
         100'000, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app = plexus::context::new_root_context({}, {});
        root = app.root_context();
        fill_tools_and_prompts();
        if (c.dirs) fill_product_dirs();
        toolbox->entries.write()->clear();
        prompts->fragments.write()->clear();
        // Kept in a variable because the check at the end compares this very object with the one
        // the tool holds.
        auto fs_world = capabilities::world::LocalWorld::unfenced();
        if (c.fs) ASSERT_TRUE(plexus::service::fill<plexus::seams::Fs>(root, std::make_shared<plexus::World>(fs_world)));
        EXPECT_EQ(mount_error(c.row, c.config), c.error.empty() ? "(mounted)" : c.error);
        if (!c.error.empty()) {
            EXPECT_EQ(tool_names(), Names{});
            EXPECT_EQ(*prompts->fragments.read(), std::vector<PromptFragment>{});
            continue;
        }
        EXPECT_EQ(tool_names(), (Names{"glob", "grep"}));
        for (const char* name : {"glob", "grep"}) {
            // The toolbox hands out the general tool type; the walk options and the world can be
            // read only from `SearchTool`, the class behind both names.
            auto search = std::dynamic_pointer_cast<capabilities::tools::SearchTool>(tool(name));
            ASSERT_NE(search, nullptr) << name;
            const auto& walk = search->walk_defaults();
            EXPECT_EQ(walk.timeout_secs, c.timeout_secs);
            EXPECT_EQ(walk.max_entries, c.max_entries);
            EXPECT_EQ(walk.respect_gitignore, c.respect_gitignore);
            EXPECT_EQ(walk.include_hidden, c.include_hidden);
            // The routed row must search the world that was filled in, and the local row must not
            // hold it, so the comparison has to come out equal to `fs`.
            EXPECT_EQ(search->world() == fs_world, c.fs) << name;
        }
    }
}

// Needs no realm: it reads a configuration and converts it, without mounting a row.
TEST(WalkOptionsRow, ReadingsAreBroughtIntoTheWalksBounds) {
    struct Case {
        std::string name;
        plexus::RowConfig config;
        std::uint64_t timeout_secs, max_entries;
        bool respect_gitignore, include_hidden, follow_symlinks;
    };
    // The values sit at the edges: 0 rises to 1 for both budgets, 301 seconds falls to 300, and
    // 5,000,000 entries fall to 1,000,000. The array shows the field order: gitignore, hidden
    // files, symlinks, timeout, entries.
    const std::vector<Case> cases{
        {"defaults", {}, 30, 100000, true, false, false},
        {"zero budgets", config_of("timeout_secs = 0\nmax_entries = 0"), 1, 1, true, false, false},
        {"budgets above the caps", config_of("timeout_secs = 301\nmax_entries = 5000000"), 300, 1000000, true, false,
         false},
        {"an array in key order", config_value("[false, true, true, 5, 10]"), 5, 10, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = plexus::row_config::read_record<tool_rows::detail::WalkOptionsRow>(c.config);
        ASSERT_TRUE(read);
        // Reading and bounding are separate steps. A budget of 0 is therefore no reading error; it
        // is corrected only here.
        const auto options = tool_rows::detail::walk_options(read->record);
        EXPECT_EQ(options.timeout_secs, c.timeout_secs);
        EXPECT_EQ(options.max_entries, c.max_entries);
        EXPECT_EQ(options.respect_gitignore, c.respect_gitignore);
        EXPECT_EQ(options.include_hidden, c.include_hidden);
        EXPECT_EQ(options.follow_symlinks, c.follow_symlinks);
    }
}

}  // namespace
}  // namespace quorvel::harness

namespace quorvel::harness {
namespace {

// The patch tools find the session's input store only through an agent and the output store, and
// then in the folder named by the digest of the agent's session id.
TEST_F(ToolRowsFixture, PatchToolsStoreInTheAgentsSessionFolderOnlyWhenBothAreThere) {
    // The patch row looks for `fs` at its mount, so the world is filled first; the product
    // directories come from SetUp.
    auto world = std::make_shared<plexus::World>(capabilities::world::LocalWorld::unfenced());
    ASSERT_TRUE(plexus::service::fill<plexus::seams::Fs>(root, world));
    ASSERT_TRUE(mount(tool_rows::tool_patch_row()));
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a tool reads it. The same holds for the diff below.
    std::ofstream(dir / "a.txt") << "one\n";
    // The smallest useful diff: its one hunk replaces the single line `one` of `a.txt` with `two`,
    // so it fits the file just written.
    std::ofstream(dir / "p.diff") << "--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-one\n+two\n";
    const std::string args = nlohmann::json{{"file_path", "p.diff"}}.dump();
    EXPECT_EQ(run(tool("import_patch"), args).output, "import_patch: input artifacts are unavailable for this session");

    const fs::path store = dir / "artifacts";
    ASSERT_TRUE(plexus::service::fill<plexus::seams::OutputArtifactsSeam>(root, std::make_shared<plexus::OutputArtifacts>(store)));
    // The store alone is not enough. Without an agent there is no session id to name a folder by,
    // and the tool answers exactly as it did with neither.
    EXPECT_EQ(run(tool("import_patch"), args).output, "import_patch: input artifacts are unavailable for this session");

    auto agents = std::make_shared<AgentRegistry>();
    ASSERT_TRUE(plexus::service::fill<seams::Agents>(root, agents));
    AgentSpec spec;
    spec.session_id = "s-7";
    // The tools are not mounted again after this, so the import below succeeds only because they
    // look for the agent and the store when they run.
    ASSERT_TRUE(rt.block_on(agent::create(std::move(spec), agents, root)));
    const auto imported = run(tool("import_patch"), args);
    ASSERT_FALSE(imported.is_error) << imported.output;
    const std::string id = nlohmann::json::parse(imported.output)["artifact_id"];
    // The folder is asked for by session id and not spelled out, since its name is a digest of
    // `s-7`.
    EXPECT_TRUE(fs::exists(capabilities::tools::artifacts::input_session_dir(store, "s-7") / "inputs" / id));
}

}  // namespace
}  // namespace quorvel::harness
