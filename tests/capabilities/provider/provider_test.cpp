// Tests of the provider interface pieces: the stream contract, the session cell, and one model
// round end to end (open with retry, watchdog, timing, the shared wire stream) against the scripted
// server.
#include "capabilities/provider/provider.hpp"

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include <nlohmann/json.hpp>

#include "capabilities/provider/latency.hpp"
#include "capabilities/provider/request_skeleton.hpp"
#include "capabilities/provider/retry.hpp"
#include "capabilities/provider/watchdog.hpp"
#include "loopback_round.hpp"

namespace quorvel::capabilities::provider {
namespace {

using namespace std::chrono_literals;
namespace ev = kernel::provider::event;
using test_peers::ScriptedModelServer;
using test_peers::ScriptedReply;

// Joins the event kinds with single spaces so that a test can compare a whole stream as one
// string. The names are looked up by variant index, so the array has to follow the order of the
// alternatives in StreamEvent: a new alternative needs its name at the same position, or later
// kinds get the wrong name or read past the end.
std::string kinds(const std::vector<StreamEvent>& events) {
    static const char* names[] = {"Text", "Reasoning", "ReasoningBlock", "ToolCall", "ToolCallDelta", "Usage",
                                  "ResponseId", "ResponseModel", "Error", "Malformed", "Done"};
    std::string out;
    for (auto& e : events) out += std::string(out.empty() ? "" : " ") + names[e.index()];
    return out;
}

// Sends the raw events through one fresh contract and flattens the result, since a single push may
// return no event or several. Nothing is flushed afterwards, so events the contract still holds
// when the input ends are missing from the result.
std::vector<StreamEvent> run_contract(std::vector<StreamEvent> raw) {
    StreamContract c;
    std::vector<StreamEvent> out;
    for (auto& e : raw)
        for (auto& o : c.push(std::move(e))) out.push_back(std::move(o));
    return out;
}

TEST(StreamContract, HoldsMetadataUntilContentAndEndsAtTheTerminal) {
    // The rows compare kinds only, so they pin order and dropping. Row one loses the repeated id
    // "r1"; row two has no content, so Done itself releases the metadata; in row three Error is
    // the terminal, and the late Text and Done vanish; in row four the empty id and the second
    // Done are dropped.
    struct Case {
        std::vector<StreamEvent> raw;
        std::string want;
    } cases[] = {
        {{ev::ResponseId{"r1"}, ev::Usage{}, ev::Text{"a"}, ev::ResponseId{"r1"}, ev::Text{"b"}, ev::Done{}},
         "ResponseId Usage Text Text Done"},
        {{ev::ResponseModel{"m"}, ev::ResponseId{"r"}, ev::Usage{}, ev::Done{}}, "ResponseModel ResponseId Usage Done"},
        {{ev::Malformed{}, ev::Text{"a"}, ev::Malformed{}, ev::Usage{}, ev::Error{}, ev::Text{"late"}, ev::Done{}},
         "Malformed Text Malformed Usage Error"},
        {{ev::ResponseId{""}, ev::ResponseId{"x"}, ev::Done{}, ev::Done{}}, "ResponseId Done"},
    };
    for (auto& c : cases) EXPECT_EQ(kinds(run_contract(c.raw)), c.want);
}

TEST(SessionIdCell, KeepsTheFirstId) {
    SessionIdCell cell;
    EXPECT_EQ(cell.get(), "");
    cell.set("first");
    cell.set("second");
    EXPECT_EQ(cell.get(), "first");
}

// A minimal dialect over the shared seam: a fixed body, and a parser for which every data line
// with a "content" field is one Text event and "[DONE]" ends the answer.
class ContentLineParser final : public DialectParser {
public:
    void feed_line(std::string_view line, Events& out) override {
        if (line == "data: [DONE]") {
            finished_ = true;
            out.push_back(ev::Done{});
            return;
        }
        auto at = line.find("\"content\":\"");
        // Lines without the field, such as blank separators, produce no event and leave the state
        // unchanged.
        if (at == std::string_view::npos) return;
        // 11 is the length of the searched pattern, quotes and colon included, which moves the
        // position to the first character of the value.
        at += 11;
        // The value runs to the next quote and nothing is unescaped, so scripted fragments for
        // this parser must not contain quotes or escapes.
        out.push_back(ev::Text{std::string(line.substr(at, line.find('"', at) - at))});
    }
    // A body that stops without "[DONE]" still finishes the answer, but its Done carries a set
    // flag and so differs from the regular one.
    void end_of_body(Events& out) override {
        finished_ = true;
        out.push_back(ev::Done{true});
    }
    void fail(std::string code, std::string message, Events& out) override {
        finished_ = true;
        ProviderError e = plain_error(std::move(message));
        e.code = std::move(code);
        out.push_back(ev::Error{std::move(e)});
    }
    bool finished() const override { return finished_; }
    bool finish_seen() const override { return finished_; }

private:
    bool finished_ = false;
};

// Dialect is a private base, so only members can pass the object as one; request() does this when
// it hands *this to run_round.
class SseTextProvider final : public Provider, private Dialect {
public:
    SseTextProvider(std::shared_ptr<HttpClientHolder> holder, std::string url, watchdog::Limits limits)
        : holder_(std::move(holder)), url_(std::move(url)), limits_(limits) {}

    std::string_view model() const override { return "test-model"; }
    std::uint32_t context_window() const override { return 0; }
    bool supports_vision() const override { return false; }
    std::vector<std::string> reasoning_effort_levels() const override { return {}; }
    void set_session_id(std::string_view id) override { session_.set(id); }

    async::Task<std::variant<EventStreamPtr, ProviderError>> request(const std::vector<kernel::Message>& messages,
                                                                       const std::vector<kernel::ToolDef>& tools,
                                                                       const RequestOptions& options) override {
        RoundSettings s;
        s.model = "test-model";
        s.endpoint = url_;
        s.log_target = "test";
        s.client = holder_;
        // Millisecond waits keep the retried round below from slowing the test run.
        s.retry_policy = RetryPolicy{1ms, 2ms, 3};
        s.header_timeout = 2s;
        s.limits = limits_;
        s.session_id = std::string(session_.get());
        // Awaiting here, instead of handing the task on, keeps this coroutine's frame and its
        // local settings alive until run_round has its result.
        co_return co_await run_round(*this, s, messages, tools, options);
    }

private:
    nlohmann::ordered_json build_body(const std::vector<kernel::Message>&, const std::vector<kernel::ToolDef>&,
                                      const RequestOptions&) override {
        return nlohmann::ordered_json{{"model", "test-model"}, {"stream", true}};
    }
    ParserFactory parser_factory(std::uint64_t) override {
        // A new parser is made for each opened response. The finished flag is never reset, so a
        // shared parser would start a second round already finished.
        return [](const OpenResponse&) { return std::unique_ptr<DialectParser>(std::make_unique<ContentLineParser>()); };
    }

    std::shared_ptr<HttpClientHolder> holder_;
    std::string url_;
    watchdog::Limits limits_;
    SessionIdCell session_;
};

// Rounds of a bare dialect: no messages, no tools.
class ModelRound : public test::LoopbackRound {
protected:
    test::RoundResult run(Provider& provider, RequestOptions options = {}) {
        return LoopbackRound::run(provider, {}, {}, std::move(options));
    }
};

TEST_F(ModelRound, StreamsAfterARetryAndSendsTheFirstSessionId) {
    SseTextProvider provider(holder_, server_.url(), {1s, 1s});
    provider.set_session_id("s-1");
    provider.set_session_id("s-2");
    // Replies are served in the order they are pushed: the first attempt gets the 503, the retry
    // gets the stream.
    server_.push(ScriptedReply::json(503, "{}"));
    server_.push(ScriptedReply::chat_sse({"Hel", "lo"}));
    auto r = run(provider);
    // The message is evaluated only when the assertion fails, which is exactly when the variant
    // holds a ProviderError.
    ASSERT_TRUE(std::holds_alternative<std::vector<StreamEvent>>(r)) << std::get<ProviderError>(r).message;
    auto& events = std::get<std::vector<StreamEvent>>(r);
    EXPECT_EQ(kinds(events), "Text Text Done");
    EXPECT_EQ(std::get<ev::Text>(events[0]).text, "Hel");
    // The refused attempt and the retry must both carry the id, and the second set_session_id call
    // must have had no effect.
    for (auto& req : server_.requests()) EXPECT_EQ(req.header("x-quorvel-session-id"), "s-1");
    auto headers = logs_.with_message("provider response headers received");
    // One header line is logged per response, so the 503 counts as well as the 200.
    ASSERT_EQ(headers.size(), 2u);
    auto ends = logs_.with_message("provider request timing");
    EXPECT_EQ(headers[0].field("span.request_id"), ends.back().field("request_id"));
    ASSERT_FALSE(ends.empty());
    EXPECT_EQ(ends.back().field("outcome"), "done");
    // "Hel" and "lo" add up to 3 + 2 = 5 characters.
    EXPECT_EQ(ends.back().field("text_chars"), "5");
}

TEST_F(ModelRound, AStallAfterContentEndsWithTheIdleTimeout) {
    // The second limit is the one that fires after content; it is short so that the stall ends
    // quickly.
    SseTextProvider provider(holder_, server_.url(), {1s, 150ms});
    auto reply = ScriptedReply::chat_sse({"partial"});
    // Keeping only the first chunk removes the end marker, and the stall then leaves the
    // connection open with nothing more to read.
    reply.chunks.resize(1);
    reply.stall_after_chunks = true;
    server_.push(reply);
    auto events = std::get<std::vector<StreamEvent>>(run(provider));
    ASSERT_EQ(kinds(events), "Text Error");
    const auto& err = std::get<ev::Error>(events[1]).error;
    EXPECT_EQ(err.code, "stream_idle_timeout");
    // rfind with start position 0 is a prefix test; the measured duration that follows varies
    // between runs.
    EXPECT_EQ(err.message.rfind("stream idle timeout (stream_idle): no content for ", 0), 0u) << err.message;
    EXPECT_EQ(logs_.with_message("provider request timing").back().field("outcome"), "stream_error");
}

TEST_F(ModelRound, ACutStreamEndsWithATransportInterruption) {
    SseTextProvider provider(holder_, server_.url(), {1s, 1s});
    auto reply = ScriptedReply::chat_sse({"partial"});
    reply.chunks.resize(1);
    reply.cut_after_chunks = ScriptedReply::Cut::reset;
    server_.push(reply);
    auto events = std::get<std::vector<StreamEvent>>(run(provider));
    // Text already delivered stays in the stream, and the failure arrives as an event after it
    // instead of replacing the result.
    ASSERT_EQ(kinds(events), "Text Error");
    EXPECT_EQ(std::get<ev::Error>(events[1]).error.code, "stream_transport_interrupted");
}

TEST_F(ModelRound, ARateLimitForTheCallerResolvesToTheError) {
    SseTextProvider provider(holder_, server_.url(), {1s, 1s});
    auto limited = ScriptedReply::json(429, R"({"error":{"message":"slow"}})");
    limited.headers.emplace_back("Retry-After", "3");
    server_.push(limited);
    RequestOptions options;
    // With this option the 429 goes back to the caller instead of being retried; only one reply is
    // queued.
    options.caller_handles_rate_limit = true;
    auto r = run(provider, options);
    ASSERT_TRUE(std::holds_alternative<ProviderError>(r));
    EXPECT_EQ(std::get<ProviderError>(r).http_status, 429);
    // The header gives seconds and the field holds milliseconds, so 3 becomes 3000.
    EXPECT_EQ(std::get<ProviderError>(r).retry_after_ms, 3000u);
    // A round that fails before a stream exists is logged as "open_error", unlike the
    // "stream_error" of a failure after content.
    EXPECT_EQ(logs_.with_message("provider request timing").back().field("outcome"), "open_error");
}

}  // namespace
}  // namespace quorvel::capabilities::provider
