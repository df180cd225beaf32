// The `kernel-middleware` row around tool calls: the six decisions, the note after a call, and
// a delegated agent's calls.
#include "coding/host_rows/kernel_middleware_row.hpp"

#include "bridge_fixture.hpp"
#include "harness/fixture.hpp"
#include "harness/tool_call_chain.hpp"
#include "harness/tool_exec.hpp"
#include "plexus/chain.hpp"

namespace quorvel::coding {
namespace {

using bridge_testing::BridgeFixture;
using harness::testing::config_of;
namespace decision = kernel::decision;

// Middleware whose answers a test sets beforehand. It gives the same decision and note to each
// call and logs both sides of it, so the log shows which calls reached it and in what order.
class ScriptedMiddleware final : public kernel::ToolMiddleware {
public:
    kernel::MiddlewareDecision decided = decision::Continue{};
    // Empty means there is nothing to add after the call, and the result passes unchanged.
    std::optional<std::string> note;
    std::vector<std::string> log;

    // Uses `tool` without a null check. That holds because a call to an unknown tool skips this
    // step and goes straight to `after_call`, as a test below pins down.
    Async<kernel::MiddlewareDecision> before_call(const kernel::ToolCall& call, const kernel::ToolHandle& tool,
                                                  const kernel::ToolContext& context) override {
        log.push_back("before:" + call.name + ":" + tool->name() + ":" + context.call_id);
        co_return decided;
    }
    Async<std::optional<std::string>> after_call(const kernel::ToolResult& outcome,
                                                 const kernel::ToolHandle& tool) override {
        // The handle is null when no tool has the requested name; the log then says "none".
        log.push_back("after:" + outcome.call_id + ":" + (tool ? tool->name() : std::string("none")));
        co_return note;
    }
};

// Mounts `gate` as a middleware row and puts a recording handler behind it, so a test can tell
// whether a call got past the row and with which approval mark.
class KernelMiddlewareTest : public BridgeFixture {
protected:
    std::shared_ptr<ScriptedMiddleware> gate = std::make_shared<ScriptedMiddleware>();
    std::vector<std::uint8_t> marks;  // the approval marks the handlers after the bridge saw

    void SetUp() override {
        BridgeFixture::SetUp();
        middlewares->insert("gate", gate);
        auto mounted = mount(host_rows::kernel_middleware_row(middlewares), config_of("middleware = \"gate\""));
        ASSERT_TRUE(mounted) << mounted.error().to_string();
        // Subscribed after the row is mounted, so it runs behind it. If the row answers a call
        // itself, this handler is not reached and `marks` stays empty.
        auto later = plexus::event::chain_handler<harness::ToolCallChain>(
            [this](harness::ToolCallChain payload, plexus::Next<harness::ToolCallChain> next) {
                marks.push_back(payload.approved);
                // Hands the payload on unchanged. Without this the chain would stop here and the
                // tool would not run.
                return plexus::event::run_next(std::move(next), std::move(payload));
            });
        harness::event::subscribe_tool_call(root, later);
    }

    // Sends one tool call through the handler chain without an agent or a model, and blocks until
    // the result is there. The arguments are fixed, which is why the echo tool's output contains
    // `{"x":1}`.
    kernel::ToolResult call(std::string tool, std::string id = "call-1") {
        harness::ToolCallChain payload;
        payload.call = kernel::ToolCall{std::move(id), std::move(tool), "{\"x\":1}"};
        payload.working_dir = "/work";
        return rt.block_on(harness::exec::run_tool_call("/work", std::move(payload), root, async::CancelToken()));
    }
};

TEST_F(KernelMiddlewareTest, EachDecisionRunsRefusesOrMarksTheCall) {
    const std::string ran = "echo got {\"x\":1}";
    struct Case {
        const char* name;
        kernel::MiddlewareDecision decided;
        std::string output;
        bool is_error;
        bool runs;
        // Compared only when `runs` is set; for a call that is answered early there is no mark to
        // look at.
        std::uint8_t mark;
    };
    // Continue and Allow give the same result and differ only in the mark, 0 against 1. The other
    // decisions all come back as errors, even Replace: its first text becomes the output and its
    // second appears nowhere in it.
    const Case cases[] = {
        {"continue", decision::Continue{}, ran, false, true, 0},
        {"allow", decision::Allow{}, ran, false, true, 1},
        {"ask with a reason", decision::Ask{"a person must confirm pushes"}, "a person must confirm pushes", true, false, 0},
        {"ask without a reason", decision::Ask{}, "`echo` needs approval nobody can give here", true, false, 0},
        {"deny", decision::Deny{"denied by a rule"}, "denied by a rule", true, false, 0},
        {"refuse", decision::Refuse{"not now"}, "not now", true, false, 0},
        {"replace", decision::Replace{"cached answer", "dropped detail"}, "cached answer", true, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gate->decided = c.decided;
        // One `gate` serves all cases, so its log and the marks must be emptied or earlier calls
        // would be counted again.
        gate->log.clear();
        marks.clear();
        kernel::ToolResult result = call("echo");
        EXPECT_EQ(result.call_id, "call-1");
        EXPECT_EQ(result.output, c.output);
        EXPECT_EQ(result.is_error, c.is_error);
        EXPECT_TRUE(result.images.empty());
        if (c.runs) {
            EXPECT_EQ(marks, std::vector<std::uint8_t>{c.mark});
            EXPECT_EQ(gate->log, (std::vector<std::string>{"before:echo:echo:call-1", "after:call-1:echo"}));
        } else {
            EXPECT_TRUE(marks.empty());  // answered at once: nothing after the bridge runs
            // `after_call` is left out too, so a middleware cannot rely on seeing the end of a
            // call it stopped.
            EXPECT_EQ(gate->log, std::vector<std::string>{"before:echo:echo:call-1"});
        }
    }
}

TEST_F(KernelMiddlewareTest, ANoteAfterTheCallMarksItAnErrorAndAnUnknownToolStillReachesAfterCall) {
    gate->note = "pushed without a label";
    kernel::ToolResult result = call("echo");
    // The note follows the tool's own output after a blank line, and its presence alone turns a
    // successful result into an error.
    EXPECT_EQ(result.output, "echo got {\"x\":1}\n\npushed without a label");
    EXPECT_TRUE(result.is_error);

    gate->log.clear();
    gate->note.reset();
    kernel::ToolResult unknown = call("no_such_tool", "call-2");
    EXPECT_TRUE(unknown.is_error);
    // No `before` entry: without a tool there is nothing to decide on, but the failed result still
    // passes through `after_call`.
    EXPECT_EQ(gate->log, std::vector<std::string>{"after:call-2:none"});
}

TEST_F(KernelMiddlewareTest, ADelegatedAgentsToolCallsReachTheMiddleware) {
    start({harness::testing::tool_reply("c1", "echo", "{}"), harness::testing::text_reply("member done")});
    make("main");
    auto member = make("main/worker", "main");
    harness::TurnOutcome out = send(member, "do the part");
    EXPECT_EQ(out.reply, "member done");
    // Unlike the `kernel-hooks` row, which leaves delegated agents alone, this row handles the
    // member's calls. The id `c1` is the one in the scripted reply.
    EXPECT_EQ(gate->log, (std::vector<std::string>{"before:echo:echo:c1", "after:c1:echo"}));
}

TEST_F(KernelMiddlewareTest, PrependRunsAheadOfOrdinaryHandlersAndMountChecksItsConfiguration) {
    auto first = std::make_shared<ScriptedMiddleware>();
    first->decided = decision::Refuse{"refused up front"};
    middlewares->insert("first", first);
    // `gate` was mounted in `SetUp`, so in plain mounting order it would see the call first.
    // `prepend` reverses that, and the refusal then ends the chain.
    ASSERT_TRUE(mount(host_rows::kernel_middleware_row(middlewares), config_of("middleware = \"first\"\nprepend = true")));
    kernel::ToolResult result = call("echo");
    EXPECT_EQ(result.output, "refused up front");
    EXPECT_TRUE(gate->log.empty());  // mounted earlier, but without `prepend`

    const std::pair<const char*, const char*> failures[] = {
        {"", "bad config: "},
        {"middleware = \"absent\"", "the host registered no middleware named `absent`"},
    };
    for (const auto& [config, text] : failures) {
        auto mounted = mount(host_rows::kernel_middleware_row(middlewares), config_of(config));
        ASSERT_FALSE(mounted) << config;
        // A match at position 0 only, so the message must begin with the expected text.
        EXPECT_EQ(mounted.error().to_string().rfind(text, 0), 0u) << mounted.error().to_string();
    }
}

TEST(MiddlewareRegistry, RowNamesAreInNameOrderWithoutTheNamesMountedElsewhere) {
    host_rows::MiddlewareRegistry registry;
    // Inserted out of name order, so the sorted result cannot come from insertion order.
    for (const char* name : {"tool-telemetry", "permission-rules", "git-push-label"})
        registry.insert(name, std::make_shared<kernel::ToolMiddleware>());
    registry.mark_mounted_elsewhere("permission-rules");
    EXPECT_EQ(registry.row_names(), (std::vector<std::string>{"git-push-label", "tool-telemetry"}));
    // Marking a name takes it out of the row list but not out of the registry: it can still be
    // looked up.
    EXPECT_TRUE(registry.find("permission-rules"));
}

}  // namespace
}  // namespace quorvel::coding
