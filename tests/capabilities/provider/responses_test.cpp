// The Responses back end: bodies, the event parser, and whole rounds against the scripted server.
#include "capabilities/provider/responses/responses_provider.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "capabilities/provider/responses/body.hpp"
#include "capabilities/provider/responses/stream_parser.hpp"
#include "loopback_round.hpp"
#include "peers/chat_sse.hpp"
#include "peers/responses_sse.hpp"
#include "peers/wire_checks.hpp"

namespace quorvel::capabilities::provider::responses {
namespace {

using Json = nlohmann::ordered_json;
using kernel::Message;
using kernel::Role;
using kernel::ToolChoice;
namespace ev = kernel::provider::event;
namespace rs = test_peers::responses_sse;
using test_peers::ScriptedReply;

Message msg(Role role, std::string text) {
    Message m;
    m.role = role;
    m.text = std::move(text);
    return m;
}

// The id "call_A" and the tool "bash" are fixed, so a tool message must use that same id to answer
// this call.
Message assistant_call(std::string text, std::string arguments) {
    Message m = msg(Role::Assistant, std::move(text));
    m.tool_calls = {{"call_A", "bash", std::move(arguments)}};
    return m;
}

// Sets just the model. Tests rely on the remaining defaults: images not accepted, no reasoning
// effort sent, no output limit in the body.
Settings base_settings() {
    Settings s;
    s.model = "gpt-test";
    return s;
}

TEST(ResponsesBody, Table) {
    // The text is empty on purpose: it shows that an empty text part is left out when images are
    // sent, yet is kept when the images are dropped, so the content is never an empty list.
    Message two_images = msg(Role::User, "");
    two_images.images = {{"image/png", "QUJD"}, {"image/jpeg", "REVG"}};
    // This message has no tool_call_id, and the body is expected to carry an empty call_id instead
    // of omitting the member.
    Message tool_without_id = msg(Role::Tool, "out");
    Message tool_answer = msg(Role::Tool, "a b");
    tool_answer.tool_call_id = "call_A";
    Settings images = base_settings();
    images.accepts_images = true;
    Settings effort = base_settings();
    effort.sends_reasoning_effort = true;
    // The options in the effort row set no limit of their own, so this value of 4000 reaches the
    // body as the default.
    effort.max_output_tokens = 4000;
    RequestOptions high;
    high.reasoning_effort = kernel::ReasoningEffort::High;
    RequestOptions specific;
    specific.tool_choice = ToolChoice::specific("grep");
    // The option is a float, and widening 0.2f to double would print as about 0.200000003. The
    // expected body has 0.2, so the shortest form that names the float is what must be sent.
    specific.temperature = 0.2f;
    specific.max_tokens = 77;
    RequestOptions required;
    required.tool_choice.kind = ToolChoice::Kind::Required;
    // Neither the outer object nor the nested "q" is complete. Normalising has to recurse: the
    // outer one gains an empty "required", and "q" gains both empty "properties" and empty
    // "required".
    const std::vector<kernel::ToolDef> grep = {{"grep", "Search", R"({"type":"object","properties":{"q":{"type":"object"}}})"}};

    struct Case {
        const char* name;
        Settings settings;
        std::vector<Message> messages;
        std::vector<kernel::ToolDef> tools;
        RequestOptions options;
        // The full serialised text is compared, so member order matters as well as content.
        // Optional members follow "input", and a member without a value is absent, not null.
        // System texts are joined with a blank line between them, which is why "a" and an empty
        // text give "a\n\n".
        const char* expected;
    } cases[] = {
        {"no system message, empty input", base_settings(), {}, {}, {},
         R"({"model":"gpt-test","store":false,"stream":true,"input":[]})"},
        {"two system texts, the second empty", base_settings(), {msg(Role::System, "a"), msg(Role::System, "")}, {}, {},
         R"({"model":"gpt-test","store":false,"stream":true,"instructions":"a\n\n","input":[]})"},
        {"images accepted: only the image parts for an empty text", images, {two_images}, {}, {},
         R"({"model":"gpt-test","store":false,"stream":true,"input":[{"type":"message","role":"user","content":[)"
         R"({"type":"input_image","image_url":"data:image/png;base64,QUJD"},)"
         R"({"type":"input_image","image_url":"data:image/jpeg;base64,REVG"}]}]})"},
        {"images not accepted: one empty text part", base_settings(), {two_images}, {}, {},
         R"({"model":"gpt-test","store":false,"stream":true,"input":[{"type":"message","role":"user","content":[)"
         R"({"type":"input_text","text":""}]}]})"},
        {"a middle-dot text gives only the call, sent with call_id and no id; a bare empty answer gives nothing",
         base_settings(), {assistant_call("\u00B7", R"({"command":"ls"})"), msg(Role::Assistant, "")}, {}, {},
         R"({"model":"gpt-test","store":false,"stream":true,"input":[{"type":"function_call","call_id":"call_A",)"
         R"("name":"bash","arguments":"{\"command\":\"ls\"}"}]})"},
        {"text then call; blank arguments become {}; results with and without a call id", base_settings(),
         {assistant_call("Listing.", "   "), tool_answer, tool_without_id}, {}, {},
         R"({"model":"gpt-test","store":false,"stream":true,"input":[)"
         R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"Listing."}]},)"
         R"({"type":"function_call","call_id":"call_A","name":"bash","arguments":"{}"},)"
         R"({"type":"function_call_output","call_id":"call_A","output":"a b"},)"
         R"({"type":"function_call_output","call_id":"","output":"out"}]})"},
        {"JSON arguments keep their spaces", base_settings(), {assistant_call("", R"( {"a": 1} )")}, {}, {},
         R"({"model":"gpt-test","store":false,"stream":true,"input":[{"type":"function_call","call_id":"call_A",)"
         R"("name":"bash","arguments":" {\"a\": 1} "}]})"},
        {"limits, shortest temperature, a specific tool, normalised schemas", base_settings(), {}, grep, specific,
         R"({"model":"gpt-test","store":false,"stream":true,"input":[],"max_output_tokens":77,"temperature":0.2,)"
         R"("tool_choice":{"type":"function","name":"grep"},"tools":[{"type":"function","name":"grep",)"
         R"("description":"Search","parameters":{"type":"object","properties":{"q":{"type":"object",)"
         R"("properties":{},"required":[]}},"required":[]}}]})"},
        {"effort with the flag, the default limit, required", effort, {}, {}, high,
         R"({"model":"gpt-test","store":false,"stream":true,"input":[],"max_output_tokens":4000,)"
         R"("reasoning":{"effort":"high"}})"},
        {"effort without the flag sends no reasoning", base_settings(), {}, {}, high,
         R"({"model":"gpt-test","store":false,"stream":true,"input":[]})"},
        {"required", base_settings(), {}, {}, required,
         R"({"model":"gpt-test","store":false,"stream":true,"input":[],"tool_choice":"required"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The body is an ordered JSON object, so dump() keeps insertion order; a type that sorts
        // its keys would fail every row.
        EXPECT_EQ(build_body(c.settings, c.messages, c.tools, c.options).dump(), c.expected);
    }
}

TEST(ResponsesBody, ArgumentsThatAreNotJson) {
    const kernel::ToolCall unterminated{"c", "bash", R"({"command":"ls")"};
    // The closing brace is missing. Only the validity of the repaired text is checked, so the
    // repair may choose its own form.
    const std::string repaired = input_arguments(unterminated);
    EXPECT_TRUE(nlohmann::json::accept(repaired)) << repaired;
    // Text that is no JSON at all is wrapped as the value of "input", so the command survives and
    // the arguments are still an object.
    EXPECT_EQ(input_arguments({"c", "bash", "ls -la"}), R"({"input":"ls -la"})");
    // All trailing slashes are removed before the path is added; otherwise the two here would
    // remain in the middle of the URL.
    EXPECT_EQ(responses_endpoint("https://api.example.com/v1//"), "https://api.example.com/v1/responses");
}

// Each call uses a new parser, so an event name or half-built call from one run cannot leak into
// the next.
std::vector<std::string> parsed(const std::string& body, std::size_t piece) {
    StreamParser parser;
    return test::parse_in_pieces(parser, body, piece);
}

TEST(ResponsesStream, Transcripts) {
    using Lines = std::vector<std::string>;
    // This error has to come from the parser itself when a body ends without its closing event; no
    // network failure is involved.
    const std::string cut = "Error(stream_transport_interrupted," + std::string(kStreamInterruptedMessage) + ")";
    // A Delta shows the slot, id, name and argument piece; the first for a slot carries id and
    // name, later ones just the piece. Calls come out after the deltas and in slot order: in the
    // row with slots 0 and 2, Call(c0) follows Delta(2). Its arguments are those of the done
    // event, {"y":2}, not the collected {"x":1}.
    struct Case {
        const char* name;
        Lines lines;
        // Several rows depend on an event being silently skipped. Index 5000 yields neither a
        // Delta nor a Call, yet the response still completes. After malformed data the pending
        // event name is used up, so the following data line gives no text. The count 5,000,000,000
        // becomes 4294967295, the largest 32-bit value.
        Lines expected;
    } cases[] = {
        {"the tool turn", rs::tool_turn_transcript(),
         {"Id(resp_01)", "Model(gpt-test)", "R(Listing the folder.)", "T(Listing.)", "Delta(2,call_A,bash,)",
          "Delta(2,,,{\"comm)", "Delta(2,,,and\": )", "Delta(2,,,\"ls )", "Delta(2,,,-la\"})",
          "Call(call_A,bash,{\"command\": \"ls -la\"})", "Usage(120,45,20)", "Done(complete)"}},
        {"a data line needs its event line; a blank line keeps the name",
         {"data: {\"delta\":\"lost\"}\n", "event: response.output_text.delta\n", "\n", "data: {\"delta\":\"hi\"}\n",
          rs::completed("r", 1, 1)},
         {"T(hi)", "Usage(1,1,0)", "Done(complete)"}},
        {"data that is no JSON is Malformed and takes the pending name",
         {"event: response.output_text.delta\n", "data: {nope\n", "data: {\"delta\":\"x\"}\n", rs::completed("r", 1, 1)},
         {"Malformed", "Usage(1,1,0)", "Done(complete)"}},
        {"id and model once; an empty model gives none",
         {rs::created("r1", ""), rs::created("r2", "m2"), rs::created("r3", "m3"), rs::completed("r", 0, 0)},
         {"Id(r1)", "Model(m2)", "Usage(0,0,0)", "Done(complete)"}},
        {"arguments replaced by their done event; empty arguments give {}; slot 1 stays empty",
         {rs::call_item(0, "fc_1", "c0", "a"), rs::arguments_delta(0, "fc_1", "{\"x\""),
          rs::arguments_delta(0, "fc_1", ":1}"), rs::arguments_done(0, "fc_1", "{\"y\":2}"),
          rs::call_item(2, "fc_2", "c2", "b"), rs::completed("r", 5, 6)},
         {"Delta(0,c0,a,)", "Delta(0,,,{\"x\")", "Delta(0,,,:1})", "Delta(2,c2,b,)", "Call(c0,a,{\"y\":2})",
          "Call(c2,b,{})", "Usage(5,6,0)", "Done(complete)"}},
        {"a pathological index is refused; an unknown item type is ignored",
         {rs::call_item(5000, "fc_9", "c9", "z"), rs::arguments_delta(5000, "fc_9", "{}"),
          R"(event: response.output_item.added)" "\n" R"(data: {"output_index":1,"item":{"type":"web_search_call"}})" "\n\n",
          rs::completed("r", 1, 1)},
         {"Usage(1,1,0)", "Done(complete)"}},
        {"the item's done event fills what was missing",
         {rs::call_item(0, "fc_1", "", ""), rs::call_done(0, "fc_1", "c0", "bash", "{\"a\":1}"), rs::completed("r", 1, 1)},
         {"Delta(0,,,)", "Call(c0,bash,{\"a\":1})", "Usage(1,1,0)", "Done(complete)"}},
        {"an incomplete response is truncated; counts beyond 32 bits saturate",
         {rs::text_delta(0, "m", "a"), rs::completed("r", 5'000'000'000, 2, 0, "incomplete")},
         {"T(a)", "Usage(4294967295,2,0)", "Done(truncated)"}},
        {"a failed response", {rs::text_delta(0, "m", "a"), rs::failed("r")},
         {"T(a)", "Error(,responses stream ended with status `failed`)"}},
        {"an incomplete event without a response object names itself",
         {"event: response.incomplete\ndata: {}\n\n"}, {"Error(,responses stream ended with status `response.incomplete`)"}},
        {"a null error member is no error",
         {"event: response.output_text.delta\ndata: {\"delta\":\"a\",\"error\":null}\n\n", rs::completed("r", 1, 1)},
         {"T(a)", "Usage(1,1,0)", "Done(complete)"}},
        {"an error event", {rs::text_delta(0, "m", "a"), rs::error("server_error", "overloaded")},
         {"T(a)", "Error(server_error,provider error: [error/server_error] overloaded)"}},
        {"a body without response.completed is cut, and a half-built call never comes out",
         {rs::text_delta(0, "m", "a"), rs::call_item(1, "fc_1", "c1", "bash"), rs::arguments_delta(1, "fc_1", "{\"comm")},
         {"T(a)", "Delta(1,c1,bash,)", "Delta(1,,,{\"comm)", cut}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body = test::joined(c.lines);
        // Each transcript runs three times and must give the same events, because the network may
        // split a body anywhere. This run uses pieces of up to 65536 bytes.
        EXPECT_EQ(parsed(body, 1 << 16), c.expected);
        // One byte at a time puts a break inside every line, name and JSON value, so the parser
        // has to buffer incomplete lines.
        EXPECT_EQ(parsed(body, 1), c.expected);
        // With CRLF line ends and pieces of 7 bytes, a break can also fall between the carriage
        // return and the line feed.
        EXPECT_EQ(parsed(test::joined(test_peers::chat_sse::with_crlf(c.lines)), 7), c.expected);
    }
}

// Checks the test peer itself, so that the round tests can trust its refusals. Accepted rows stand
// beside refused ones, because a check that refused everything would otherwise pass.
TEST(WirePeer, RefusesBodiesTheRealServicesRefuse) {
    // In the Responses rows a function_call whose own id is "call_A" is refused while "fc_1" is
    // accepted, and an output needs an earlier call with its call_id. The chat and messages rows
    // demand the same pairing of result and call; "/api/chat" accepts a tool message without any
    // id.
    struct Case {
        const char* target;
        const char* body;
        bool refused;
    } cases[] = {
        {"/v1/responses", R"({"input":[{"type":"function_call","id":"call_A","call_id":"call_A"}]})", true},
        {"/v1/responses", R"({"input":[{"type":"function_call","id":"fc_1","call_id":"call_A"},{"type":"message"}]})", false},
        {"/v1/responses", R"({"input":[{"type":"function_call_output","call_id":"call_B","output":""}]})", true},
        {"/v1/chat/completions", R"({"messages":[{"role":"tool","tool_call_id":"x","content":""}]})", true},
        {"/v1/chat/completions",
         R"({"messages":[{"role":"assistant","tool_calls":[{"id":"x"}]},{"role":"tool","tool_call_id":"x"}]})", false},
        {"/v1/messages", R"({"messages":[{"role":"assistant","content":[{"type":"thinking","thinking":"t"}]}]})", true},
        {"/v1/messages",
         R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"t1"}]},)"
         R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1"}]}]})", false},
        {"/v1/messages", R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1"}]}]})", true},
        {"/api/chat", R"({"messages":[{"role":"tool","content":""}]})", false},
    };
    for (const auto& c : cases) {
        // Target and body are all that is filled in: the target selects the rules and the body is
        // judged by them.
        test_peers::RecordedRequest request;
        request.target = c.target;
        request.body = c.body;
        auto refusal = test_peers::wire_refusal(request);
        EXPECT_EQ(refusal.has_value(), c.refused) << c.target << " " << c.body;
        if (refusal) {
            EXPECT_EQ(refusal->status, 400);
        }
    }
}

class ResponsesRound : public test::LoopbackRound {
protected:
    std::unique_ptr<ResponsesProvider> provider(bool effort = false) {
        Settings s = base_settings();
        s.api_key = "sk-resp-test";
        // The base URL ends in a slash on purpose; the requests must still arrive at
        // "/v1/responses" without a doubled one.
        s.base_url = server_.url("/v1/");
        s.sends_reasoning_effort = effort;
        // This adjusts the settings in place, so it has to run before they are moved into the
        // provider.
        quick(s);
        return wired(std::make_unique<ResponsesProvider>(std::move(s), holder_));
    }
    const std::vector<kernel::ToolDef> tools_ = {{"bash", "Run a command", R"({"type":"object"})"}};
};

TEST_F(ResponsesRound, ToolTurnAndTheFollowUpRound) {
    auto p = provider();
    // The id is set once, before the first round, and the check on the second request shows that
    // it persists between rounds.
    p->set_session_id("s-7");
    server_.push(rs::reply(rs::tool_turn_transcript()));
    server_.push(rs::reply(rs::text_transcript("3 files")));

    std::vector<Message> history = {msg(Role::System, "be brief"), msg(Role::User, "list files")};
    auto first = events(*p, history, tools_);
    ASSERT_EQ(test::kinds(first), "ResponseId ResponseModel Reasoning Text ToolCall Usage Done");
    // The call is third from the end, before Usage and Done. Counting from the back keeps the
    // index independent of what comes before the call. The value is copied, since it is used to
    // build the next round.
    const auto call = std::get<ev::ToolCall>(first[first.size() - 3]);
    EXPECT_EQ(call.id, "call_A");

    // The provider is given the whole history again, so the test adds the answer with its call and
    // then the result under the same id. An output whose call is absent is what the wire check
    // refuses.
    Message answer = msg(Role::Assistant, "Listing.");
    answer.tool_calls = {{call.id, call.name, call.arguments}};
    Message result = msg(Role::Tool, "a b c");
    result.tool_call_id = call.id;
    history.push_back(answer);
    history.push_back(result);
    auto second = events(*p, history, tools_);
    EXPECT_EQ(test::kinds(second), "ResponseId ResponseModel Text Usage Done");

    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].target, "/v1/responses");
    EXPECT_EQ(requests[1].header("authorization"), "Bearer sk-resp-test");
    EXPECT_EQ(requests[1].header("x-quorvel-session-id"), "s-7");
    // This JSON type sorts its keys, so the dump below is alphabetical, unlike the insertion order
    // of the sent body.
    auto body = nlohmann::json::parse(requests[1].body);
    EXPECT_EQ(body["instructions"], "be brief");
    // The system text moved to "instructions", which leaves the user message at index 0, the
    // answer text at 1, the call at 2 and its output at 3. The space after the colon in the
    // arguments must survive, and the call must carry no "id".
    EXPECT_EQ(body["input"][2].dump(),
              R"({"arguments":"{\"command\": \"ls -la\"}","call_id":"call_A","name":"bash","type":"function_call"})");
    EXPECT_EQ(body["input"][3]["call_id"], "call_A");
}

TEST_F(ResponsesRound, EffortIsSwitchedOffOnlyWhenTheRoundSentIt) {
    // The parameter is written with a capital R, and the provider that sent an effort must still
    // recognise the refusal.
    const std::string refusal = R"({"error":{"message":"Unsupported parameter: 'Reasoning.effort'","type":"invalid_request_error"}})";
    RequestOptions high;
    high.reasoning_effort = kernel::ReasoningEffort::High;

    // A provider that never sends an effort reports such a 400 as it is, and stays as it was.
    auto silent = provider(/*effort=*/false);
    server_.push(ScriptedReply::json(400, refusal));
    auto r = run(*silent, {msg(Role::User, "hi")}, {}, high);
    ASSERT_TRUE(std::holds_alternative<ProviderError>(r));
    EXPECT_NE(std::get<ProviderError>(r).message.find("Unsupported parameter"), std::string::npos);
    // The options asked for high effort, but this provider did not send it. The switch therefore
    // depends on what was in the body, not on what the caller requested or what the answer says.
    EXPECT_FALSE(silent->effort_rejected());

    auto p = provider(/*effort=*/true);
    server_.push(ScriptedReply::json(400, refusal));
    r = run(*p, {msg(Role::User, "hi")}, {}, high);
    ASSERT_TRUE(std::holds_alternative<ProviderError>(r));
    // This refers into r, which the next round overwrites, so it must not be read after that
    // assignment.
    const auto& e = std::get<ProviderError>(r);
    EXPECT_EQ(e.message, kEffortRejectedMessage);
    EXPECT_EQ(e.http_status, 400);
    // The round does not repeat itself without the effort; it reports the error, and the caller
    // has to start another round.
    EXPECT_FALSE(e.retryable);
    // The flag stays on the provider object, so later rounds leave the effort out even when the
    // options still ask for it.
    EXPECT_TRUE(p->effort_rejected());

    // The next round goes without the effort; a second such answer is returned unchanged.
    server_.push(ScriptedReply::json(400, refusal));
    r = run(*p, {msg(Role::User, "hi")}, {}, high);
    ASSERT_TRUE(std::holds_alternative<ProviderError>(r));
    EXPECT_NE(std::get<ProviderError>(r).message, kEffortRejectedMessage);
    const auto requests = server_.requests();
    // One request per round: none of the three 400 answers was retried.
    ASSERT_EQ(requests.size(), 3u);
    // Index 0 belongs to the silent provider; 1 and 2 are the rounds of the second provider,
    // before and after the switch.
    EXPECT_TRUE(nlohmann::json::parse(requests[1].body).contains("reasoning"));
    EXPECT_FALSE(nlohmann::json::parse(requests[2].body).contains("reasoning"));
}

TEST_F(ResponsesRound, CutStreams) {
    auto p = provider();
    // Before content: reopened, and the first attempt's id never shows.
    auto before = rs::reply({rs::created("resp_lost", "gpt-lost"), rs::in_progress("resp_lost")});
    // Id and model are metadata that is held until content arrives. Nothing has reached the caller
    // when the connection breaks, so the round can be opened again unnoticed.
    before.cut_after_chunks = ScriptedReply::Cut::reset;
    server_.push(before);
    server_.push(rs::reply(rs::text_transcript()));
    auto got = events(*p, {msg(Role::User, "hi")});
    ASSERT_EQ(test::kinds(got), "ResponseId ResponseModel Text Usage Done");
    // The id must come from the second reply; the lost attempt's id would mean that held metadata
    // leaked across the reopening.
    EXPECT_EQ(std::get<ev::ResponseId>(got[0]).id, "resp_02");
    EXPECT_EQ(server_.requests().size(), 2u);

    // After text: the transport error, no reopening.
    auto after_text = rs::reply({rs::created("r", "m"), rs::text_delta(0, "m", "par")});
    // The text "par" has been delivered, and a new attempt would repeat it, so the cut has to end
    // the round.
    after_text.cut_after_chunks = ScriptedReply::Cut::reset;
    server_.push(after_text);
    got = events(*p, {msg(Role::User, "hi")});
    ASSERT_EQ(test::kinds(got), "ResponseId ResponseModel Text Error");
    EXPECT_EQ(std::get<ev::Error>(got.back()).error.code, "stream_transport_interrupted");
    // Two requests from the first part plus one here; a fourth would mean that the round was
    // reopened.
    EXPECT_EQ(server_.requests().size(), 3u);

    // Inside a tool call, reset or cleanly ended: no ToolCall.
    for (auto cut : {ScriptedReply::Cut::reset, ScriptedReply::Cut::none}) {
        // The two argument pieces join to valid JSON, {"command":"ls"}, and still no call may come
        // out: only the closing event proves that the call is finished. The leading text counts as
        // content and so rules out reopening.
        auto in_tool = rs::reply({rs::text_delta(0, "m", "x"), rs::call_item(1, "fc_1", "c1", "bash"),
                                  rs::arguments_delta(1, "fc_1", "{\"command\":"), rs::arguments_delta(1, "fc_1", "\"ls\"}")});
        // With no cut the body ends normally at transport level, but response.completed is absent,
        // so it is reported with the same error as a reset.
        in_tool.cut_after_chunks = cut;
        server_.push(in_tool);
        got = events(*p, {msg(Role::User, "hi")});
        ASSERT_EQ(test::kinds(got), "Text Error");
        EXPECT_EQ(std::get<ev::Error>(got.back()).error.code, "stream_transport_interrupted");
    }
}

TEST_F(ResponsesRound, InStreamErrorsAreRedacted) {
    auto p = provider();
    // The server echoes the key that provider() sets, as a service might do when it rejects a key.
    server_.push(rs::reply({rs::text_delta(0, "m", "a"), rs::error("invalid_api_key", "bad key sk-resp-test")}));
    auto got = events(*p, {msg(Role::User, "hi")});
    ASSERT_EQ(test::kinds(got), "Text Error");
    const auto& e = std::get<ev::Error>(got.back()).error;
    // A code that does not contain the key passes through unchanged, so callers can still match on
    // it.
    EXPECT_EQ(e.code, "invalid_api_key");
    EXPECT_EQ(e.message.find("sk-resp-test"), std::string::npos) << e.message;

    // Here the key is inside the code, so redaction has to cover that field as well as the
    // message. No content precedes this error, and it must still reach the caller as an event.
    server_.push(rs::reply({rs::error("bad_key_sk-resp-test", "refused")}));
    got = events(*p, {msg(Role::User, "hi")});
    ASSERT_EQ(test::kinds(got), "Error");
    EXPECT_EQ(std::get<ev::Error>(got.back()).error.code.find("sk-resp-test"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::capabilities::provider::responses
