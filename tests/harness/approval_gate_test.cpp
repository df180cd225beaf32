// The approval gate: who is asked before a tool call runs, and what a refusal yields.
#include "harness/plugins/approval_gate.hpp"

#include "base/async/runtime.hpp"
#include "fixture.hpp"
#include "harness/approval.hpp"
#include "harness/tool_exec.hpp"
#include "harness/toolbox.hpp"
#include "scripted.hpp"

namespace quorvel::harness {
namespace {

using namespace testing;

// Runs one tool call per table row through a chain of three handlers and checks the result,
// whether the approver was asked and whether the tool ran. A high-priority handler first writes
// the row's mark into `approved`, then the approval gate decides, then a counting handler shows
// whether the call got past the gate. The fake approver gives back one fixed verdict and records
// the call and tool handle it receives, so a question that should not have been asked is seen too.
// The services, tools and handlers are built anew for each row, while the runtime is shared.
class FakeApprover final : public plexus::Approver {
public:
    explicit FakeApprover(plexus::Verdict verdict) : verdict_(std::move(verdict)) {}
    async::Task<plexus::Verdict> approve(kernel::ToolCall call, kernel::ToolHandle tool) override {
        asked.push_back(std::move(call));
        tools.push_back(std::move(tool));
        co_return verdict_;
    }
    std::vector<kernel::ToolCall> asked;
    std::vector<kernel::ToolHandle> tools;

private:
    plexus::Verdict verdict_;
};

// Several rows pair a refusing approver with a call that should not be asked about. A gate that
// asked by mistake would then turn the expected result into a refusal, which an approving fake
// would hide.
TEST(ApprovalGate, AsksOnlyWhenItCanAndRefusalsStopTheCall) {
    enum class Approver { None, Approves, Refuses };
    struct Case {
        std::string name;
        Approver approver;
        std::uint8_t mark;  // set by an earlier, high-priority handler
        std::string tool;
        bool tools_seam;
        kernel::ToolResult expected;
        // Compared with the number of calls the fake recorded. With no approver there is nothing
        // to count, so that row is judged by its result and run count alone.
        bool asked;
        bool ran;
    };
    // The echo tool answers with its own name and the raw argument text, so this value also proves
    // that the arguments came through the chain unchanged.
    const kernel::ToolResult ran_ok{"c1", "write_file got {\"p\":1}", {}, false};
    const std::string unknown = "unknown tool `nope`. Use a name from the available tool definitions.";
    const std::vector<Case> cases = {
        {"approved", Approver::Approves, 0, "write_file", true, ran_ok, true, true},
        {"refused", Approver::Refuses, 0, "write_file", true, {"c1", "Refused: why", {}, true}, true, false},
        {"mark 1 runs without asking", Approver::Refuses, 1, "write_file", true, ran_ok, false, true},
        {"mark 2 runs without asking", Approver::Refuses, 2, "write_file", true, ran_ok, false, true},
        {"no approver", Approver::None, 0, "write_file", true, ran_ok, false, true},
        {"unknown tool passes on", Approver::Refuses, 0, "nope", true, {"c1", unknown, {}, true}, false, false},
        {"switched-off tool passes on", Approver::Refuses, 0, "off_tool", true,
         {"c1", "unknown tool `off_tool`. Use a name from the available tool definitions.", {}, true}, false, false},
        {"no tools seam passes on", Approver::Refuses, 0, "write_file", false,
         {"c1", std::string(exec::kNoToolCatalog), {}, true}, false, false},
    };
    async::Runtime rt{async::RuntimeOptions{2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        plexus::App app = plexus::context::new_root_context({}, {});
        plexus::Context root = app.root_context();
        plexus::LedgerTickets tickets;
        auto write = echo_tool("write_file");
        auto off = echo_tool("off_tool");
        auto toolbox = std::make_shared<Toolbox>(std::vector<std::string>{}, std::vector<std::string>{}, nullptr,
                                                 nullptr);
        ASSERT_TRUE(seams::toolbox_insert(*toolbox, "t", write));
        ASSERT_TRUE(seams::toolbox_insert(*toolbox, "t", off));
        // The tool stays inserted but switched off, and the expected error has the same wording as
        // for a name that was never there.
        seams::switch_tools_off(*toolbox, "off_tool");
        // Without this service the gate cannot look up the tool. It lets the call go on, and the
        // expected `kNoToolCatalog` text comes from the step that runs the call.
        if (c.tools_seam) {
            ASSERT_TRUE(plexus::service::fill<plexus::seams::Tools>(root, toolbox));
        }
        std::shared_ptr<FakeApprover> approver;
        if (c.approver != Approver::None) {
            approver = std::make_shared<FakeApprover>(c.approver == Approver::Approves
                                                          ? plexus::Verdict::approved()
                                                          : plexus::Verdict::refused("why"));
            ASSERT_TRUE(plexus::service::fill<plexus::seams::Approval>(root, approver));
        }
        const std::uint8_t mark = c.mark;
        tickets.push(event::subscribe_tool_call(
            root,
            plexus::event::chain_handler<ToolCallChain>([mark](ToolCallChain p, plexus::Next<ToolCallChain> next) {
                // Overwrites the mark on the payload before the gate reads it. High priority
                // matters here: behind the gate, a mark of 1 or 2 would come too late to stop the
                // question.
                p.approved = mark;
                return plexus::event::run_next(std::move(next), std::move(p));
            }),
            plexus::Priority::high));
        tickets.push(approval::subscribe_gate(root, plexus::Priority::normal));
        // Counts the calls that reach a handler behind the gate. It is captured by reference, so
        // the call must have finished before the value is read, which `block_on` ensures.
        int later = 0;
        tickets.push(event::subscribe_tool_call(
            root, plexus::event::chain_handler<ToolCallChain>([&later](ToolCallChain p, plexus::Next<ToolCallChain> next) {
                ++later;
                return plexus::event::run_next(std::move(next), std::move(p));
            })));

        ToolCallChain payload;
        payload.call = kernel::ToolCall{"c1", c.tool, "{\"p\":1}"};
        payload.working_dir = "/w";
        kernel::ToolResult got = rt.block_on(exec::run_tool_call("/w", std::move(payload), root, {}));

        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(write->runs, c.ran ? 1 : 0);
        // A refusing approver is not enough: with mark 1 it is never asked, so `refused` is false
        // and the later handler must still run once.
        const bool refused = c.approver == Approver::Refuses && c.asked;
        EXPECT_EQ(later, refused ? 0 : 1);  // a refused call is seen by no later handler
        if (approver) {
            ASSERT_EQ(approver->asked.size(), c.asked ? 1u : 0u);
            if (c.asked) {
                // The approver must get the call as the model made it, together with the very tool
                // object from the toolbox, not just one of the same name.
                EXPECT_EQ(approver->asked[0], (kernel::ToolCall{"c1", "write_file", "{\"p\":1}"}));
                EXPECT_EQ(approver->tools[0], write);
            }
        }
    }
}

}  // namespace
}  // namespace quorvel::harness
