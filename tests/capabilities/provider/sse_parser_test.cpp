// Tests of the chat-completions stream parser over whole transcripts and byte-split bodies.
#include "capabilities/provider/openai_chat/sse_parser.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "peers/chat_sse.hpp"
#include "support.hpp"

namespace quorvel::capabilities::provider::openai_compat {
namespace {

namespace ev = kernel::provider::event;
namespace sse = test_peers::chat_sse;

// Gives every event a short text, so that a whole stream can be compared with one string and a
// failure prints readably. Absent optionals show as `-`: a fragment that carries only arguments
// for slot 2 becomes `Delta(2,-,-,})`.
std::string render(const StreamEvent& e) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            // The chain must be `if constexpr`, because each branch reads fields that the other
            // event types lack. The last branch takes whatever was not named before it, so a new
            // event type without a `truncated` field stops the build here until it gets its own
            // branch.
            if constexpr (std::is_same_v<T, ev::Text>) return "T(" + v.text + ")";
            else if constexpr (std::is_same_v<T, ev::Reasoning>) return "R(" + v.text + ")";
            else if constexpr (std::is_same_v<T, ev::ReasoningBlock>) return "Block";
            else if constexpr (std::is_same_v<T, ev::ToolCall>) return "Call(" + v.id + "," + v.name + "," + v.arguments + ")";
            else if constexpr (std::is_same_v<T, ev::ToolCallDelta>)
                return "Delta(" + std::to_string(v.index) + "," + v.id.value_or("-") + "," + v.name.value_or("-") + "," +
                       v.arguments + ")";
            else if constexpr (std::is_same_v<T, ev::Usage>)
                return "Usage(" + std::to_string(v.usage.prompt) + "," + std::to_string(v.usage.completion) + "," +
                       std::to_string(v.usage.cached) + ")";
            else if constexpr (std::is_same_v<T, ev::ResponseId>) return "Id(" + v.id + ")";
            else if constexpr (std::is_same_v<T, ev::ResponseModel>) return "Model(" + v.model + ")";
            else if constexpr (std::is_same_v<T, ev::Error>)
                return "Error(" + v.error.code + "," + (v.error.http_status ? std::to_string(*v.error.http_status) : "-") +
                       "," + (v.error.retryable ? "retry" : "final") + ")";
            else if constexpr (std::is_same_v<T, ev::Malformed>) return "Malformed";
            else return std::string("Done(") + (v.truncated ? "truncated" : "complete") + ")";
        },
        e);
}

// The events stay beside their rendering because some tests need fields that `render` leaves out,
// such as an error's message.
struct Parsed {
    Events events;
    std::string text;
};

// Each call makes its own flag, so runs do not influence each other unless a test passes the same
// context twice. The declared type is text/html on purpose of the tables below: bodies with
// `data:` lines must still be read as a stream under it.
SseChunkParser::Context context(std::string url = "http://127.0.0.1:9/chat/completions", std::string type = "text/html") {
    return {std::make_shared<std::atomic<bool>>(false), std::move(url), std::move(type), 1};
}

// Feeds the body in pieces cut at the given offsets, then ends it.
Parsed run(const std::string& body, const std::vector<std::size_t>& cuts = {}, SseChunkParser::Context ctx = context()) {
    // The cuts must ascend and stay within the body. With `abcdef` and cuts {2, 5} the parser is
    // fed `ab`, `cde` and `f`; without cuts it gets the body in one piece.
    SseChunkParser parser(std::move(ctx));
    Parsed r;
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
        // `cut - at` is unsigned, so a cut smaller than the one before would wrap round and feed
        // the whole rest of the body, and the following pieces would repeat bytes.
        parser.feed_bytes(std::string_view(body).substr(at, cut - at), r.events);
        at = cut;
    }
    parser.feed_bytes(std::string_view(body).substr(at), r.events);
    // Called even when the parser has already finished, so each run also checks that ending a
    // completed stream adds no second terminal event.
    parser.end_of_body(r.events);
    // The space goes in only once there is text, which leaves no leading blank to trip the exact
    // comparisons.
    for (const auto& e : r.events) r.text += (r.text.empty() ? "" : " ") + render(e);
    return r;
}

std::string join(const std::vector<std::string>& pieces) {
    std::string out;
    for (const auto& p : pieces) out += p;
    return out;
}

TEST(SseChunkParser, Transcripts) {
    // `body` is the raw response, `want` the complete rendering. Since the whole string is
    // compared, an additional, missing or reordered event fails the case.
    struct Case {
        const char* name;
        std::string body;
        std::string want;
    };
    // The helper chunks carry an id and a model, which the parser reports once, at the first chunk
    // that has them. Chunks written out by hand with `sse::data` lack both, which is why the
    // second case has `T(a)` before this prefix and some cases have no prefix at all.
    const std::string head = "Id(chatcmpl-7) Model(test-model) ";
    // Some results need tracing. Ids without an index get slots in order of appearance: `a` takes
    // 0, `b` takes 1, and the second `a` goes back to 0, so its arguments join to `13`. A cache
    // split adds up, 10 hits and 5 misses giving a prompt of 15 with 10 cached. The cut cases
    // differ in one thing: after a finish reason a missing [DONE] is still a complete stream,
    // without one it is an interruption. Tags split as `<thi` and `nk>` must be held back until
    // they can be told from text.
    const Case cases[] = {
        {"done with spaces", sse::content("a") + "data:   [DONE]  \n\n", head + "T(a) Done(complete)"},
        {"finish stop keeps reading until done",
         sse::data(R"({"choices":[{"delta":{"content":"a"},"finish_reason":"stop"}]})") + sse::content("b") + sse::done(),
         "T(a) " + head + "T(b) Done(complete)"},
        {"content filter drops the content",
         sse::data(R"({"choices":[{"delta":{"content":"bad"},"finish_reason":"content_filter"}]})") + sse::done(),
         "Error(content_filter,-,final)"},
        {"unknown finish reason", sse::usage(1, 2, 0) + sse::finish("eos"), head + "Usage(1,2,0) Error(unsupported_finish_reason,-,final)"},
        {"fragments without index or id follow the current slot",
         sse::tool_fragment(2, "c", "f", "{") + sse::tool_fragment(std::nullopt, std::nullopt, std::nullopt, "}") +
             sse::finish("tool_calls") + sse::done(),
         head + "Delta(2,c,f,{) Delta(2,-,-,}) Call(c,f,{}) Done(complete)"},
        {"index 300 is dropped", sse::tool_fragment(300, "c", "f", "{}") + sse::finish("stop") + sse::done(),
         head + "Done(complete)"},
        {"ids choose slots without index",
         sse::tool_fragment(std::nullopt, "a", "f", "1") + sse::tool_fragment(std::nullopt, "b", "g", "2") +
             sse::tool_fragment(std::nullopt, "a", std::nullopt, "3") + sse::finish("tool_calls") + sse::done(),
         head + "Delta(0,a,f,1) Delta(1,b,g,2) Delta(0,a,-,3) Call(a,f,13) Call(b,g,2) Done(complete)"},
        {"a slot without a name is no call",
         sse::tool_fragment(0, "a", std::nullopt, "{}") + sse::finish("tool_calls") + sse::done(),
         head + "Delta(0,a,-,{}) Done(complete)"},
        {"length drops half calls", sse::tool_fragment(0, "a", "f", "{\"x") + sse::finish("length") + sse::done(),
         head + "Delta(0,a,f,{\"x) Done(truncated)"},
        {"usage from cache split",
         sse::data(R"({"choices":[],"usage":{"prompt_cache_hit_tokens":10,"prompt_cache_miss_tokens":5}})") +
             sse::finish("stop") + sse::done(),
         head + "Usage(15,0,10) Done(complete)"},
        {"usage cached from details", sse::usage(7, 3, 4) + sse::done(), head + "Usage(7,3,4) Done(complete)"},
        {"tool fragments after the finish end the stream",
         sse::tool_fragment(0, "a", "f", "{}") + sse::finish("tool_calls") + sse::tool_fragment(1, "b", "g", "{}") +
             sse::content("late"),
         head + "Delta(0,a,f,{}) Call(a,f,{}) Done(complete)"},
        {"in-band error object", sse::content("x") + sse::error_object("overloaded", "503"),
         head + "T(x) Error(503,503,retry)"},
        {"cut without done after content", sse::content("x"), head + "T(x) Error(stream_transport_interrupted,-,final)"},
        {"cut after the finish", sse::content("x") + sse::finish("stop") + sse::usage(5, 1, 0),
         head + "T(x) Usage(5,1,0) Done(complete)"},
        {"malformed and duplicate keys", "data: {nope\n\ndata: {\"id\":\"a\",\"id\":\"b\"}\n\n" + sse::content("ok") + sse::done(),
         "Malformed Malformed " + head + "T(ok) Done(complete)"},
        {"wrong field type is malformed", sse::data(R"({"choices":[{"delta":{"content":5}}]})") + sse::done(),
         "Malformed Done(complete)"},
        {"positional array chunk", sse::data(R"(["r1","m",[[["hi"],null]],null])") + sse::done(),
         "Id(r1) Model(m) T(hi) Done(complete)"},
        {"think tags across chunks",
         sse::content("<thi") + sse::content("nk>plan</th") + sse::content("ink>Answer") + sse::done(),
         head + "R(plan) T(Answer) Done(complete)"},
        {"one chunk yields its visible part before its reasoning", sse::content("<think>a</think>b") + sse::done(),
         head + "T(b) R(a) Done(complete)"},
        {"unclosed think block flushes as reasoning", sse::content("<think>x") + sse::done(), head + "R(x) Done(complete)"},
        {"reasoning field", sse::reasoning_content("r") + sse::finish("stop") + sse::done(),
         head + "R(r) Done(complete)"},
        {"keep-alives, events and crlf", join(sse::with_crlf({": ping\n\n", "event: message\n", sse::content("a"), sse::done()})),
         head + "T(a) Done(complete)"},
        {"last line without line break", sse::content("a") + sse::finish("stop") + "data: [DONE]", head + "T(a) Done(complete)"},
        {"empty body", "", "Done(complete)"},
        {"html body", "<!doctype html>\n<html><body>Welcome</body></html>\n", "Error(not_an_event_stream,-,final)"},
        {"json error body with status", R"({"error":{"message":"slow down","code":429}})",
         "Error(upstream_error_body,429,retry)"},
        {"json error body naming a key problem", R"({"error":{"message":"bad key","type":"invalid_api_key"}})",
         "Error(upstream_error_body,-,final)"},
        {"json-looking body that is no json", "{oops", "Error(upstream_error_body,-,retry)"},
    };
    // EXPECT with the case's name lets the remaining cases run after a failure and says which one
    // broke.
    for (const auto& c : cases) EXPECT_EQ(run(c.body).text, c.want) << c.name;
}

// An object with `n` distinct keys k0.., then `tail`, inside a chunk.
std::string many_keys(std::size_t n, std::string_view tail) {
    // The tail is pasted in before the two closing braces and must bring its own comma. For
    // example `many_keys(2, ",\"k1\":0")` gives an `extra` object with k0, k1 and k1 again.
    std::string out = R"({"choices":[],"extra":{)";
    // The comma is left out before the first key only; with `n` of 0 the inner object stays empty,
    // and a tail starting with a comma would make it invalid JSON.
    for (std::size_t i = 0; i < n; ++i) out += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
    out += tail;
    return out + "}}";
}

// Chunks are read without a JSON tree; the record rules still hold at every level.
TEST(SseChunkParser, ChunkShapes) {
    // A rejected chunk gives one Malformed and none of its other content, and the stream goes on:
    // the [DONE] behind it still ends as complete. The usage case uses 4294967296, which is 2^32
    // and thus one more than 32 bits can hold. A repeated key is tried behind 5 keys and behind
    // 40, so that both a small and a larger object are covered, and once deep inside a value that
    // is otherwise ignored.
    struct Case {
        const char* name;
        std::string payload;
        std::string want;  // the events of the one chunk, then Done
    } cases[] = {
        {"empty usage object counts as usage", R"({"usage":{}})", "Usage(0,0,0) Done(complete)"},
        {"null usage is none", R"({"usage":null,"choices":null})", "Done(complete)"},
        {"repeated key deep in an ignored value", R"({"extra":{"a":{"k":1,"k":2}},"choices":[]})", "Malformed Done(complete)"},
        {"later choices only checked for shape", R"({"choices":[{"delta":{"content":"a"}},{"delta":5,"x":[1]}]})",
         "T(a) Done(complete)"},
        {"a later choice as a long array", R"({"choices":[{},[1,2,3]]})", "Malformed Done(complete)"},
        {"a record array longer than its fields", R"({"choices":[[{"content":"a"},null,7]]})", "Malformed Done(complete)"},
        {"a negative index", R"({"choices":[{"delta":{"tool_calls":[{"index":-1,"function":{"name":"f"}}]}}]})",
         "Malformed Done(complete)"},
        {"tool calls as an object", R"({"choices":[{"delta":{"tool_calls":{}}}]})", "Malformed Done(complete)"},
        {"a null list element", R"({"choices":[null]})", "Malformed Done(complete)"},
        {"usage over 32 bits", R"({"usage":{"prompt_tokens":4294967296}})", "Malformed Done(complete)"},
        {"a scalar chunk", R"("text")", "Malformed Done(complete)"},
        {"trailing text", R"({"choices":[]} x)", "Malformed Done(complete)"},
        {"an error given as a text", R"({"error":"boom"})", "Error(,-,final)"},
        {"deep nesting", "{\"x\":" + std::string(200, '[') + std::string(200, ']') + "}", "Malformed Done(complete)"},
        {"many distinct keys", many_keys(40, ""), "Done(complete)"},
        {"a key repeated after many", many_keys(40, R"(,"k3":0)"), "Malformed Done(complete)"},
        {"a key repeated among the first", many_keys(5, R"(,"k3":0)"), "Malformed Done(complete)"},
    };
    // The payload is wrapped here, so the table holds bare JSON and each case sees exactly one
    // chunk before the end marker.
    for (const auto& c : cases) EXPECT_EQ(run(sse::data(c.payload) + sse::done()).text, c.want) << c.name;
}

// A hostile line of a few MiB with one huge object: the check for repeated keys must not be
// quadratic (300 000 keys took minutes that way). The bound is the point, and it is generous.
TEST(SseChunkParser, AnObjectWithHundredsOfThousandsOfKeysIsReadInLinearTime) {
    // Built before the clock is started, so that the time for putting the big string together does
    // not count against the bound.
    const std::string body = sse::data(many_keys(300'000, "")) + sse::done();
    const auto started = std::chrono::steady_clock::now();
    // All the keys are distinct and sit in an ignored field next to an empty `choices`, so a
    // correct read leaves nothing but the end. A Malformed here would mean that the check for
    // repeats took two different keys for one.
    EXPECT_EQ(run(body).text, "Done(complete)");
    // A steady clock, as a correction of the system time during the run must not decide the
    // result.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

// Network reads can end at any byte, so the events may not depend on where. The CRLF form adds the
// awkward cut between `\r` and `\n`.
TEST(SseChunkParser, ByteSplitsGiveTheSameEventsAsTheWholeBody) {
    const std::string body = join(sse::with_crlf(sse::tool_calls_transcript()));
    const Parsed whole = run(body);
    // The number is the position of ResponseId in the StreamEvent variant; inserting or moving an
    // alternative before it changes the value expected here.
    EXPECT_EQ(whole.events.front().index(), 6u);  // ResponseId
    std::vector<std::string> calls;
    std::size_t deltas = 0;
    for (const auto& e : whole.events) {
        if (std::holds_alternative<ev::ToolCall>(e)) calls.push_back(render(e));
        // The bool counts as 0 or 1, so the sum is the number of deltas, 17 for this transcript.
        deltas += std::holds_alternative<ev::ToolCallDelta>(e);
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"Call(call_a,read_file,{\"path\": \"src/main.cpp\", \"limit\": 40})",
                                               "Call(call_b,bash,{\"command\": \"ls -la\"})"}));
    EXPECT_EQ(deltas, 2u + 8u + 7u);  // two headers, then the argument pieces
    EXPECT_TRUE(whole.text.ends_with("Usage(120,30,64) Done(complete)")) << whole.text;
    // Tries every position for a single cut, each with a new parser. ASSERT stops at the first bad
    // offset and prints it, which is enough to reproduce the failure and avoids one message per
    // byte.
    for (std::size_t cut = 1; cut < body.size(); ++cut) ASSERT_EQ(run(body, {cut}).text, whole.text) << cut;
    // The other extreme: with a cut at every offset each feed carries a single byte, so no line
    // ever arrives whole.
    std::vector<std::size_t> every;
    for (std::size_t i = 1; i < body.size(); ++i) every.push_back(i);
    EXPECT_EQ(run(body, every).text, whole.text);
}

// Both runs share one flag, and the second must set it back: a provider that changes from
// `reasoning` to `reasoning_content` may not stay marked by the earlier stream.
TEST(SseChunkParser, ReasoningFieldNameIsReportedToTheProvider) {
    auto ctx = context();
    // Copying the context copies the shared pointer, not the flag, so what a parser stores is seen
    // here even though `run` takes its context by value.
    auto flag = ctx.reasoning_field_is_plain;
    run(sse::data(R"({"choices":[{"delta":{"reasoning":"r"}}]})") + sse::done(), {}, ctx);
    EXPECT_TRUE(flag->load());
    run(sse::reasoning_content("r") + sse::done(), {}, ctx);
    EXPECT_FALSE(flag->load());
}

TEST(SseChunkParser, ErrorMessages) {
    // Has to exist before the first run, since the origins checked at the end come from all three
    // runs below.
    test::LogCapture logs;
    // The quoted body is cut at 200 characters: `<html>` takes 6, so 194 of the 300 x's must
    // appear, and a row of 195 must not.
    const std::string html = "<html>" + std::string(300, 'x') + "</html>";
    // The address carries a password, so that the checks can prove that it does not reach the
    // message shown to the user. It also lacks a version path, and the message has to mention
    // `/v1`.
    auto r = run(html, {}, context("http://user:pw@127.0.0.1:9/chat/completions?k=1", ""));
    const auto& e = std::get<ev::Error>(r.events.back()).error;
    EXPECT_NE(e.message.find("<html>" + std::string(194, 'x')), std::string::npos) << e.message;
    EXPECT_EQ(e.message.find(std::string(195, 'x')), std::string::npos);
    EXPECT_NE(e.message.find("/v1"), std::string::npos) << e.message;
    EXPECT_EQ(e.message.find("pw"), std::string::npos) << e.message;
    EXPECT_NE(e.message.find("?"), std::string::npos);

    // The second argument is placed in the chunk as raw JSON, hence the quotes inside it: this
    // code is a string, whereas the `503` in the table above is a number and also supplies the
    // HTTP status.
    auto inband = run(sse::error_object("quota exceeded", "\"insufficient_quota\""));
    EXPECT_EQ(std::get<ev::Error>(inband.events.back()).error.message, "provider error: [server_error/insufficient_quota] quota exceeded");

    auto cut = run(sse::content("x"));
    // The text is compared in full because the user reads it: it must name the missing
    // finish_reason or [DONE] and say that the content received so far was kept.
    EXPECT_EQ(std::get<ev::Error>(cut.events.back()).error.message,
              "模型响应流在完成前结束（缺少 finish_reason 或 [DONE]），已保留收到的内容。");
    // Comparing the full list checks two things at once: every failing run logs exactly one
    // diagnostic, and its origin names the branch that ended the stream.
    std::vector<std::string> origins;
    for (const auto& rec : logs.with_message("provider stream diagnostic")) origins.push_back(rec.field("error_origin"));
    EXPECT_EQ(origins, (std::vector<std::string>{"not_an_event_stream", "inband_error_object", "missing_stream_terminal"}));
}

// One call's arguments can be spread over endlessly many tiny fragments, so the parser counts them
// and gives up at a limit, with an error that is not to be retried.
TEST(SseChunkParser, ToolFragmentLimitEndsTheStream) {
    SseChunkParser parser(context());
    Events events;
    std::string line = "data: {\"choices\":[{\"delta\":{\"tool_calls\":[";
    // Each line is a single chunk with 1000 fragments, all for slot 0, so the fragments reach the
    // limit while the number of slots stays at one.
    for (std::size_t i = 0; i < 1000; ++i) line += std::string(i ? "," : "") + R"({"index":0,"function":{"arguments":"x"}})";
    line += "]}}]}\n";
    // At most 21 lines, or 21 000 fragments, are sent. The loop leaves as soon as the parser
    // finishes, so the test fixes an upper bound for the limit and not its exact value.
    for (int i = 0; i < 21 && !parser.finished(); ++i) parser.feed_bytes(line, events);
    // Must hold before `events.back()` is taken as the terminal event.
    ASSERT_TRUE(parser.finished());
    EXPECT_EQ(render(events.back()), "Error(tool_call_delta_limit,-,final)");
    // Arguments cut off by the limit are incomplete, so no call may be offered for execution.
    for (const auto& e : events) EXPECT_FALSE(std::holds_alternative<ev::ToolCall>(e));
}

}  // namespace
}  // namespace quorvel::capabilities::provider::openai_compat
