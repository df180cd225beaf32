// The `telemetry` hook and the `tool-telemetry` middleware: the error classes, the share-out of the
// reported prompt tokens, the events they send, and a whole turn over the scripted server.
#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "coding/host_rows/hook_registry.hpp"
#include "coding/host_rows/kernel_hooks_row.hpp"
#include "coding/host_rows/kernel_middleware_row.hpp"
#include "coding/host_rows/middleware_registry.hpp"
#include "coding/on_harness/turn_telemetry_binding.hpp"
#include "coding/telemetry/turn_telemetry.hpp"
#include "harness/fixture.hpp"
#include "harness/policy/policy_support.hpp"
#include "kernel/message_assembly.hpp"
#include "peers/chat_sse.hpp"
#include "support/run_awaitable.hpp"

namespace quorvel::coding::telemetry {
namespace {

using namespace std::chrono_literals;
using harness::testing::run_async;

// Runs the telemetry hook and the tool middleware against a sink that keeps what it is sent, and
// checks the pure helpers for error classes and token shares on their own. Hook and middleware
// share one TurnTelemetry: on_request notes the turn, round and request numbers, and later
// replies, turn ends and tool calls are reported with them. Events pass through a TelemetryStream,
// which adds the scope, before they reach the sink. The last test drives the same objects through
// mounted rows and a scripted server.
class RecordingTelemetry final : public TelemetrySink {
public:
    void track_llm_chat(const TelemetryScope& scope, const LlmChatEvent& event) override {
        std::lock_guard lock(mutex_);
        chats_.push_back({scope, event});
    }
    void track_tool_call(const TelemetryScope& scope, const ToolCallEvent& event) override {
        std::lock_guard lock(mutex_);
        tools_.push_back({scope, event});
    }
    // Returns a copy made under the lock, so a test can keep its snapshot while later events are
    // added.
    std::vector<std::pair<TelemetryScope, LlmChatEvent>> chats() const {
        std::lock_guard lock(mutex_);
        return chats_;
    }
    std::vector<std::pair<TelemetryScope, ToolCallEvent>> tools() const {
        std::lock_guard lock(mutex_);
        return tools_;
    }

private:
    // Mutable so that the const readers can lock it too.
    mutable std::mutex mutex_;
    std::vector<std::pair<TelemetryScope, LlmChatEvent>> chats_;
    std::vector<std::pair<TelemetryScope, ToolCallEvent>> tools_;
};

TEST(TurnTelemetryClasses, TheFirstMatchingTestDecides) {
    struct Case {
        const char* text;
        LlmErrorKind want;
    };
    // The first text matches two classes, 401 and rate limit, and has to come out as auth_error,
    // which fixes the order of those tests. The word timeout does not decide by itself either: the
    // idle stream is stream_timeout, but the timed-out request is network_error. Text that matches
    // nothing, the empty text included, is other.
    const Case cases[] = {
        {"HTTP 401: rate limit for this key", LlmErrorKind::auth_error},
        {"403 Forbidden", LlmErrorKind::auth_error},
        {"Authentication failed", LlmErrorKind::auth_error},
        {"HTTP 429: Too Many Requests", LlmErrorKind::rate_limited},
        {"request was Throttled", LlmErrorKind::rate_limited},
        {"HTTP 502: Bad Gateway", LlmErrorKind::server_error},
        {"stream idle timeout after 300s", LlmErrorKind::stream_timeout},
        {"no event for 90 seconds", LlmErrorKind::stream_timeout},
        {"could not decode the event stream", LlmErrorKind::stream_interrupted},
        {"connection terminated mid-flight", LlmErrorKind::stream_interrupted},
        {"this model's context length is exceeded", LlmErrorKind::context_overflow},
        {"max_tokens is too large", LlmErrorKind::context_overflow},
        {"upstream connect error or disconnect", LlmErrorKind::network_error},
        {"DNS lookup failed", LlmErrorKind::network_error},
        {"the request timed out (timeout)", LlmErrorKind::network_error},
        {"invalid JSON in reply", LlmErrorKind::other},
        {"", LlmErrorKind::other},
    };
    for (const Case& c : cases) EXPECT_EQ(classify_llm_error(c.text), c.want) << c.text;
}

TEST(TurnTelemetryShares, ReportedInputTokensAreSharedOutOverTheEstimates) {
    struct Case {
        const char* name;
        std::uint32_t reported;
        PromptEstimates estimates;  // system, message, known, tool result, tool definitions, messages
        PromptBreakdown want;       // system, message, tool result, tool definitions
    };
    // Known message tokens are taken off first and the rest is shared by estimate. In the first
    // case 10000 - 4000 leaves 6000 over estimates that add up to 4000, so each grows by 1.5:
    // 1500, 3000, 750 and 750, and the known 4000 go back to the message share, making 7000. With
    // nothing reported the estimates stand as they are, 20 + 5 giving 25. The last case adds up to
    // 8000000000 and stops at the largest 32-bit value.
    const Case cases[] = {
        {"in proportion", 10000, {1000, 2000, 4000, 500, 500, 9}, {1500, 7000, 750, 750}},
        {"nothing reported", 0, {10, 20, 5, 30, 40, 3}, {10, 25, 30, 40}},
        {"known covers all", 3000, {10, 20, 4000, 30, 40, 3}, {0, 3000, 0, 0}},
        {"no estimates", 500, {0, 0, 0, 0, 0, 0}, {0, 500, 0, 0}},
        // 10 over three equal estimates rounds to 3 each; the last of the largest takes the rest.
        {"rounding corrected", 10, {1, 1, 0, 1, 0, 3}, {3, 3, 4, 0}},
        {"message saturates", 0, {0, 4'000'000'000u, 4'000'000'000u, 0, 0, 2}, {0, 4'294'967'295u, 0, 0}},
    };
    // Whenever tokens were reported, the four expected shares add up to exactly that number; the
    // wire test relies on the same rule.
    for (const Case& c : cases) EXPECT_EQ(split_prompt_tokens(c.reported, c.estimates), c.want) << c.name;
}

// Leaves meta unset, so a message made here has no reported token count unless the test adds one.
kernel::Message message(kernel::Role role, std::string text) {
    kernel::Message m;
    m.role = role;
    m.text = std::move(text);
    return m;
}

TEST(TurnTelemetryShares, MessagesAreEstimatedByRoleAndToolsByTheirText) {
    // Long enough that an estimate by text would differ from 77, so the known_message check below
    // shows that the reported completion count is used instead.
    kernel::Message known = message(kernel::Role::Assistant, std::string(400, 'a'));
    known.meta = kernel::MessageMeta{};
    known.meta->tokens.completion = 77;
    const std::vector<kernel::Message> messages{
        message(kernel::Role::System, std::string(400, 's')), message(kernel::Role::User, std::string(80, 'u')),
        message(kernel::Role::Assistant, std::string(40, 'a')), known,
        message(kernel::Role::Tool, std::string(800, 't'))};
    // The second tool has neither description nor schema, which shows that the fixed amount per
    // tool is still counted.
    const std::vector<kernel::ToolDef> tools{{"read", "reads it", R"({"type":"object"})"}, {"ab", "", ""}};
    const PromptEstimates e = estimate_prompt(messages, tools);
    EXPECT_EQ(e.system, kernel::message::estimate_tokens(messages[0]));
    EXPECT_EQ(e.message, kernel::message::estimate_tokens(messages[1]) + kernel::message::estimate_tokens(messages[2]));
    EXPECT_EQ(e.known_message, 77u);
    EXPECT_EQ(e.tool_result, kernel::message::estimate_tokens(messages[4]));
    // Each tool counts its bytes divided by 4, rounded down, plus 4. The first has 29 bytes, so 7
    // + 4 = 11; the second has 2, so 0 + 4 = 4; together 15. Rounding is done for each tool and
    // not on the total.
    EXPECT_EQ(e.tool_def, (4u + 8u + 17u) / 4 + 4 + (2u / 4 + 4));
    EXPECT_EQ(e.messages, 5u);
}

class TurnTelemetryTest : public ::testing::Test {
protected:
    // Moved by hand, so durations in these tests are exact. It has to stay declared above shared,
    // whose initialiser uses it.
    ManualClock clock;
    std::shared_ptr<RecordingTelemetry> sink = std::make_shared<RecordingTelemetry>();
    // The secret handed over here is the one that the failed-turn test puts into an error text and
    // expects to be redacted.
    std::shared_ptr<TelemetryStream> stream = std::make_shared<TelemetryStream>(
        sink, TelemetryScope{"m1", "openai", "api.example", std::nullopt, std::nullopt}, config::SecretSet{"sk-live-123"});
    std::shared_ptr<TurnTelemetry> shared = std::make_shared<TurnTelemetry>(stream, clock);
    // Hook and middleware must be built over the same object; otherwise the numbers the hook notes
    // for a request would not reach the tool events.
    kernel::HookHandle hook = telemetry_hook(shared);
    kernel::MiddlewareHandle middleware = tool_telemetry_middleware(shared);

    // Plays the start of a model request. The numbers and the message estimates given here are
    // what later events are checked against, so call it before on_reply, turn_end or before_call.
    void request(std::uint64_t turn, std::uint32_t round, std::uint64_t request_id,
                 std::vector<kernel::Message> messages = {}) {
        kernel::RoundContext context;
        context.turn_id = turn;
        context.round = round;
        context.request_id = request_id;
        quorvel::testing::run_awaitable(hook->on_request(messages, {}, kernel::ChatOptions{}, context));
    }
    void turn_end(kernel::StopReason reason) {
        // The turn state is empty on purpose: what an event says about the request has to come
        // from the last request() call.
        quorvel::testing::run_awaitable(hook->on_turn_end({}, reason, kernel::TurnState{}));
    }
};

TEST_F(TurnTelemetryTest, AReplyWithUsageIsReportedWithTheRequestsNumbers) {
    request(3, 2, 41, {message(kernel::Role::User, "hello"), message(kernel::Role::User, "again")});
    kernel::Message bare = message(kernel::Role::Assistant, "no usage");
    // Metadata without token counts is not usage, so this reply must not produce an event.
    bare.meta = kernel::MessageMeta{};
    quorvel::testing::run_awaitable(hook->on_reply(bare));
    EXPECT_TRUE(sink->chats().empty());

    kernel::Message reply = message(kernel::Role::Assistant, "done");
    reply.tool_calls = {{"c1", "read", "{}"}, {"c2", "read", "{}"}};
    reply.meta = kernel::MessageMeta{};
    // In order: prompt, completion and cached tokens, as the checks on input, output and cached
    // tokens below show.
    reply.meta->tokens = {900, 40, 300};
    reply.meta->elapsed_ms = 1234;
    reply.meta->ctx_window = 128000;
    quorvel::testing::run_awaitable(hook->on_reply(reply));
    const auto chats = sink->chats();
    ASSERT_EQ(chats.size(), 1u);
    // Binds to the local copy in chats and not to the sink, so the references stay valid for the
    // rest of the test.
    const auto& [scope, event] = chats[0];
    EXPECT_EQ(scope.turn, 3u);
    EXPECT_EQ(scope.round, 2u);
    EXPECT_EQ(scope.request, 41u);
    EXPECT_EQ(scope.model, "m1");
    EXPECT_EQ(event.duration_ms, 1234u);
    EXPECT_EQ(event.tool_calls_count, 2u);
    EXPECT_EQ(event.input_tokens, 900u);
    EXPECT_EQ(event.output_tokens, 40u);
    EXPECT_EQ(event.cached_tokens, 300u);
    EXPECT_EQ(event.context_window, 128000u);
    EXPECT_EQ(event.message_tokens, 900u);  // only user messages were estimated
    EXPECT_EQ(event.messages_count, 2u);
    EXPECT_FALSE(event.had_error);
    EXPECT_FALSE(event.error_kind);
}

TEST_F(TurnTelemetryTest, AFailedTurnIsReportedByItsStopReasonAndLastErrorText) {
    struct Case {
        const char* name;
        std::optional<std::string> error;
        kernel::StopReason stop;
        std::optional<LlmErrorKind> want;  // none: no event
        std::optional<std::string> data;
    };
    // The prefix has 10 characters, so a cut at 200 keeps 190 of the 300 that follow.
    const std::string long_text = "HTTP 503: " + std::string(300, 'x');
    std::string multi_byte;
    // Makes characters and bytes differ: the cut at 200 characters keeps the 10 of the prefix and
    // 190 of these, which is 390 bytes. A cut by bytes would stop much earlier.
    for (int i = 0; i < 300; ++i) multi_byte += "\xC3\xA9";  // e with an acute accent, two bytes each
    // The stop reason is looked at before the text. Timeout and RateLimited name the class
    // themselves, whatever the text says or when there is none; ProviderError leaves it to the
    // text, and without text it is other. Stopped and Cancelled send no event even though an error
    // text was noted. In the case with invalid UTF-8, each of the two bad bytes becomes its own
    // replacement character.
    const Case cases[] = {
        {"provider error", "HTTP 401: bad key sk-live-123", kernel::StopReason::ProviderError, LlmErrorKind::auth_error,
         "HTTP 401: bad key <redacted>"},
        {"provider error without text", std::nullopt, kernel::StopReason::ProviderError, LlmErrorKind::other,
         std::nullopt},
        {"timeout", "whatever it said", kernel::StopReason::Timeout, LlmErrorKind::stream_timeout, "whatever it said"},
        {"rate limited", std::nullopt, kernel::StopReason::RateLimited, LlmErrorKind::rate_limited, std::nullopt},
        {"cut to 200 characters", long_text, kernel::StopReason::ProviderError, LlmErrorKind::server_error,
         long_text.substr(0, 200)},
        {"cut between characters, never inside one", "HTTP 503: " + multi_byte,
         kernel::StopReason::ProviderError, LlmErrorKind::server_error, "HTTP 503: " + multi_byte.substr(0, 190 * 2)},
        {"bytes that are not UTF-8", std::string("HTTP 500: \xff\xfe body"), kernel::StopReason::ProviderError,
         LlmErrorKind::server_error, "HTTP 500: \xEF\xBF\xBD\xEF\xBF\xBD body"},
        {"a normal stop", "HTTP 500", kernel::StopReason::Stopped, std::nullopt, std::nullopt},
        {"cancelled", "HTTP 500", kernel::StopReason::Cancelled, std::nullopt, std::nullopt},
    };
    // One request serves the whole table, which is why each failure event below has a message
    // count of 1.
    request(1, 1, 1, {message(kernel::Role::User, "hi")});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one sink, so each is judged by how much the list grew.
        const std::size_t before = sink->chats().size();
        // The notice only leaves its text behind; the event is sent at the turn end, if the stop
        // reason calls for one.
        if (c.error) quorvel::testing::run_awaitable(hook->on_notice(*c.error));
        turn_end(c.stop);
        const auto chats = sink->chats();
        if (!c.want) {
            EXPECT_EQ(chats.size(), before);
            continue;
        }
        // An ASSERT, because back() on an empty list would be undefined.
        ASSERT_EQ(chats.size(), before + 1);
        const LlmChatEvent& event = chats.back().second;
        EXPECT_TRUE(event.had_error);
        EXPECT_EQ(event.error_kind, c.want);
        EXPECT_EQ(event.error_data, c.data);
        EXPECT_EQ(event.messages_count, 1u);
        // A failure has no usage to report, so the token counts and the duration stay at zero
        // while the message count is still filled in.
        EXPECT_EQ(event.input_tokens + event.output_tokens + event.message_tokens + event.duration_ms, 0u);
    }
    // The text went with the turn that reported it.
    turn_end(kernel::StopReason::ProviderError);
    EXPECT_EQ(sink->chats().back().second.error_data, std::nullopt);
}

TEST_F(TurnTelemetryTest, ToolCallsAreTimedFromTheirStartAndClassedByOutcome) {
    struct Case {
        const char* output;
        bool is_error;
        std::optional<ToolErrorKind> want;
    };
    // An error whose text opens with blocked or refused, in either case of the first letter,
    // counts as a denial; other errors are execution failures. The last case has the same opening
    // without the error flag and must stay a success, so the flag is tested before the text.
    const Case cases[] = {
        {"file contents", false, std::nullopt},
        {"blocked: the person said no", true, ToolErrorKind::denied_by_user},
        {"Refused: writes outside the workspace", true, ToolErrorKind::denied_by_user},
        {"exit status 2", true, ToolErrorKind::execution_failed},
        {"blocked: but not an error", false, std::nullopt},
    };
    request(7, 1, 9);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        // Starts are matched to outcomes by call id, so each round of the loop needs an id of its
        // own.
        const std::string id = "call-" + std::to_string(++n);
        run_async(middleware->before_call({id, "bash", "{}"}, nullptr, kernel::ToolContext{}));
        request(7, 2, 10);  // a later request does not move the call's numbers
        // The step grows with each case, 250, 500 and so on up to 1250 ms, so a start time left
        // over from an earlier call would show up as a wrong duration.
        clock.advance(std::chrono::milliseconds(250 * n));
        EXPECT_EQ(run_async(middleware->after_call({id, c.output, {}, c.is_error}, nullptr)), std::nullopt);
        const auto tools = sink->tools();
        ASSERT_EQ(tools.size(), static_cast<std::size_t>(n));
        const auto& [scope, event] = tools.back();
        EXPECT_EQ(event.name, "bash");
        EXPECT_EQ(event.success, !c.is_error);
        EXPECT_EQ(event.duration_ms, 250u * static_cast<std::uint64_t>(n));
        EXPECT_EQ(event.error_kind, c.want);
        EXPECT_EQ(scope.round, 1u);  // the numbers at its start
        EXPECT_EQ(scope.request, 9u);
        // Puts back the numbers that the next call has to start with, since the request inside the
        // loop moved them to round 2 and request 10.
        request(7, 1, 9);
    }
    // An outcome whose start was never seen, or seen once already, is not reported.
    run_async(middleware->after_call({"call-1", "again", {}, false}, nullptr));
    run_async(middleware->after_call({"unknown", "x", {}, false}, nullptr));
    // The first outcome of call-1 used up its start, and nothing ever started the unknown id, so
    // the count stays at one event for each case.
    EXPECT_EQ(sink->tools().size(), std::size(cases));
}

TEST(TurnTelemetryBinding, TheRegistriesGetBothObjectsOnlyWithASink) {
    on_harness::CodingAgentConfig config;
    config.model = "m1";
    config.provider_kind = "openai";
    on_harness::HostRowBindings host;
    host.hooks = std::make_shared<host_rows::HookRegistry>();
    host.middlewares = std::make_shared<host_rows::MiddlewareRegistry>();
    on_harness::bind_turn_telemetry(host, config, std::nullopt);
    EXPECT_FALSE(host.hooks->find("telemetry"));
    EXPECT_FALSE(host.middlewares->find("tool-telemetry"));
    // The same host is bound a second time and the sink is the one thing that changed, so the sink
    // alone decides whether the two entries appear.
    config.telemetry = std::make_shared<RecordingTelemetry>();
    on_harness::bind_turn_telemetry(host, config, std::nullopt);
    EXPECT_TRUE(host.hooks->find("telemetry"));
    EXPECT_TRUE(host.middlewares->find("tool-telemetry"));
}

// A tool that answers at once.
class EchoProbeTool final : public kernel::AgentTool {
public:
    std::string name() const override { return "echo"; }
    std::string description() const override { return "echoes"; }
    nlohmann::ordered_json input_schema() const override { return {{"type", "object"}}; }
    // The key does not depend on the arguments, so calls with different input share one
    // permission.
    std::string permission_key(std::string_view) const override { return "echo"; }
    boost::asio::awaitable<kernel::ToolResult> execute(std::string, const kernel::ToolContext&) override {
        co_return kernel::ToolResult{"", "echoed", {}, false};
    }
};

TEST(TurnTelemetryWire, ARealTurnRecordsTheServersUsageAndTheToolCall) {
    namespace sse = test_peers::chat_sse;
    test_peers::ScriptedModelServer server;
    // An empty snapshot keeps variables of the machine running the test out of the provider's
    // setup.
    EnvSnapshot env = EnvSnapshot::from_map({});
    auto sink = std::make_shared<RecordingTelemetry>();
    // Unlike the fixture, no manual clock is passed here, so durations cannot be predicted.
    auto shared = std::make_shared<TurnTelemetry>(std::make_shared<TelemetryStream>(sink, TelemetryScope{}));
    auto hooks = std::make_shared<host_rows::HookRegistry>();
    auto middlewares = std::make_shared<host_rows::MiddlewareRegistry>();
    // The names used here have to match those in the row configs below, which is how the mounted
    // rows find the two objects.
    hooks->insert("telemetry", telemetry_hook(shared));
    middlewares->insert("tool-telemetry", tool_telemetry_middleware(shared));

    harness::testing::WireTurn turn(harness::testing::chat_provider(server, env),
                                    {std::make_shared<EchoProbeTool>()}, harness::LoopRow{}, "main");
    ASSERT_TRUE(turn.mount(host_rows::kernel_hooks_row(hooks), harness::testing::config_of(R"(hook = "telemetry")")));
    ASSERT_TRUE(turn.mount(host_rows::kernel_middleware_row(middlewares),
                           harness::testing::config_of(R"(middleware = "tool-telemetry")")));
    // Both replies are queued before the turn starts: the first asks for the tool, and the second
    // answers the request that carries the tool's result and ends the turn.
    server.push(sse::reply({sse::tool_fragment(0, "call_1", "echo", "{}"), sse::finish("tool_calls"),
                            sse::usage(1200, 30, 100), sse::done()}));
    server.push(sse::reply({sse::content("all done"), sse::finish("stop"), sse::usage(1300, 5, 1100), sse::done()}));
    EXPECT_EQ(turn.send("echo something").stop, kernel::StopReason::Stopped);

    const auto chats = sink->chats();
    ASSERT_EQ(chats.size(), 2u);
    EXPECT_EQ(chats[0].second.input_tokens, 1200u);
    EXPECT_EQ(chats[0].second.output_tokens, 30u);
    EXPECT_EQ(chats[0].second.cached_tokens, 100u);
    EXPECT_EQ(chats[0].second.tool_calls_count, 1u);
    EXPECT_EQ(chats[1].second.input_tokens, 1300u);
    EXPECT_EQ(chats[1].second.cached_tokens, 1100u);
    // The second request also holds the assistant's tool call and the tool result, so it has more
    // messages than the first.
    EXPECT_GT(chats[1].second.messages_count, chats[0].second.messages_count);
    for (const auto& [scope, event] : chats) {
        EXPECT_EQ(event.system_tokens + event.message_tokens + event.tool_result_tokens + event.tool_def_tokens,
                  event.input_tokens);
        EXPECT_EQ(scope.turn, 1u);
    }
    EXPECT_EQ(chats[0].first.round, 1u);
    EXPECT_EQ(chats[1].first.round, 2u);
    const auto tools = sink->tools();
    ASSERT_EQ(tools.size(), 1u);
    // The duration is compared with itself because it is real time; the other fields are checked
    // exactly.
    EXPECT_EQ(tools[0].second, (ToolCallEvent{"echo", true, tools[0].second.duration_ms, std::nullopt}));

    // A refused request ends the next turn with its class and text.
    server.push(test_peers::ScriptedReply::json(401, R"({"error":{"message":"invalid api key"}})"));
    EXPECT_EQ(turn.send("again").stop, kernel::StopReason::ProviderError);
    const auto after = sink->chats();
    // Exactly one event more: the refused request is reported once, at the end of its turn.
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[2].second.error_kind, LlmErrorKind::auth_error);
    ASSERT_TRUE(after[2].second.error_data);
    // Searches for the server's message instead of comparing the whole text, so wording around it
    // does not matter.
    EXPECT_NE(after[2].second.error_data->find("invalid api key"), std::string::npos) << *after[2].second.error_data;
}

}  // namespace
}  // namespace quorvel::coding::telemetry
