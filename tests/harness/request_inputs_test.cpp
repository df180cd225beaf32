// Request inputs: tool definitions, reply metadata and text fingerprints.
#include "harness/request_inputs.hpp"

#include "fixture.hpp"
#include "harness/toolbox.hpp"
#include "scripted.hpp"

namespace quorvel::harness {
namespace {

using namespace testing;

// Checks the values that go with a model request or reply: the metadata built from a reply, the
// tool definitions offered, and the fingerprint of a text. The metadata depends on the session as
// well as the reply, so the second build runs after a message has been committed.
TEST_F(HarnessFixture, MessageMetaFromTheReply) {
    auto a = make("a");
    LlmReply reply;
    reply.tool_calls = {{"1", "x", "{}"}, {"2", "y", "{}"}};
    reply.truncated = true;
    reply.response_model = "m-1";
    // The context window is 0 here, and utilization has to come out as 0 instead of dividing by
    // it.
    auto meta = message_meta::build(*a->session(), 0, reply, 4, 2, std::chrono::milliseconds(1500));
    EXPECT_EQ(meta.finish_reason, "tool_calls");
    EXPECT_EQ(meta.tokens, kernel::TokenUsage{});
    EXPECT_EQ(meta.used_tokens, 0u);
    EXPECT_EQ(meta.utilization, 0.0f);
    EXPECT_EQ(meta.elapsed_ms, 1500u);
    EXPECT_EQ(meta.request_id, 1u);
    EXPECT_EQ(meta.round, 2u);
    EXPECT_EQ(meta.turn_id, 4u);
    EXPECT_EQ(meta.session_id, "a");
    EXPECT_EQ(meta.provider_model, "m-1");

    // The committed message moves the next request id from 1 to 2.
    commit(a, ev::AssistantMessage{4, 2, "", "", {}, {}, meta});
    LlmReply plain;
    plain.usage = {true, {250, 10, 5}};
    auto next = message_meta::build(*a->session(), 1000, plain, 9, 1, std::chrono::nanoseconds(0));
    EXPECT_EQ(next.finish_reason, "stop");
    EXPECT_EQ(next.request_id, 2u);
    EXPECT_EQ(next.used_tokens, 250u);
    // 250 prompt tokens in a window of 1000 give 0.25.
    EXPECT_FLOAT_EQ(next.utilization, 0.25f);
    plain.truncated = true;
    // Truncation shows as "length" only without tool calls; the first reply was truncated too and
    // reported "tool_calls".
    EXPECT_EQ(message_meta::build(*a->session(), 1000, plain, 9, 1, {}).finish_reason, "length");
}

TEST(ToolDefinitions, SwitchedOffToolsAreLeftOut) {
    Toolbox box({}, {}, nullptr, nullptr);
    ASSERT_TRUE(seams::toolbox_insert(box, "t", echo_tool("alpha")));
    ASSERT_TRUE(seams::toolbox_insert(box, "t", echo_tool("beta")));
    // Switching off leaves the tool in the box but out of the definitions.
    seams::switch_tools_off(box, "alpha");
    auto defs = seams::tool_definitions(box);
    ASSERT_EQ(defs.size(), 1u);
    EXPECT_EQ(defs[0].name, "beta");
    EXPECT_EQ(defs[0].description, "scripted beta");
}

TEST(Fingerprint, SixteenHexDigitsStableAndDistinct) {
    for (std::string_view text : {"", "a", "hello world", "0123456789abcdef0123"}) {
        std::string f = text::fingerprint(text);
        EXPECT_EQ(f.size(), 16u);
        EXPECT_EQ(f.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_EQ(f, text::fingerprint(text));
    }
    // Fixed values: the fingerprint must not change between processes or builds.
    EXPECT_EQ(text::fingerprint(""), "30406ea523c53def");
    EXPECT_EQ(text::fingerprint("hello world"), "7161eb5598bec7cf");
    EXPECT_EQ(text::fingerprint("19"), "02cbab0096daf3c5");  // below 2^60: the leading zero stays
    EXPECT_NE(text::fingerprint("a"), text::fingerprint("b"));
    // One zero byte is a text of length 1 and must not be taken for the empty one.
    EXPECT_NE(text::fingerprint(""), text::fingerprint(std::string(1, '\0')));
}

}  // namespace
}  // namespace quorvel::harness
