// The `tool-output-artifact` row: mount and its configuration, oversized results cut on their way
// back from the tool, tools that keep their output whole, and fetch_output reading the rest.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/async/runtime.hpp"
#include "base/env.hpp"
#include "capabilities/tools/output_artifacts_seam.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/seams.hpp"
#include "harness/tool_exec.hpp"
#include "harness/toolbox.hpp"
#include "plexus/core.hpp"
#include "plexus/fiber.hpp"
#include "../fixture.hpp"
#include "capabilities/support/temp_tree.hpp"

namespace quorvel::harness {
namespace {

// Answers a fixed text of the size its arguments name.
class SizedOutputTool final : public kernel::AgentTool {
public:
    // The flag is what the row goes by when it decides whether an oversized result may be cut.
    SizedOutputTool(std::string name, bool keeps_whole) : name_(std::move(name)), keeps_whole_(keeps_whole) {}
    std::string name() const override { return name_; }
    std::string description() const override { return "sized output"; }
    nlohmann::ordered_json input_schema() const override { return {{"type", "object"}}; }
    bool is_read_only() const override { return true; }
    bool keeps_full_output() const override { return keeps_whole_; }
    std::string permission_key(std::string_view arguments) const override { return std::string(arguments); }
    boost::asio::awaitable<kernel::ToolResult> execute(std::string arguments, const kernel::ToolContext&) override {
        // The arguments are a bare decimal number, not JSON, and std::stoul throws on anything
        // that does not start with one.
        const std::size_t size = std::stoul(arguments);
        // An odd size makes the result an error, so a test picks the flag through the size: 51200
        // succeeds and 100001 fails. The call id is left empty, yet the test sees `c1`, so it is
        // filled in on the way back.
        co_return kernel::ToolResult{"", std::string(size, 'r'), {}, size % 2 == 1};
    }

private:
    std::string name_;
    bool keeps_whole_;
};

// Mounts the row on a bare root context and sends calls through the ordinary tool execution path,
// so that the row gets to act on the result. The store lives in a temporary tree that belongs to
// the test.
class OutputArtifactRow : public ::testing::Test {
protected:
    async::Runtime rt{async::RuntimeOptions{2}};
    plexus::App app = plexus::context::new_root_context({}, {});
    plexus::Context root = app.root_context();
    std::shared_ptr<Toolbox> toolbox =
        std::make_shared<Toolbox>(std::vector<std::string>{}, std::vector<std::string>{}, nullptr, nullptr);
    quorvel::testing::TempTree tree;

    // Both tools produce the same text and differ only in name and in whether they keep their
    // output whole, which isolates that flag.
    void SetUp() override {
        ASSERT_TRUE(seams::toolbox_insert(*toolbox, "test", std::make_shared<SizedOutputTool>("emit", false)));
        ASSERT_TRUE(seams::toolbox_insert(*toolbox, "test", std::make_shared<SizedOutputTool>("read_file", true)));
        ASSERT_TRUE(plexus::service::fill<plexus::seams::Tools>(root, toolbox));
    }
    // An empty string passes a default RowConfig instead of a parsed one, which is how a row
    // without any configuration is tested.
    Result<void> mount(std::string_view config, std::shared_ptr<const EnvSnapshot> env = nullptr) {
        // The row is mounted under a fiber of its own, named after it, and not directly on the
        // root context.
        const plexus::FiberId fiber = plexus::fiber::spawn(app.core->fibers, "tool-output-artifact", "tool-output-artifact");
        auto row = policy::tool_output_artifact_row(std::move(env));
        return rt.block_on(
            row->mount(root.with_fiber(fiber), config.empty() ? plexus::RowConfig() : testing::config_of(config)));
    }
    // The trailing newline lets a test append further keys, as the threshold test does.
    std::string dir_config() const { return "dir = \"" + (tree / "artifacts").string() + "\"\n"; }
    kernel::ToolResult call(std::string tool, std::string arguments) {
        ToolCallChain payload;
        payload.call = kernel::ToolCall{"c1", std::move(tool), std::move(arguments)};
        return rt.block_on(exec::run_tool_call("/w", std::move(payload), root, {}));
    }
};

TEST_F(OutputArtifactRow, CutsOversizedResultsAndLetsFetchOutputReadTheHiddenRange) {
    ASSERT_TRUE(mount(dir_config()));
    auto seam = plexus::service::lookup<plexus::seams::OutputArtifactsSeam>(root);
    ASSERT_TRUE(seam);
    EXPECT_EQ(seam->store().dir, tree / "artifacts");
    EXPECT_TRUE(seams::toolbox_find(*toolbox, "fetch_output"));

    // With no threshold configured, 51200 bytes still pass whole.
    EXPECT_EQ(call("emit", "51200").output, std::string(51200, 'r'));
    // The odd size marks this result as an error, so the test also sees that cutting the text
    // leaves the flag alone.
    const kernel::ToolResult cut = call("emit", "100001");
    EXPECT_TRUE(cut.is_error) << "the other fields stay as they were";
    EXPECT_EQ(cut.call_id, "c1");
    // The first 32768 bytes stay inline and the notice gives the full size, so the hidden range
    // starts at offset 32768.
    ASSERT_TRUE(cut.output.starts_with(std::string(32768, 'r') + "\n\n[quorvel: output truncated — 100001 bytes total."));
    const std::size_t at = cut.output.find("fetch_output(artifact_id=\"");
    ASSERT_NE(at, std::string::npos);
    // The searched text `fetch_output(artifact_id="` is 26 characters long, so the id starts right
    // after its quote and runs for 16.
    const std::string id = cut.output.substr(at + 26, 16);

    // Reading resumes where the inline part ended. One page holds 65536 bytes and so ends at 32768
    // + 65536 = 98304, which leaves 1697 of the 100001 for the next call. The page is itself
    // larger than results that get cut, so fetch_output has to be exempt.
    const kernel::ToolResult page = call("fetch_output", R"({"artifact_id":")" + id + R"(","offset":32768})");
    EXPECT_FALSE(page.is_error);
    EXPECT_EQ(page.output, std::string(65536, 'r') + "\n\n[showing bytes 32768–98304 of 100001; call fetch_output(artifact_id=\"" +
                               id + "\", offset=98304) for more]");

    // Tools that keep their output inline, fetch_output among them, are never cut.
    EXPECT_EQ(call("read_file", "300000").output, std::string(300000, 'r'));
}

// The configured 50000 would cut the first call, so its full 100000 bytes show that the
// environment won. They also show that the limit is inclusive: a result exactly at the threshold
// is kept.
TEST_F(OutputArtifactRow, TheThresholdComesFromTheEnvironmentBeforeTheConfiguration) {
    auto env = std::make_shared<const EnvSnapshot>(
        EnvSnapshot::from_map({{"QUORVEL_TOOL_OUTPUT_THRESHOLD_BYTES", "100000"}}));
    ASSERT_TRUE(mount(dir_config() + "threshold_bytes = 50000\n", env));
    EXPECT_EQ(call("emit", "100000").output.size(), 100000u);
    EXPECT_NE(call("emit", "100002").output.size(), 100002u);
}

// The directory is required, so a threshold alone gives the same error as no configuration. Values
// of the wrong type fail as bad configuration, and only the start of that message is compared.
TEST_F(OutputArtifactRow, MountFailures) {
    struct Case {
        std::string config;
        std::string error;
    };
    const Case cases[] = {
        {"", "`tool-output-artifact` needs `config = { dir = … }`"},
        {"threshold_bytes = 60000\n", "`tool-output-artifact` needs `config = { dir = … }`"},
        {"dir = 5\n", "bad config: "},
        {"dir = \"/a\"\nthreshold_bytes = \"big\"\n", "bad config: "},
    };
    for (const Case& c : cases) {
        auto mounted = mount(c.config);
        ASSERT_FALSE(mounted.has_value()) << c.config;
        EXPECT_TRUE(mounted.error().message().starts_with(c.error)) << mounted.error().message();
    }
    // All cases share one toolbox, so this single check covers every failed mount: none may leave
    // fetch_output behind without a store to read from.
    EXPECT_FALSE(seams::toolbox_find(*toolbox, "fetch_output"));
}

// The service slot is filled before the mount, which must then fail and not replace the existing
// store.
TEST_F(OutputArtifactRow, ASecondStoreInTheRealmIsRefused) {
    ASSERT_TRUE(plexus::service::fill<plexus::seams::OutputArtifactsSeam>(
        root, std::make_shared<plexus::OutputArtifacts>(tree / "elsewhere")));
    auto mounted = mount(dir_config());
    ASSERT_FALSE(mounted.has_value());
    EXPECT_NE(mounted.error().message().find("service `output-artifacts` is already provided by"), std::string::npos)
        << mounted.error().message();
}

}  // namespace
}  // namespace quorvel::harness
