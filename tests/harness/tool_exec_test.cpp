// One tool call through the tool-call chain: refusals, unknown names, cancellation and reuse.
#include "harness/tool_exec.hpp"

#include "base/async/runtime.hpp"
#include "fixture.hpp"
#include "harness/toolbox.hpp"
#include "scripted.hpp"

namespace quorvel::harness {
namespace {

using namespace testing;
using Names = std::vector<std::string>;

TEST(SimilarToolNames, SuggestsCloseNamesOnly) {
    const Names enabled{"read_file", "write_file", "fetch", "ls", "cd", "mcp__git__status", "grep", "glob"};
    struct Case {
        std::string requested;
        Names expected;
    };
    // Case is ignored. "ld" is one edit from both cd and ls, and they come back in byte order, not
    // in the order enabled. "xy" would need both letters changed to become ls or cd, too far for
    // so short a name. "other__Status" matches on the part after the last double underscore.
    // "grop" is one edit from grep and two from glob, so grep comes first. Empty and very long
    // names get no suggestions.
    for (const Case& c : {Case{"READ_FILE", {"read_file"}}, Case{"ftech", {"fetch"}}, Case{"lx", {"ls"}},
                          Case{"ld", {"cd", "ls"}}, Case{"xy", {}}, Case{"other__Status", {"mcp__git__status"}},
                          Case{"grop", {"grep", "glob"}}, Case{"", {}}, Case{std::string(129, 'a'), {}}}) {
        SCOPED_TRACE(c.requested);
        EXPECT_EQ(exec::similar_tool_names(c.requested, enabled), c.expected);
    }
    // Distance first, then byte order; at most three.
    EXPECT_EQ(exec::similar_tool_names("abcd", {"abce", "abcf", "abxx", "abcd", "zzzz"}),
              (Names{"abcd", "abce", "abcf"}));
}

TEST(EventRound, OnlyRepliesAndResultsOfTheTurn) {
    ev::AssistantMessage reply;
    reply.turn = 2;
    reply.round = 4;
    ev::ToolResultLogged result;
    result.turn = 2;
    result.round = 5;
    EXPECT_EQ(exec::event_round(2, reply), 4u);
    EXPECT_EQ(exec::event_round(2, result), 5u);
    EXPECT_EQ(exec::event_round(3, result), std::nullopt);
    // The turn matches, so it is the kind of event alone that leaves this without a round.
    EXPECT_EQ(exec::event_round(2, ev::StepStart{2, 1}), std::nullopt);
}

class ToolExecTest : public HarnessFixture {
protected:
    async::Runtime rt{async::RuntimeOptions{2}};
    std::shared_ptr<Toolbox> toolbox = std::make_shared<Toolbox>(Names{}, Names{}, nullptr, nullptr);
    std::shared_ptr<StreamRecoveryProgress> store = std::make_shared<StreamRecoveryProgress>();
    // The two tools differ in parallel_safe: results of write_file can be reused during recovery,
    // while read_file runs again each time.
    std::shared_ptr<ScriptedTool> write = echo_tool("write_file");
    std::shared_ptr<ScriptedTool> read = echo_tool("read_file", /*parallel_safe=*/true);
    AgentRef a;
    plexus::LedgerTickets tickets;

    void SetUp() override {
        HarnessFixture::SetUp();
        a = make("a");
    }
    // Kept out of SetUp because the first test needs a realm without a tool catalogue.
    void mount_tools() {
        ASSERT_TRUE(plexus::service::fill<plexus::seams::Tools>(root, toolbox));
        ASSERT_TRUE(seams::toolbox_insert(*toolbox, "t", write));
        ASSERT_TRUE(seams::toolbox_insert(*toolbox, "t", read));
        ASSERT_TRUE(plexus::service::fill<seams::StreamRecoveryProgressSeam>(root, store));
    }
    // Sends one call through the chain as the agent would, stamped with the session's current
    // turn, and blocks for the result.
    kernel::ToolResult run(std::string id, std::string name, std::string args, std::uint32_t round = 3,
                           async::CancelToken cancel = {}) {
        ToolCallChain payload;
        payload.call = kernel::ToolCall{std::move(id), std::move(name), std::move(args)};
        payload.working_dir = "/w";
        payload.turn = a->session()->turn();
        payload.round = round;
        return rt.block_on(exec::run_tool_call("/w", std::move(payload), a->context(), cancel));
    }
    // run_tool_call commits ToolStarted but not the result, so a test that needs the result in the
    // session log adds it here.
    void log_result(const kernel::ToolResult& r, std::uint32_t round = 3) {
        commit(a, ev::ToolResultLogged{a->session()->turn(), round, r.call_id, r.output, r.is_error, {}});
    }
    // The brackets create an empty entry for the session if there is none yet.
    RecoveryProgressEntry& entry() { return store->entries[a->session()->id()]; }
    // Moves the session and its recovery entry to the same turn; when the two differ, nothing is
    // recorded. The fresh entry also clears the confirmed results and the reuse and overflow
    // flags.
    void begin_turn(std::uint64_t turn) {
        a->session()->advance_turn(turn);
        entry() = RecoveryProgressEntry{};
        entry().turn = turn;
    }
};

TEST_F(ToolExecTest, WithoutCatalogueOrAfterCancellation) {
    int handled = 0;
    tickets.push(event::subscribe_tool_call(
        root, plexus::event::chain_handler<ToolCallChain>([&](ToolCallChain p, plexus::Next<ToolCallChain> next) {
            ++handled;
            return plexus::event::run_next(std::move(next), std::move(p));
        })));
    // The handler count goes to 1, so the missing catalogue is noticed only after the call has
    // passed through the subscribed handlers.
    EXPECT_EQ(run("c1", "read_file", "{}"), (kernel::ToolResult{"c1", "no tool catalog is mounted", {}, true}));
    EXPECT_EQ(handled, 1);
    async::CancelToken cancelled;
    cancelled.cancel();
    EXPECT_EQ(run("c2", "read_file", "{}", 3, cancelled),
              (kernel::ToolResult{"c2", "(cancelled before it started)", {}, true}));
    // Still 1: a call cancelled beforehand is answered without entering the chain, so no handler
    // sees it.
    EXPECT_EQ(handled, 1);
}

TEST_F(ToolExecTest, UnknownAndSwitchedOffToolsAreReported) {
    mount_tools();
    EXPECT_EQ(seams::switch_tools_off(*toolbox, "write_file"), Names{"write_file"});
    // A tool that is switched off reads like one that never existed. read_file is the only tool
    // left and is not close enough to be suggested.
    EXPECT_EQ(run("c1", "write_file", "{}").output,
              "unknown tool `write_file`. Use a name from the available tool definitions.");
    // Running a tool needs the exact name; only the suggestion ignores case.
    EXPECT_EQ(run("c2", "Read_File", "{}").output,
              "unknown tool `Read_File`. Related available tools: `read_file`. Check their definitions before "
              "calling again.");
    EXPECT_EQ(write->runs, 0);
    EXPECT_TRUE(session::log_events(*a->session()).empty());  // no tool_started for tools that did not run
}

TEST_F(ToolExecTest, ResultsGetTheCallIdAndToolStartedIsCommitted) {
    mount_tools();
    begin_turn(1);
    auto result = run("c9", "write_file", "{}", 7);
    EXPECT_EQ(result, (kernel::ToolResult{"c9", "write_file got {}", {}, false}));
    auto log = session::log_events(*a->session());
    // The single event is the start of the call, with the turn from the session and the round from
    // the payload.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(std::get<ev::ToolStarted>(log[0].event), (ev::ToolStarted{1, 7, {"c9", "write_file", "{}"}}));
}

TEST_F(ToolExecTest, ConfirmedResultsAreReusedOnlyWhileRecovering) {
    mount_tools();
    begin_turn(1);
    auto first = run("c1", "write_file", R"({"b": 1, "a": [1, 2]})");
    ASSERT_EQ(entry().confirmed.size(), 1u);
    log_result(first);

    // Reuse off: the tool runs again.
    run("c2", "write_file", R"({"b":1,"a":[1,2]})");
    EXPECT_EQ(write->runs, 2);

    // Keeps only the record made by c1, whose result was logged, so that the reuse below has to
    // come from it.
    entry().confirmed.resize(1);
    entry().reuse = true;
    // The arguments differ from those of c1 in spacing alone and still match, so they are not
    // compared as raw text.
    auto reused = run("c3", "write_file", R"({"b":1,"a":[1,2]})");
    EXPECT_EQ(write->runs, 2);
    // The saved output goes out under the id of the new call, since that is the id the model waits
    // for.
    EXPECT_EQ(reused.call_id, "c3");
    EXPECT_FALSE(reused.is_error);
    EXPECT_EQ(reused.output, "[Recovery: confirmed result reused; tool not executed again]\n" + first.output);

    // Other arguments or another working directory do not match.
    run("c4", "write_file", R"({"b":2})");
    EXPECT_EQ(write->runs, 3);

    // Calls that are safe to repeat always run.
    auto r = run("c5", "read_file", "{}");
    log_result(r);
    run("c6", "read_file", "{}");
    EXPECT_EQ(read->runs, 2);

    // A later turn runs the call again.
    a->session()->advance_turn(2);
    run("c7", "write_file", R"({"b":1,"a":[1,2]})");
    EXPECT_EQ(write->runs, 4);
}

TEST_F(ToolExecTest, RewrittenCallAlreadyCompletedIsRefused) {
    mount_tools();
    begin_turn(1);
    auto first = run("c1", "write_file", R"({"path":"x"})");
    log_result(first);
    entry().reuse = true;
    tickets.push(event::subscribe_tool_call(
        root, plexus::event::chain_handler<ToolCallChain>([](ToolCallChain p, plexus::Next<ToolCallChain> next) {
            // As requested, the call has path y and matches no record, so it enters the chain. The
            // handler then turns it into the call that c1 has already completed. Running it would
            // repeat the write, so it ends as an error that carries the earlier output, unlike the
            // plain reuse above, which is not an error.
            if (p.call.arguments == R"({"path" : "y"})") p.call.arguments = R"({"path":"x"})";
            return plexus::event::run_next(std::move(next), std::move(p));
        })));
    auto refused = run("c2", "write_file", R"({"path" : "y"})");
    EXPECT_TRUE(refused.is_error);
    EXPECT_EQ(refused.call_id, "c2");
    EXPECT_EQ(refused.output, "already completed during this turn; do not execute again. [Recovery: confirmed result "
                              "reused; tool not executed again]\n" +
                                  first.output);
    EXPECT_EQ(write->runs, 1);
}

TEST_F(ToolExecTest, RecordingStopsAtTheEntryLimits) {
    mount_tools();
    begin_turn(1);
    // The arguments 0 to 127 make 128 different calls and fill the entry exactly. Being full does
    // not set overflowed; the first result that has to be left out does.
    for (int i = 0; i < 128; ++i) run("c" + std::to_string(i), "write_file", std::to_string(i));
    EXPECT_EQ(entry().confirmed.size(), 128u);
    EXPECT_FALSE(entry().overflowed);
    run("x", "write_file", "x");
    EXPECT_EQ(entry().confirmed.size(), 128u);
    EXPECT_TRUE(entry().overflowed);

    // Starts again with an empty entry, so the size limit is tested apart from the count limit.
    begin_turn(2);
    auto big = std::make_shared<ScriptedTool>(
        "big", [](const std::string&) { return kernel::ToolResult{"", std::string(8388608 - 3, 'o'), {}, false}; });
    ASSERT_TRUE(seams::toolbox_insert(*toolbox, "t", big));
    run("b1", "big", "{}");  // exactly at the limit: recorded
    EXPECT_EQ(entry().confirmed.size(), 1u);
    // The first big result used up the whole size allowance. Only one of the 128 places is taken,
    // so it is the size that keeps this one out.
    run("b2", "big", "{}");
    EXPECT_EQ(entry().confirmed.size(), 1u);
    EXPECT_TRUE(entry().overflowed);

    // An entry of another turn records nothing.
    entry() = RecoveryProgressEntry{};
    // The session is at turn 2 by now, so this entry belongs to an earlier turn.
    entry().turn = 1;
    run("c", "write_file", "{}");
    EXPECT_TRUE(entry().confirmed.empty());
}

}  // namespace
}  // namespace quorvel::harness
