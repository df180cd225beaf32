// The `tool-report-finding` row: a review turn reports into the list the `findings` seam reads
// back, the row's prompt text, and a second findings row in one realm.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness/plugins/findings_row.hpp"
#include "harness/prompts.hpp"
#include "../policy/policy_support.hpp"

namespace quorvel::harness {
namespace {

using namespace testing;
namespace sse = test_peers::chat_sse;
namespace ev = kernel::session::ev;

// Builds one streamed tool call in two fragments that share index 0: the first has the id and name
// with empty arguments, the second just the arguments. The harness has to join them by index
// before the tool can run.
test_peers::ScriptedReply finding_call(const std::string& id, const std::string& file, const std::string& priority) {
    // The values are chosen to be recognisable in the tool's answer: with file "a.cpp" the title
    // is "fix: a.cpp", the place reads "a.cpp:7" and the confidence 0.5 is printed as "0.50".
    const std::string arguments = nlohmann::json{{"title", "fix: " + file},
                                                 {"body", "explained"},
                                                 {"priority", priority},
                                                 {"confidence", 0.5},
                                                 {"file_path", file},
                                                 {"line_start", 7},
                                                 {"suggestion", "do it"}}
                                      .dump();
    return sse::reply({sse::tool_fragment(0, id, "report_finding", ""),
                       sse::tool_fragment(0, std::nullopt, std::nullopt, arguments), sse::finish("tool_calls"),
                       sse::done()});
}

TEST(FindingsRow, AReviewTurnReportsIntoTheListTheSeamReadsBack) {
    test_peers::ScriptedModelServer server;
    // Replies are served in the order pushed. Each tool call sends the model another request, so
    // the single `send` below uses up all five, and the closing text is what ends the turn.
    server.push(finding_call("f1", "a.cpp", "P1"));
    // Lower case is accepted and stored in upper case: "p2" goes in, and both the answer and the
    // listed finding say "P2".
    server.push(finding_call("f2", "b.cpp", "p2"));
    server.push(finding_call("f3", "c.cpp", "urgent"));
    server.push(finding_call("f4", "d.cpp", "P0"));
    server.push(chat_text("review done"));
    EnvSnapshot env = EnvSnapshot::from_map({});
    LoopRow row;
    row.working_dir = "/";
    row.stream_idle_ms = 10000;
    WireTurn harness(chat_provider(server, env), {}, row, "review");
    auto prompts = seams::new_prompt_registry();
    // The prompt registry has to be in the realm before the row mounts, because the row adds its
    // fragment while mounting.
    ASSERT_TRUE(plexus::service::fill<plexus::seams::SystemPrompt>(harness.root(), prompts));
    ASSERT_TRUE(harness.mount(findings_row::plugin()));
    EXPECT_EQ(seams::prompt_fragment_text(*prompts, "findings"), std::string(findings_row::kFragment));

    TurnOutcome outcome = harness.send("review the change");
    EXPECT_EQ(outcome.reply, "review done") << outcome.message.value_or("");
    const auto results = harness.logged<ev::ToolResultLogged>();
    // The running total goes 1, 2, error, 3: the refused "urgent" call gets an error result,
    // stores nothing and does not stop the turn, so the fourth call becomes the third finding.
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[0].content, "Recorded P1 finding (0.50 confidence) at a.cpp:7 — fix: a.cpp (1 total).");
    EXPECT_EQ(results[1].content, "Recorded P2 finding (0.50 confidence) at b.cpp:7 — fix: b.cpp (2 total).");
    EXPECT_TRUE(results[2].is_error);
    EXPECT_EQ(results[2].content, "report_finding: `priority` must be one of P0|P1|P2|P3 (got \"urgent\").");
    EXPECT_EQ(results[3].content, "Recorded P0 finding (0.50 confidence) at d.cpp:7 — fix: d.cpp (3 total).");

    std::shared_ptr<FindingStore> store = service::lookup_findings(harness.root());
    ASSERT_TRUE(store);
    EXPECT_EQ(store->describe(), "in-memory, collected from `report_finding`");
    const auto listed = store->list();
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].file_path, "a.cpp");
    EXPECT_EQ(listed[1].priority, "P2");
    EXPECT_EQ(listed[2].file_path, "d.cpp");
    // The order of these checks matters. `list` is compared first because it leaves the findings
    // in place, while `take` hands over the same findings and empties the store.
    EXPECT_EQ(store->list(), listed) << "listing leaves them in place";
    EXPECT_EQ(store->take(), listed);
    EXPECT_TRUE(store->list().empty());
    server.stop();
}

TEST(FindingsRow, ASecondFindingsRowInTheRealmIsRefusedForTheSeam) {
    test_peers::ScriptedModelServer server;
    EnvSnapshot env = EnvSnapshot::from_map({});
    WireTurn harness(chat_provider(server, env), {}, LoopRow{}, "review-twice");
    ASSERT_TRUE(harness.mount(findings_row::plugin())) << "no `system-prompt` seam: the row mounts without its text";
    // The second mount fails because a realm holds one provider for `findings`; the first row
    // stays the provider.
    auto second = harness.mount(findings_row::plugin());
    ASSERT_FALSE(second);
    // The search stops before the provider's name, so the test does not depend on how the first
    // row is named in the message.
    EXPECT_NE(second.error().to_string().find("service `findings` is already provided by"), std::string::npos)
        << second.error().to_string();
    server.stop();
}

}  // namespace
}  // namespace quorvel::harness
