// A root realm for the coding gates: a workspace with a folder beside it that counts as outside,
// tools that record what reaches them, an approver that records what it is asked, and a handler
// after the gates that records the approval mark.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/async/runtime.hpp"
#include "config/product_dirs.hpp"
#include "harness/approval.hpp"
#include "harness/fixture.hpp"
#include "harness/gated_tool.hpp"
#include "harness/seams.hpp"
#include "harness/tool_call_chain.hpp"
#include "harness/tool_exec.hpp"
#include "harness/toolbox.hpp"
#include "plexus/app.hpp"
#include "plexus/chain.hpp"
#include "plexus/core.hpp"
#include "plexus/plugin.hpp"
#include "support/scratch_tree.hpp"

namespace quorvel::coding::gate_testing {

// Runs nothing but records its arguments; its permission key is its argument text, as the shell
// tools' is.
class RecordingTool final : public kernel::AgentTool {
public:
    explicit RecordingTool(std::string name) : name_(std::move(name)) {}
    std::string name() const override { return name_; }
    std::string description() const override { return "records " + name_; }
    nlohmann::ordered_json input_schema() const override { return {{"type", "object"}}; }
    // The prefix keeps the tool's own key distinct from one a gate puts in its place, so a test
    // can tell which of them the approver was shown.
    std::string permission_key(std::string_view arguments) const override { return "key:" + std::string(arguments); }
    boost::asio::awaitable<kernel::ToolResult> execute(std::string arguments, const kernel::ToolContext&) override {
        // Calls may run on several runtime threads. The coroutine does not suspend while it holds
        // the lock, so the lock stays on one thread.
        std::lock_guard lock(mutex);
        runs.push_back(arguments);
        co_return kernel::ToolResult{"", name_ + " ran", {}, false};
    }
    std::mutex mutex;
    // Tests read this without the lock, which holds up because they do so after the call or turn
    // has returned.
    std::vector<std::string> runs;

private:
    std::string name_;
};

// A snapshot of the tool handle as the approver received it, with whatever name and keys a gate
// had put on it, rather than of the tool registered in the toolbox.
struct Asked {
    std::string label;
    std::string permission_key;
    std::string gate_key;
    bool mutating = false;
};

class RecordingApprover final : public plexus::Approver {
public:
    std::optional<std::string> refusal;  // none: approve
    async::Task<plexus::Verdict> approve(kernel::ToolCall call, kernel::ToolHandle tool) override {
        // Yields null when the handle is not a `GatedTool`; the recorded gate key is then empty
        // instead of the question failing.
        auto* gated = dynamic_cast<harness::GatedTool*>(tool.get());
        {
            // The question is recorded before the verdict is given, so refused questions also show
            // up in `take`. The inner block releases the lock before the coroutine finishes.
            std::lock_guard lock(mutex_);
            asked_.push_back({tool->name(), tool->permission_key(call.arguments), gated ? gated->gate_key() : "",
                              tool->is_mutating(call.arguments)});
        }
        co_return refusal ? plexus::Verdict::refused(*refusal) : plexus::Verdict::approved();
    }
    // What was asked since the last take.
    std::vector<Asked> take() {
        std::lock_guard lock(mutex_);
        // Leaves the list empty, so a test that makes several calls in one world sees just the
        // questions since its last look.
        return std::exchange(asked_, {});
    }

private:
    mutable std::mutex mutex_;
    std::vector<Asked> asked_;
};

// The permission key that the write-approval table expects for sensitive targets, held as a string
// so that it fits into `Asked`.
inline const std::string kNever{kernel::kNeverGrant};

// One world per test or per table row: its own realm, tree and approver.
class GateWorld {
public:
    // Declaration order matters from here on: `root` comes from `app`, and `ws` and `out` are made
    // inside `s`, so each must follow the member it uses.
    async::Runtime rt{async::RuntimeOptions{2}};
    plexus::App app = plexus::context::new_root_context({}, {});
    plexus::Context root = app.root_context();
    quorvel::testing::ScratchTree s;
    std::filesystem::path ws = s.dir("ws");
    std::filesystem::path out = s.dir("out");
    std::shared_ptr<harness::Toolbox> toolbox = std::make_shared<harness::Toolbox>(
        std::vector<std::string>{}, std::vector<std::string>{}, nullptr, nullptr);
    std::shared_ptr<RecordingApprover> approver = std::make_shared<RecordingApprover>();
    // The same objects as in the toolbox, kept here so that tests can look at what each one ran.
    std::vector<std::shared_ptr<RecordingTool>> tools;
    std::vector<std::uint8_t> marks;  // what the handler after the gates saw
    std::uint8_t preset_mark = 0;     // set by a handler ahead of the gates

    // The set-up lives in a separate void function because googletest's ASSERT macros return from
    // the function they are in and cannot be used in a constructor.
    GateWorld() { set_up(); }

    void set_up() {
        s.file("ws/a.txt");
        s.file("ws/src/a.rs");
        s.file("ws/src/main.rs");
        s.file("out/a.txt");
        // A path such as `out_link/new/b.txt` reads as inside the workspace but leads to `out`, so
        // a gate that compares text alone would be caught out.
        s.link("ws/out_link", out);
        auto dirs = std::make_shared<config::ProductDirs>();
        // Keeps the product's data directory inside the scratch tree instead of the user's real
        // one.
        dirs->user_data_dir = s / "data";
        ASSERT_TRUE(plexus::service::fill<harness::seams::ProductDirsSeam>(root, dirs));
        ASSERT_TRUE(plexus::service::fill<plexus::seams::Tools>(root, toolbox));
        for (const char* name : {"bash", "bash_start", "pwsh", "pwsh_start", "read_file", "write_file", "edit_file",
                                 "apply_patch", "search_replace", "parallel_edit_files"}) {
            tools.push_back(std::make_shared<RecordingTool>(name));
            ASSERT_TRUE(harness::seams::toolbox_insert(*toolbox, "test", tools.back()));
        }
        harness::event::subscribe_tool_call(
            root,
            plexus::event::chain_handler<harness::ToolCallChain>(
                [this](harness::ToolCallChain p, plexus::Next<harness::ToolCallChain> next) {
                    // Read at each call, so a test may change the value between calls. It
                    // overwrites the mark even when it is 0, and the captured `this` means the
                    // world must stay where it was built.
                    p.approved = preset_mark;
                    return plexus::event::run_next(std::move(next), std::move(p));
                }),
            plexus::Priority::high);
    }

    // After the gates' own handlers, so call it once the rows are mounted.
    void watch_marks() {
        harness::event::subscribe_tool_call(root, plexus::event::chain_handler<harness::ToolCallChain>(
                                                      [this](harness::ToolCallChain p, plexus::Next<harness::ToolCallChain> next) {
                                                          marks.push_back(p.approved);
                                                          return plexus::event::run_next(std::move(next), std::move(p));
                                                      }));
    }

    void fill_approver() { ASSERT_TRUE(plexus::service::fill<plexus::seams::Approval>(root, approver)); }

    Result<void> mount(const std::shared_ptr<plexus::Plugin>& row, std::string_view config_text = "") {
        // Waits for the mount to finish and hands its result back, so tests can also check mounts
        // that are meant to fail.
        return rt.block_on(row->mount(root, harness::testing::config_of(config_text)));
    }
    // Dumping the path as JSON adds the quotes and escapes, which TOML's basic strings also
    // accept, so backslashes in a path survive.
    std::string ws_config() const { return "working_dir = " + nlohmann::json(ws.string()).dump(); }

    kernel::ToolResult call(const std::string& tool, const std::string& arguments) {
        harness::ToolCallChain payload;
        // The fixed id `c1` is what the expected refusals compare against; with a changing id
        // those whole-result comparisons would break.
        payload.call = kernel::ToolCall{"c1", tool, arguments};
        payload.working_dir = ws;
        return rt.block_on(harness::exec::run_tool_call(ws, std::move(payload), root, async::CancelToken()));
    }
    kernel::ToolResult shell(const std::string& command, const std::string& tool = "bash") {
        // Builds the arguments as compact JSON, for example `{"command":"ls src"}`, with any
        // quotes in the command escaped.
        return call(tool, nlohmann::json{{"command", command}}.dump());
    }
    std::size_t runs_of(const std::string& name) {
        for (auto& tool : tools)
            if (tool->name() == name) return tool->runs.size();
        // A name that is not registered also gives 0, so a misspelt name looks the same as a tool
        // that did not run.
        return 0;
    }
};

// The world is a base class, so it is fully built by the time `SetUp` runs and its members can be
// used unqualified in the tests.
class GateFixture : public ::testing::Test, public GateWorld {};

}  // namespace quorvel::coding::gate_testing
