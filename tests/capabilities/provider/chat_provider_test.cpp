// Whole chat-completions rounds against the scripted model server over loopback.
#include "capabilities/provider/openai_chat/chat_provider.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/async/timeout.hpp"
#include "capabilities/provider/openai_chat/chat_body.hpp"
#include "peers/chat_sse.hpp"
#include "loopback_round.hpp"

namespace quorvel::capabilities::provider::openai_compat {
namespace {

using namespace std::chrono_literals;
namespace ev = kernel::provider::event;
namespace sse = test_peers::chat_sse;
using test_peers::ScriptedModelServer;
using test_peers::ScriptedReply;

using test::kinds;

// The fixture shared by the rounds below. It adds ways to build a provider and to send a single
// "hello" to what LoopbackRound offers: the scripted server, logs, clock and runtime.
class ChatRound : public test::LoopbackRound {
protected:
    std::unique_ptr<OpenAiCompatProvider> provider(Settings settings) {
        // Has to come before the settings are moved into the provider on the next line.
        quick(settings);
        return wired(std::make_unique<OpenAiCompatProvider>(std::move(settings), holder_, reasoning::ReasoningHistory::Include));
    }
    // The trailing slash in the base URL is deliberate: the first test expects the target
    // /v1/chat/completions, without a doubled slash.
    std::unique_ptr<OpenAiCompatProvider> provider() { return provider(new_settings("sk-test", server_.url("/v1/"), "m1")); }

    // One user message "hello", no tools.
    test::RoundResult run(Provider& p, RequestOptions options = {}) {
        // The base name is spelled out because this run hides the one in LoopbackRound; an
        // unqualified call would not find it.
        return LoopbackRound::run(p, {user("hello")}, {}, std::move(options));
    }
    std::vector<StreamEvent> events(Provider& p, RequestOptions options = {}) {
        return LoopbackRound::events(p, {user("hello")}, {}, std::move(options));
    }
};

// One successful round checked from both ends: the events the caller sees, and the request and log
// entries it caused.
TEST_F(ChatRound, ToolCallsStreamAndTheRequestCarriesTheBody) {
    auto p = provider();
    // Set before the round starts, since the request is expected to carry it as a header.
    p->set_session_id("s-9");
    server_.push(sse::reply(sse::with_crlf(sse::tool_calls_transcript())));
    auto got = events(*p);
    EXPECT_EQ(kinds(got), "ResponseId ResponseModel Text ToolCall ToolCall Usage Done");
    // The last three events are ToolCall, Usage and Done, so size - 3 picks the second of the two
    // calls.
    EXPECT_EQ(std::get<ev::ToolCall>(got[got.size() - 3]).arguments, "{\"command\": \"ls -la\"}");

    const auto requests = server_.requests();
    // Stops the test before requests[0] is read if nothing reached the server.
    ASSERT_EQ(requests.size(), 1u);
    const auto& req = requests[0];
    EXPECT_EQ(req.target, "/v1/chat/completions");
    EXPECT_EQ(req.header("x-quorvel-session-id"), "s-9");
    EXPECT_EQ(req.header("authorization"), "Bearer sk-test");
    EXPECT_EQ(req.body,
              R"({"model":"m1","messages":[{"role":"user","content":"hello"}],"stream":true,)"
              R"("stream_options":{"include_usage":true}})");
    auto params = logs_.with_message("provider request parameters");
    ASSERT_EQ(params.size(), 1u);
    // An effort that is not sent is logged as "omitted", while enable_thinking is left out of the
    // entry altogether.
    EXPECT_EQ(params[0].field("reasoning_effort"), "omitted");
    EXPECT_EQ(params[0].field("messages"), "1");
    EXPECT_FALSE(params[0].has_field("enable_thinking"));
    EXPECT_EQ(logs_.with_message("provider request timing").back().field("outcome"), "done");
}

// As long as no content was shown, a dropped connection can be replayed without the caller
// noticing. The first attempt delivers an id and a usage count, and neither may leak into the
// result.
TEST_F(ChatRound, ADropBeforeContentReconnectsAndForgetsTheFirstAttempt) {
    auto p = provider();
    auto broken = sse::reply({sse::data(R"({"id":"first","choices":[],"usage":{"prompt_tokens":1}})"), sse::keep_alive()});
    // Ends the connection with a reset after the scripted chunks instead of a normal end of body.
    broken.cut_after_chunks = ScriptedReply::Cut::reset;
    server_.push(broken);
    server_.push(sse::reply({sse::content("ok"), sse::finish("stop"), sse::done()}));
    auto got = events(*p);
    // There is no Usage here: the prompt_tokens of 1 belonged to the attempt that was thrown away,
    // and the second attempt sent no counts.
    ASSERT_EQ(kinds(got), "ResponseId ResponseModel Text Done");
    EXPECT_EQ(std::get<ev::ResponseId>(got[0]).id, "chatcmpl-7");
    EXPECT_EQ(server_.requests().size(), 2u);
    // One wait between the two attempts, recorded by the test clock.
    EXPECT_EQ(clock_.sleeps().size(), 1u);
}

// Three ways a stream can go wrong once text has been shown. What decides the outcome is whether
// the finish reason had already arrived.
TEST_F(ChatRound, BrokenStreamsAfterContent) {
    auto p = provider();
    // The finish reason is in but the closing marker is not. The answer is complete, so the reset
    // still ends in Done.
    auto after_finish = sse::reply({sse::content("a"), sse::finish("stop")});
    after_finish.cut_after_chunks = ScriptedReply::Cut::reset;
    server_.push(after_finish);
    EXPECT_EQ(kinds(events(*p)), "ResponseId ResponseModel Text Done");

    // The same reset without a finish reason: the answer may be incomplete, and that has to
    // surface as an error. It is not retryable, because a replay would repeat text the caller
    // already has.
    auto mid = sse::reply({sse::content("a")});
    mid.cut_after_chunks = ScriptedReply::Cut::reset;
    server_.push(mid);
    auto got = events(*p);
    ASSERT_EQ(kinds(got), "ResponseId ResponseModel Text Error");
    EXPECT_EQ(std::get<ev::Error>(got.back()).error.code, "stream_transport_interrupted");
    EXPECT_FALSE(std::get<ev::Error>(got.back()).error.retryable);
    EXPECT_EQ(server_.requests().size(), 2u);  // content was shown: no reconnection

    // An error object inside a 200 stream. Its code is the string "529", which must come out as
    // the number in http_status.
    server_.push(sse::reply({sse::content("a"), sse::error_object("upstream overloaded", "529")}));
    got = events(*p);
    ASSERT_EQ(kinds(got), "ResponseId ResponseModel Text Error");
    EXPECT_EQ(std::get<ev::Error>(got.back()).error.http_status, 529);
}

// A base URL without /v1 can lead to a web page answered with status 200. The error must name the
// content type that came back and mention /v1, so the user can see what to change.
TEST_F(ChatRound, AnHtmlPageIsNoEventStream) {
    auto p = provider(new_settings("k", server_.url(""), "m1"));
    server_.push(ScriptedReply::text(200, "<!DOCTYPE html><html><title>Gateway</title></html>", "text/html"));
    auto got = events(*p);
    ASSERT_EQ(kinds(got), "Error");
    const auto& e = std::get<ev::Error>(got[0]).error;
    EXPECT_EQ(e.code, "not_an_event_stream");
    EXPECT_NE(e.message.find("text/html"), std::string::npos) << e.message;
    EXPECT_NE(e.message.find("/v1"), std::string::npos) << e.message;
}

// The refusal is remembered in the provider object, so the two rounds must use the same one.
TEST_F(ChatRound, ARejectedReasoningEffortIsDisabledForTheSession) {
    auto settings = new_settings("k", server_.url("/v1"), "m1");
    settings.supports_reasoning_effort = true;
    auto p = provider(std::move(settings));
    RequestOptions options;
    options.reasoning_effort = kernel::ReasoningEffort::High;
    // The argument name is written in mixed case, so recognizing the refusal cannot depend on its
    // spelling in lower case.
    const std::string refusal = R"({"error":{"message":"Unrecognized request argument: Reasoning_Effort"}})";
    server_.push(ScriptedReply::json(400, refusal));
    auto first = run(*p, options);
    ASSERT_TRUE(std::holds_alternative<ProviderError>(first));
    EXPECT_EQ(std::get<ProviderError>(first).message, kEffortRejectedMessage);
    EXPECT_EQ(std::get<ProviderError>(first).http_status, 400);
    EXPECT_TRUE(p->effort_rejected());

    // The server repeats its refusal, but this request no longer carried an effort. The special
    // message would be misleading here, so an ordinary error is expected.
    server_.push(ScriptedReply::json(400, refusal));
    auto second = run(*p, options);
    ASSERT_TRUE(std::holds_alternative<ProviderError>(second));
    EXPECT_NE(std::get<ProviderError>(second).message, kEffortRejectedMessage);
    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The first body has the effort and the second does not, though both rounds passed the same
    // options.
    EXPECT_NE(requests[0].body.find("\"reasoning_effort\":\"high\""), std::string::npos);
    EXPECT_EQ(requests[1].body.find("reasoning_effort"), std::string::npos);
}

// Some servers send reasoning under "reasoning" instead of "reasoning_content". The provider
// learns this from the first stream and uses the same key when it sends history back.
TEST_F(ChatRound, ThePlainReasoningFieldIsUsedForLaterHistory) {
    auto settings = new_settings("k", server_.url("/v1"), "m1");
    // Built directly because the fixture's helper always uses Include, while this test needs
    // Preserve.
    auto p = std::make_unique<OpenAiCompatProvider>(settings, holder_, reasoning::ReasoningHistory::Preserve);
    p->set_env(&env_);
    // The raw first chunk has no id or model, which is why Reasoning comes before ResponseId in
    // the events below.
    server_.push(sse::reply({sse::data(R"({"choices":[{"delta":{"reasoning":"hmm"}}]})"), sse::content("x"),
                             sse::finish("stop"), sse::done()}));
    EXPECT_EQ(kinds(events(*p)), "Reasoning ResponseId ResponseModel Text Done");
    EXPECT_TRUE(p->reasoning_field_is_plain());

    // Hands the first answer back as history, with the reasoning that was streamed for it.
    kernel::Message answer;
    answer.role = kernel::Role::Assistant;
    answer.text = "x";
    answer.reasoning = "hmm";
    server_.push(sse::reply({sse::content("y"), sse::finish("stop"), sse::done()}));
    (void)LoopbackRound::run(*p, {answer});
    EXPECT_NE(server_.requests().back().body.find(R"("reasoning":"hmm")"), std::string::npos);
}

// The same stall gives the same error code with and without a budget; only the retryable flag
// follows the budget.
TEST_F(ChatRound, AStallBeforeContentIsRetryableOnlyForACallerWithABudget) {
    auto settings = new_settings("k", server_.url("/v1"), "m1");
    // A keep-alive shows that the connection is up but is not content, so it must not satisfy the
    // first-content limit.
    auto stalled = sse::reply({sse::keep_alive()});
    stalled.stall_after_chunks = true;
    RequestOptions budgeted;
    budgeted.recovery_budget = kernel::RecoveryBudget(std::chrono::seconds(60), 3);
    for (bool with_budget : {false, true}) {
        // Short enough to keep the test quick, since the server never goes on after its
        // keep-alive.
        settings.first_content_limit = 150ms;
        auto short_limit = std::make_unique<OpenAiCompatProvider>(settings, holder_, reasoning::ReasoningHistory::Include);
        short_limit->set_env(&env_);
        server_.push(stalled);
        auto got = events(*short_limit, with_budget ? budgeted : RequestOptions{});
        ASSERT_EQ(kinds(got), "Error");
        EXPECT_EQ(std::get<ev::Error>(got[0]).error.code, "stream_idle_timeout");
        EXPECT_EQ(std::get<ev::Error>(got[0]).error.retryable, with_budget);
    }
    auto diagnostics = logs_.with_message("provider stream diagnostic");
    ASSERT_FALSE(diagnostics.empty());
    EXPECT_EQ(diagnostics.back().field("error_origin"), "stream_watchdog");
    // Nothing had been shown to the caller when the limit struck, and the diagnostic has to say
    // so.
    EXPECT_EQ(diagnostics.back().field("had_replay_sensitive_output"), "false");
}

// Three drops use up the attempts within the round. The error is then final: marking it retryable
// would let a caller start the whole series again.
TEST_F(ChatRound, DropsBeforeContentStopAfterThreeAttempts) {
    auto p = provider();
    for (int i = 0; i < 3; ++i) {
        auto broken = sse::reply({sse::keep_alive()});
        broken.cut_after_chunks = ScriptedReply::Cut::reset;
        server_.push(broken);
    }
    auto got = events(*p);
    ASSERT_EQ(kinds(got), "Error");
    EXPECT_FALSE(std::get<ev::Error>(got[0]).error.retryable);
    EXPECT_EQ(server_.requests().size(), 3u);
}

// What the racing reader saw: the joined text, the kind of the last event, and how often the timer
// won.
struct RacedRound {
    std::string text;
    std::string last;
    int timeouts = 0;
};

// One round whose every next() races a timer of half a millisecond.
async::Task<RacedRound> race_round(Provider& provider) {
    // Messages, tools and options are locals of the coroutine, so they stay alive for as long as
    // the stream is being read. The provider is only referenced and has to outlive the task.
    std::vector<kernel::Message> messages(1);
    messages[0].text = "hello";
    const std::vector<kernel::ToolDef> tools;
    const RequestOptions options;
    std::variant<EventStreamPtr, ProviderError> opened = co_await provider.request(messages, tools, options);
    // Throws if the request was refused, which ends the test instead of reading from a stream that
    // does not exist.
    EventStreamPtr stream = std::move(std::get<EventStreamPtr>(opened));
    RacedRound seen;
    for (;;) {
        // Two layers come back: a failed Result means the timer won, while an empty optional
        // inside a good Result means the stream has ended.
        Result<std::optional<StreamEvent>> r = co_await async::with_timeout(std::chrono::microseconds(500), stream->next());
        if (!r) {
            ++seen.timeouts;
            // Calls next() again on the same stream. This is right only if the abandoned call
            // consumed nothing, which is the property under test.
            continue;
        }
        if (!*r) break;
        if (auto* t = std::get_if<ev::Text>(&**r)) seen.text += t->text;
        seen.last = kinds(std::vector<StreamEvent>{**r});
    }
    co_return seen;
}

// The caller may race next() against a timer: a next() that lost the race took nothing, so every
// piece still arrives once and in order.
TEST_F(ChatRound, NextRacedByShortTimersLosesNothing) {
    auto p = provider();
    std::vector<std::string> pieces;
    std::string want;
    // Numbered pieces "0," to "19," make a lost, repeated or swapped piece visible in the joined
    // text.
    for (int i = 0; i < 20; ++i) {
        pieces.push_back(sse::content(std::to_string(i) + ","));
        want += std::to_string(i) + ",";
    }
    pieces.push_back(sse::finish("stop"));
    pieces.push_back(sse::done());
    auto reply = sse::reply(pieces);
    // Chunks come 3 ms apart while the timer runs for half a millisecond, so several races should
    // be lost for each piece.
    reply.chunk_delay = 3ms;
    server_.push(reply);

    RacedRound seen = runtime_.block_on(race_round(*p));
    EXPECT_EQ(seen.text, want);
    EXPECT_EQ(seen.last, "Done");
    EXPECT_GT(seen.timeouts, 0) << "the race was never lost: the test proves nothing";
}

// The request's token ends the stream: nothing more is yielded once it is cancelled.
TEST_F(ChatRound, CancellingTheTokenEndsTheStream) {
    auto p = provider();
    std::vector<std::string> pieces;
    // A hundred chunks at 20 ms make a stream of about two seconds, so it is still running when
    // the token is cancelled after three texts.
    for (int i = 0; i < 100; ++i) pieces.push_back(sse::content("w "));
    auto slow = sse::reply(pieces);
    slow.chunk_delay = 20ms;
    server_.push(slow);
    RequestOptions options;
    options.cancel = CancelToken();
    struct Counted {
        int before = 0;
        int after = 0;
    };
    // The lambda captures nothing and takes the options by value, so the coroutine frame holds
    // what it needs across suspensions. The token it cancels is the one in the options it gave to
    // the request.
    auto read = [](Provider& provider, RequestOptions options) -> async::Task<Counted> {
        std::vector<kernel::Message> messages(1);
        const std::vector<kernel::ToolDef> tools;
        std::variant<EventStreamPtr, ProviderError> opened = co_await provider.request(messages, tools, options);
        EventStreamPtr stream = std::move(std::get<EventStreamPtr>(opened));
        Counted counted;
        // Only Text events count, because ResponseId and ResponseModel come ahead of them. A
        // stream that ends early returns with fewer than three, and the check on before then
        // fails.
        while (counted.before < 3) {
            std::optional<StreamEvent> e = co_await stream->next();
            if (!e) co_return counted;
            if (std::holds_alternative<ev::Text>(*e)) ++counted.before;
        }
        options.cancel->cancel();
        for (;;) {
            std::optional<StreamEvent> e = co_await stream->next();
            if (!e) break;
            // Counts events of any kind, so a late Error or Done after the cancellation would fail
            // the test too.
            ++counted.after;
        }
        co_return counted;
    };
    Counted counted = runtime_.block_on(read(*p, options));
    EXPECT_EQ(counted.before, 3);
    EXPECT_EQ(counted.after, 0);
}

// A body line over the cap ends the round with its own error and the transfer is given up.
TEST_F(ChatRound, ALineOverTheCapEndsTheRound) {
    auto p = provider();
    // 20 << 20 is 20,971,520 bytes, or 20 MiB.
    server_.push(ScriptedReply::oversized(std::size_t{20} << 20));
    auto got = events(*p);
    ASSERT_EQ(kinds(got), "Error");
    EXPECT_EQ(std::get<ev::Error>(got[0]).error.code, kLineTooLongCode);
}

// A credential the server echoes into the body of a stream never reaches the error message.
TEST_F(ChatRound, EchoedKeysInABodyAreRedacted) {
    auto settings = new_settings("k", server_.url("/v1"), "m1");
    // The key travels in a custom header, not as the API key, so redaction has to cover these
    // headers as well.
    settings.custom_headers = {{"x-api-key", "xk-echoed-secret-99"}};
    auto p = provider(std::move(settings));
    // An HTML page fails the round with an error about the body, which is where echoed text could
    // slip into the message.
    server_.push(ScriptedReply::text(200, "<html>bad key xk-echoed-secret-99</html>", "text/html"));
    auto got = events(*p);
    ASSERT_EQ(kinds(got), "Error");
    const auto& e = std::get<ev::Error>(got[0]).error;
    EXPECT_EQ(e.code, "not_an_event_stream");
    EXPECT_EQ(e.message.find("xk-echoed-secret-99"), std::string::npos) << e.message;
}

// The token a signed gateway request carried is as secret as a key, in the stream's errors too.
TEST_F(ChatRound, AnEchoedGatewayTokenInABodyIsRedacted) {
    // A minimal gateway: sign always succeeds with a fixed token and no further headers, and
    // refresh reports false.
    class Signer : public GatewayAuth {
    public:
        std::variant<SignedRequest, AuthFailure> sign(const std::string&) override {
            return SignedRequest{"gw-token-secret-77", {}};
        }
        async::Task<std::variant<bool, AuthFailure>> refresh() override { co_return false; }
    };
    // This API key must not be used; the last check shows that the gateway's token took its place
    // in the authorization header.
    auto settings = new_settings("sk-unused-by-gateway", server_.url("/v1"), "m1");
    settings.gateway_auth = std::make_shared<Signer>();
    auto p = provider(std::move(settings));
    server_.push(ScriptedReply::text(200, "<html>bad token gw-token-secret-77</html>", "text/html"));
    auto got = events(*p);
    ASSERT_EQ(kinds(got), "Error");
    const auto& e = std::get<ev::Error>(got[0]).error;
    EXPECT_EQ(e.code, "not_an_event_stream");
    EXPECT_EQ(e.message.find("gw-token-secret-77"), std::string::npos) << e.message;
    // Confirms that the token really was sent. Without this the redaction check could pass for a
    // token the provider never used.
    EXPECT_EQ(server_.requests().at(0).header("authorization"), "Bearer gw-token-secret-77");
}

}  // namespace
}  // namespace quorvel::capabilities::provider::openai_compat
