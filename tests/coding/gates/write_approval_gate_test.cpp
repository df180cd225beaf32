// The `tool-write-approval` row in the tool-call chain: in-workspace writes are marked approved,
// outside ones asked under their folder keys, sensitive ones asked every time.
#include "gate_fixture.hpp"

#include <atomic>

#include "capabilities/tools/write_approval.hpp"
#include "coding/gates/gate_rows.hpp"
#include "harness/host_services.hpp"

namespace quorvel::coding {
namespace {

using gate_testing::Asked;
using gate_testing::kNever;

// Plan mode and automatic approval stay off, so a write that passes because of the modes can owe
// it to accept-edits alone.
class SwitchableModes final : public plexus::Modes {
public:
    // Atomic because the test thread sets it while handlers may read it on a runtime thread.
    std::atomic<bool> edits{false};
    bool plan() const override { return false; }
    bool accept_edits() const override { return edits; }
    bool automatic_approval() const override { return false; }
};

class WriteApprovalGateTest : public gate_testing::GateFixture {
protected:
    std::shared_ptr<SwitchableModes> modes = std::make_shared<SwitchableModes>();

    void SetUp() override {
        GateFixture::SetUp();
        // In place before any row is mounted; the world itself was already built by the
        // constructor.
        ASSERT_TRUE(plexus::service::fill<plexus::seams::ModesSeam>(root, modes));
    }
    // Leaves the approver out, so a test can first see what the gate does when there is nobody to
    // ask.
    void mount_gate(std::string_view config) {
        auto mounted = mount(gates::write_approval_row(), config);
        ASSERT_TRUE(mounted) << mounted.error().to_string();
        watch_marks();
    }
    // The key is a parameter because the tools name their path differently: `file_path` for
    // `write_file` and `edit_file`, `path` for `search_replace`.
    static std::string path_args(const std::string& key, const std::string& path) {
        return nlohmann::json{{key, path}}.dump();
    }
};

TEST_F(WriteApprovalGateTest, InsideWritesAreMarkedOutsideOnesAskedUnderTheirFolders) {
    mount_gate(ws_config());
    fill_approver();
    const std::string out_key = "writedir::" + out.string();
    // A file directly in a temporary root lies outside the workspace, yet it is expected to pass
    // unasked like an inside one.
    const std::string tmp_file = (capabilities::tools::write_approval::temp_roots().front() / "gate-x.txt").string();
    struct Case {
        std::string tool;
        std::string arguments;
        std::optional<Asked> asked;  // label and permission key
    };
    // Folder keys hold the resolved folder: `out_link/new/b.txt` gives `writedir::` plus
    // `<out>/new`, although `new` does not exist. For `src/a.rs` with `../out/a.txt` the key joins
    // both folders, sorted, so `out` precedes `ws/src` and the inside folder is included.
    // `search_replace` on an outside folder gets a key without a folder. Sensitive names are asked
    // even inside the workspace, under the key `kNever`.
    const std::vector<Case> cases = {
        {"edit_file", path_args("file_path", "src/main.rs"), std::nullopt},
        {"write_file", path_args("file_path", "new/dir/file.rs"), std::nullopt},
        {"write_file", path_args("file_path", tmp_file), std::nullopt},
        {"search_replace", path_args("path", "src"), std::nullopt},
        // Without a path the tool works in the working directory.
        {"search_replace", R"({"search":"a","replace":"b"})", std::nullopt},
        {"search_replace", R"({"search":"a","replace":"b","path":null})", std::nullopt},
        {"write_file", path_args("file_path", "../out/b.txt"), Asked{"write_file (outside the workspace)", out_key, ""}},
        {"edit_file", path_args("file_path", "out_link/new/b.txt"),
         Asked{"edit_file (outside the workspace)", out_key + "/new", ""}},
        {"search_replace", path_args("path", out.string()), Asked{"search_replace (outside the workspace)", "search_replace::", ""}},
        // Paths named together are remembered only together, each under its folder.
        {"apply_patch", R"({"artifact_id":"p1","file_paths":["src/a.rs","../out/a.txt"]})",
         Asked{"apply_patch (outside the workspace)", out_key + "+writedir::" + (ws / "src").string(), ""}},
        {"parallel_edit_files", R"({"files":[{"file_path":"a.txt"},{"file_path":"/var/x/y"}]})",
         Asked{"parallel_edit_files (outside the workspace)",
               quorvel::testing::sorted_keys({"writedir::/var/x", "writedir::" + ws.string()}), ""}},
        {"parallel_edit_files", R"({"files":[{"file_path":"a.txt"},{"file_path":"src/b.rs"}]})", std::nullopt},
        // Arguments that name no path cannot be shown to stay inside.
        {"write_file", "not json", Asked{"write_file (outside the workspace)", "write_file::", ""}},
        {"write_file", path_args("file_path", "  "), Asked{"write_file (outside the workspace)", "writedir::" + ws.string(), ""}},
        {"write_file", path_args("file_path", "keys/server.pem"), Asked{"write_file (sensitive target)", kNever, ""}},
        {"edit_file", path_args("file_path", ".env"), Asked{"edit_file (sensitive target)", kNever, ""}},
        {"write_file", path_args("file_path", ".git/config"), Asked{"write_file (sensitive target)", kNever, ""}},
        {"write_file", path_args("file_path", "/etc/hosts.d/extra"), Asked{"write_file (sensitive target)", kNever, ""}},
    };
    // All rows share one world, so each looks at the questions since the last `take` and at the
    // newest mark.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool + " " + c.arguments);
        const kernel::ToolResult got = call(c.tool, c.arguments);
        // The approver agrees to everything here, so even the asked calls must run.
        EXPECT_FALSE(got.is_error) << got.output;
        const std::vector<Asked> asked = approver->take();
        ASSERT_EQ(asked.size(), c.asked ? 1u : 0u);
        // `back()` on an empty vector is undefined, so the test stops here if no call reached the
        // watcher.
        ASSERT_FALSE(marks.empty());
        // An unasked write leaves the gate with mark 1, and one that was asked and approved with
        // 2.
        EXPECT_EQ(marks.back(), c.asked ? 2 : 1);
        if (!c.asked) continue;
        // Label and permission key are compared one by one; the gate key in the expected values is
        // left empty and plays no part.
        EXPECT_EQ(asked[0].label, c.asked->label);
        EXPECT_EQ(asked[0].permission_key, c.asked->permission_key);
    }
}

TEST_F(WriteApprovalGateTest, SensitiveWritesAreAskedWhateverElseApprovedThem) {
    mount_gate(ws_config());
    fill_approver();
    struct Case {
        const char* name;
        std::uint8_t mark;
        bool accept_edits;
        std::string path;
        bool asked;
        std::uint8_t mark_after;
    };
    // A sensitive target is asked whatever the mark or mode, and ends at 2. Outside the workspace,
    // an earlier 1 or 2 passes and is kept, while accept-edits turns 0 into 1. The last row shows
    // that an inside write does not lower an earlier 2 to 1.
    const std::vector<Case> cases = {
        {"sensitive, hook allowed", 1, false, ".env", true, 2},
        {"sensitive, asked before", 2, false, ".env", true, 2},
        {"sensitive, accept-edits", 0, true, ".env", true, 2},
        {"outside, hook allowed", 1, false, "../out/b.txt", false, 1},
        {"outside, asked before", 2, false, "../out/b.txt", false, 2},
        {"outside, accept-edits", 0, true, "../out/b.txt", false, 1},
        {"inside, asked before keeps its mark", 2, false, "a.txt", false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Mark and mode are both read during the call, so one mount serves the whole table.
        preset_mark = c.mark;
        modes->edits = c.accept_edits;
        EXPECT_FALSE(call("write_file", path_args("file_path", c.path)).is_error);
        EXPECT_EQ(approver->take().size(), c.asked ? 1u : 0u);
        EXPECT_EQ(marks.back(), c.mark_after);
    }
}

TEST_F(WriteApprovalGateTest, AcceptEditsFixedInTheConfigurationPassesOtherProjects) {
    // The configuration may also be an array of the two values, in field order.
    auto parsed = toml::parse("v = [" + nlohmann::json(ws.string()).dump() + ", true]");
    ASSERT_TRUE(parsed);
    // The value is copied out of the parsed document, so the configuration does not depend on
    // `parsed` staying alive.
    const plexus::RowConfig as_array(std::make_shared<const toml::Value>(*parsed->find("v")));
    // Mounted directly, because the fixture's helper takes configuration text and not a ready
    // value.
    auto mounted = rt.block_on(gates::write_approval_row()->mount(root, as_array));
    ASSERT_TRUE(mounted) << mounted.error().to_string();
    watch_marks();
    fill_approver();
    // The switch in `modes` is still off, so this outside write passes on the strength of the
    // `true` in the configuration.
    EXPECT_FALSE(call("write_file", path_args("file_path", (out / "other.rs").string())).is_error);
    EXPECT_TRUE(approver->take().empty());
    EXPECT_EQ(marks.back(), 1);
    // Same folder as before, but the file name is sensitive, so the configured accept-edits does
    // not spare the question.
    EXPECT_FALSE(call("write_file", path_args("file_path", (out / "id_rsa").string())).is_error);
    EXPECT_EQ(approver->take().size(), 1u);
}

TEST_F(WriteApprovalGateTest, RefusalsAndAMissingApproverStopTheCall) {
    mount_gate(ws_config());
    const kernel::ToolResult alone = call("write_file", path_args("file_path", "../out/b.txt"));
    EXPECT_EQ(alone, (kernel::ToolResult{"c1", "Refused: nobody can approve it here", {}, true}));
    EXPECT_FALSE(call("write_file", path_args("file_path", "a.txt")).is_error);  // nothing to ask: runs
    // Filled after the mount and after a refused call: the gate must look for the approver on each
    // call, not remember that there was none.
    fill_approver();
    approver->refusal = "no";
    EXPECT_EQ(call("edit_file", path_args("file_path", ".env")),
              (kernel::ToolResult{"c1", "Refused: no", {}, true}));
    // The one run is `a.txt`; the outside write refused at the start did not reach the tool.
    EXPECT_EQ(runs_of("write_file"), 1u);
    EXPECT_EQ(runs_of("edit_file"), 0u);
}

}  // namespace
}  // namespace quorvel::coding
