// The context-maintenance row in a whole turn against the scripted model server: a superseded read
// and an edit diff go out shorter, each rewrite committed before the request that carries it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "coding/context_maintenance/context_maintenance_row.hpp"
#include "coding/context_maintenance/maintenance_plan.hpp"
#include "harness/policy/policy_support.hpp"
#include "harness/scripted.hpp"
#include "kernel/message_assembly.hpp"

namespace quorvel::coding::context_maintenance {
namespace maintenance_turn_test {

namespace sse = test_peers::chat_sse;
namespace kev = kernel::session::ev;

// Plays whole turns in which a scripted server asks for tools, scripted tools return fixed texts,
// and the row shortens some of those texts on their way into the next request. The bodies the
// server received show what was sent, and the session log shows what was recorded; the tests hold
// the two against each other. The first test follows a turn to its end, and the second cancels one
// between the rewrite and the dispatch. Replies have to be queued before the turn is sent, in the
// order the model would give them.
test_peers::ScriptedReply wants(const std::string& id, const std::string& tool, const std::string& args) {
    return sse::reply({sse::tool_fragment(0, id, tool, args), sse::finish("tool_calls"), sse::done()});
}

// The text each tool result carried in one recorded request, by call id.
std::map<std::string, std::string> tool_texts(const test_peers::RecordedRequest& request) {
    std::map<std::string, std::string> out;
    const nlohmann::json body = nlohmann::json::parse(request.body);
    // Other roles are skipped, so the map holds tool results alone. A missing field throws and
    // fails the test instead of passing as an empty text.
    for (const auto& m : body.at("messages"))
        if (m.at("role") == "tool") out[m.at("tool_call_id").get<std::string>()] = m.at("content").get<std::string>();
    return out;
}

TEST(ContextMaintenanceTurn, RewritesAreCommittedThenSentAndTheLogKeepsTheFullResults) {
    // Four lines numbered from 1 without a gap, 68 bytes in all: it counts as a complete read and
    // is long enough to be worth replacing.
    const std::string whole = "1\tfn main() {\n2\t    run_everything_in_order();\n3\t}\n4\t// end of file\n";
    // The first line is the header that stays; everything from the "@@" line on is the diff that
    // gets dropped.
    const std::string edit = "Edited src/a.rs (1 replacement)\n@@ -2 +2 @@\n-    run();\n+    run_all();\n";
    test_peers::ScriptedModelServer server;
    EnvSnapshot env = EnvSnapshot::from_map({});
    // The tools hold whole and edit by reference, so both strings are declared ahead of them and
    // outlive the turn.
    auto read = std::make_shared<harness::testing::ScriptedTool>(
        "read_file", [&](const std::string&) { return kernel::ToolResult{"", whole, {}, false}; });
    auto edit_tool = std::make_shared<harness::testing::ScriptedTool>(
        "edit_file", [&](const std::string&) { return kernel::ToolResult{"", edit, {}, false}; });
    harness::testing::WireTurn turn(harness::testing::chat_provider(server, env), {read, edit_tool}, harness::LoopRow{},
                                    "maintained");
    ASSERT_TRUE(turn.mount(context_maintenance_row()));

    const std::string args = R"({"file_path":"src/a.rs"})";
    server.push(wants("r1", "read_file", args));
    server.push(wants("r2", "read_file", args));
    server.push(wants("e1", "edit_file", R"({"file_path":"src/a.rs"})"));
    // Three tool replies and this text make four requests. Request 0 carries the prompt alone, and
    // each later one adds the result of the call before it.
    server.push(harness::testing::chat_text("done"));
    harness::TurnOutcome out = turn.send("tidy src/a.rs");
    ASSERT_EQ(out.reply, "done") << out.message.value_or("");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(tool_texts(requests[1]).at("r1"), whole) << "a single read is left alone";
    const auto third = tool_texts(requests[2]);
    EXPECT_EQ(third.at("r1"), kSupersededMarker);
    EXPECT_EQ(third.at("r2"), whole);
    const auto fourth = tool_texts(requests[3]);
    // The first read stays replaced in the later request although nothing rewrites it a second
    // time; the committed rewrite carries over.
    EXPECT_EQ(fourth.at("r1"), kSupersededMarker);
    EXPECT_EQ(fourth.at("e1"), "Edited src/a.rs (1 replacement)");

    // The log holds the full results and two rewrites naming them; assembling it again sends the same.
    std::map<std::string, std::uint64_t> result_seq;
    std::vector<kev::MessagesRewritten> rewrites;
    const auto log = harness::session::log_events(*turn.agent()->session());
    for (const auto& r : log) {
        if (const auto* t = std::get_if<kev::ToolResultLogged>(&r.event)) {
            // Filled in log order, so its size at any point tells how many tool results had been
            // logged by then.
            result_seq[t->call_id] = r.seq;
            EXPECT_EQ(t->content, t->call_id == "e1" ? edit : whole);
        }
        if (const auto* rw = std::get_if<kev::MessagesRewritten>(&r.event)) {
            // Committed before the reply to the request that carried it.
            EXPECT_EQ(result_seq.size(), rewrites.empty() ? 2u : 3u);
            rewrites.push_back(*rw);
        }
    }
    ASSERT_EQ(rewrites.size(), 2u);
    EXPECT_EQ(rewrites[0].texts, (std::vector<kernel::session::RewrittenText>{{result_seq["r1"], std::string(kSupersededMarker)}}));
    // Names the edit alone: a rewrite records what is newly shortened and does not repeat the
    // superseded read.
    EXPECT_EQ(rewrites[1].texts,
              (std::vector<kernel::session::RewrittenText>{{result_seq["e1"], "Edited src/a.rs (1 replacement)"}}));
    std::map<std::string, std::string> resumed;
    for (const auto& m : kernel::message::assemble_from_log(log))
        if (m.tool_call_id) resumed[*m.tool_call_id] = m.text;
    // Covers all three results at once, so a session rebuilt from the log sends the model the same
    // tool texts as the live turn did.
    EXPECT_EQ(resumed, fourth);
}

}  // namespace maintenance_turn_test
}  // namespace quorvel::coding::context_maintenance

namespace quorvel::coding::context_maintenance {
namespace maintenance_cancel_test {

namespace csse = test_peers::chat_sse;

// A turn cancelled after the rewrite is planned but before the request goes out: the rewrite is
// committed and the model is not called.
TEST(ContextMaintenanceTurn, ACancelBeforeDispatchKeepsTheRewriteAndSendsNothing) {
    const std::string whole = "1\tfn main() {\n2\t    run_everything_in_order();\n3\t}\n4\t// end of file\n";
    test_peers::ScriptedModelServer server;
    EnvSnapshot env = EnvSnapshot::from_map({});
    auto read = std::make_shared<harness::testing::ScriptedTool>(
        "read_file", [&](const std::string&) { return kernel::ToolResult{"", whole, {}, false}; });
    harness::testing::WireTurn turn(harness::testing::chat_provider(server, env), {read}, harness::LoopRow{}, "cancelled");
    // Runs ahead of the row (same order, registered first) and cancels the turn at its third request.
    auto requests_seen = std::make_shared<int>(0);
    harness::AgentRef agent = turn.agent();
    auto canceller = plexus::event::chain_handler<harness::LlmRequestChain>(
        [requests_seen, agent](harness::LlmRequest request,
                               plexus::Next<harness::LlmRequestChain> next) -> plexus::Async<harness::LlmResult> {
            // The third request is the first to carry two reads of the file, and so the first with
            // anything to rewrite. Cancelling earlier would leave no rewrite to keep.
            if (++*requests_seen == 3) harness::agent::cancel(*agent);
            // The request is still passed on after the cancel. That lets the row further down the
            // chain plan and commit its rewrite before the turn stops.
            harness::LlmResult result = co_await plexus::event::run_next(next, std::move(request));
            co_return result;
        });
    harness::event::on_request_pipeline(turn.root(), canceller, plexus::Priority::high);
    ASSERT_TRUE(turn.mount(context_maintenance_row()));

    const std::string args = R"({"file_path":"src/a.rs"})";
    for (const char* id : {"r1", "r2"})
        server.push(csse::reply({csse::tool_fragment(0, id, "read_file", args), csse::finish("tool_calls"), csse::done()}));
    // Queued so that a request that did slip through would get an answer and show up in the reply.
    server.push(harness::testing::chat_text("never sent"));
    harness::TurnOutcome out = turn.send("read it twice");

    EXPECT_EQ(server.requests().size(), 2u) << "the third request never reached the model";
    EXPECT_NE(out.reply, "never sent");
    // Exactly one, for the older read. It stays in the log even though no request carried it to
    // the model.
    EXPECT_EQ(turn.logged<kernel::session::ev::MessagesRewritten>().size(), 1u);
}

}  // namespace maintenance_cancel_test
}  // namespace quorvel::coding::context_maintenance
