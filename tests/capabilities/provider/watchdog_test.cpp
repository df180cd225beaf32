// Tests of the content watchdog: what counts as progress, the two limits, and stalled streams.
#include "capabilities/provider/watchdog.hpp"

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "peers/scripted_model_server.hpp"
#include "support.hpp"

namespace quorvel::capabilities::provider::watchdog {
namespace {

using namespace std::chrono_literals;
namespace ev = kernel::provider::event;
using test_peers::ScriptedModelServer;
using test_peers::ScriptedReply;

// An event's type alone does not settle the question, so most types appear with and without
// content. Text{"a"} counts and Text{""} does not. A ToolCallDelta counts when it brings the
// argument fragment {"a or just the string "read_file", and not when its strings are empty or
// absent. A type added to StreamEvent needs its own row here, since the table does not notice a
// missing one.
TEST(Watchdog, OnlyContentCountsAsProgress) {
    struct Case {
        StreamEvent event;
        bool content;
    } cases[] = {
        {ev::Text{"a"}, true},
        {ev::Text{""}, false},
        {ev::Reasoning{"r"}, true},
        {ev::Reasoning{""}, false},
        {ev::ReasoningBlock{"sig", "anthropic"}, true},
        {ev::ReasoningBlock{"", "anthropic"}, false},
        {ev::ToolCall{"id", "n", "{}"}, true},
        {ev::ToolCallDelta{"", std::nullopt, std::nullopt, 0}, false},
        {ev::ToolCallDelta{"", std::nullopt, std::string("read_file"), 0}, true},
        {ev::ToolCallDelta{"", std::string(""), std::string(""), 0}, false},
        {ev::ToolCallDelta{"{\"a", std::nullopt, std::nullopt, 0}, true},
        {ev::Usage{}, false},
        {ev::ResponseId{"r"}, false},
        {ev::ResponseModel{"m"}, false},
        {ev::Error{}, false},
        {ev::Malformed{}, false},
        {ev::Done{}, false},
    };
    // The rows have no names, so a failure prints the row's index counted from 0; index 7, for
    // instance, is the first ToolCallDelta.
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(counts_as_content(cases[i].event), cases[i].content) << i;
}

// The clock moves only when the test advances it, so the phases are checked without waiting. The
// same gap of 400 s is used twice: it fits the 600 s limit before content and exceeds the 300 s
// limit after it.
TEST(Watchdog, TheIdleLimitAppliesFromTheLastContent) {
    ManualClock clock;
    ContentWatchdog dog(600s, 300s, clock);
    EXPECT_EQ(dog.phase(), "first_content");
    EXPECT_EQ(dog.current_limit(), 600s);
    clock.advance(400s);
    EXPECT_LT(clock.mono_now(), *dog.deadline());  // 400 s before any content is allowed
    // Usage is not content, so it must leave the watchdog in its first phase.
    dog.note_event(ev::Usage{});
    EXPECT_EQ(dog.phase(), "first_content");
    // This text arrives at 400 s, which puts the new deadline at 700 s. The next advance brings
    // the clock to 800 s, 100 s past it.
    dog.note_event(ev::Text{"hi"});
    EXPECT_EQ(dog.phase(), "stream_idle");
    EXPECT_EQ(dog.current_limit(), 300s);
    clock.advance(400s);
    EXPECT_GE(clock.mono_now(), *dog.deadline());  // 400 s after text is not
    // Silence is measured from the text and not from construction; otherwise it would be 800 s
    // here.
    EXPECT_EQ(dog.silence(), 400s);
    // The error is built from the watchdog's own state, so the message carries the phase, the
    // silence and the limit in force at this moment.
    auto e = timeout_error(dog);
    EXPECT_EQ(e.message, "stream idle timeout (stream_idle): no content for 400000ms; limit 300000ms");
    EXPECT_EQ(e.code, "stream_idle_timeout");
    EXPECT_FALSE(e.retryable);
    EXPECT_FALSE(e.http_status);
}

// Without limits the deadline is an empty optional, which callers must test before they
// dereference it. The message then drops its "; limit" part, and the silence is 0 because the
// manual clock is not moved.
TEST(Watchdog, NoLimitsMeansNoDeadline) {
    ManualClock clock;
    ContentWatchdog dog(std::nullopt, std::nullopt, clock);
    EXPECT_FALSE(dog.deadline());
    EXPECT_EQ(timeout_error(dog).message, "stream idle timeout (first_content): no content for 0ms");
}

TEST(Watchdog, LimitsFromTheEnvironment) {
    auto d = limits_from_env(test::env_of({}));
    EXPECT_EQ(d.stream_idle, 300s);
    EXPECT_EQ(d.first_content, 600s);
    // Setting just the idle limit to 900 s also lifts the first-content limit from its default of
    // 600 s, so the wait for first content does not end up shorter than the idle limit.
    auto big = limits_from_env(test::env_of({{"QUORVEL_STREAM_TIMEOUT_SECS", "900"}}));
    EXPECT_EQ(big.first_content, 900s);
    // With both variables set, both values are taken as given, even below the defaults.
    auto both = limits_from_env(test::env_of({{"QUORVEL_STREAM_TIMEOUT_SECS", "10"}, {"QUORVEL_FIRST_TOKEN_TIMEOUT_SECS", "20"}}));
    EXPECT_EQ(both.stream_idle, 10s);
    EXPECT_EQ(both.first_content, 20s);
    EXPECT_EQ(harness_limits().first_content, 120s);
}

TEST(Watchdog, KeepAlivesAloneAreCutOffAtTheFirstContentLimit) {
    test::LogCapture logs;
    ScriptedModelServer server;
    // In an event stream a line that starts with a colon is a comment. These chunks bring bytes
    // but no event.
    auto reply = ScriptedReply::sse_raw({": keep-alive\n\n", ": keep-alive\n\n"});
    // Two chunks 20 ms apart arrive well inside the 150 ms limit, and the stall afterwards keeps
    // the stream from ending by itself.
    reply.chunk_delay = 20ms;
    reply.stall_after_chunks = true;
    server.push(reply);
    HttpClientFactory f;
    auto env = test::env_of({});
    // The factory holds a pointer, so env has to outlive its use.
    f.env = &env;
    auto client = std::get<HttpClientPtr>(f.build(false, std::nullopt));
    HttpRequest req;
    req.url = server.url();
    auto t = client->send(req);
    ASSERT_EQ(t->wait_headers(std::nullopt, nullptr), HttpTransfer::Wait::ready);

    ContentWatchdog dog(150ms, 150ms);
    // The loop reports no event to the watchdog, as nothing in these chunks is content. Receiving
    // a chunk does not by itself extend the deadline.
    int keepalives = 0;
    HttpTransfer::BodyItem item;
    while ((item = next_with_deadline(dog, *t, nullptr)).kind == HttpTransfer::BodyItem::Kind::chunk) ++keepalives;
    EXPECT_EQ(keepalives, 2);
    ASSERT_EQ(item.kind, HttpTransfer::BodyItem::Kind::timed_out);
    EXPECT_EQ(dog.phase(), "first_content");
    // The real clock decides the number of milliseconds, so just the start of the message is
    // compared: rfind with position 0 can match nowhere else.
    EXPECT_EQ(timeout_error(dog).message.rfind("stream idle timeout (first_content): no content for ", 0), 0u);
    auto warn = logs.with_message("provider content deadline exceeded");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].field("phase"), "first_content");
    EXPECT_EQ(warn[0].field("budget_ms"), "150");
    EXPECT_TRUE(warn[0].has_field("silent_ms"));
}

TEST(Watchdog, AChunkReadyAtThePassedDeadlineIsStillDelivered) {
    ScriptedModelServer server;
    server.push(ScriptedReply::chat_sse({"x"}));
    HttpClientFactory f;
    auto env = test::env_of({});
    f.env = &env;
    auto t = std::get<HttpClientPtr>(f.build(false, std::nullopt))->send(HttpRequest{"POST", server.url(), {}, "{}"});
    ASSERT_EQ(t->wait_headers(std::nullopt, nullptr), HttpTransfer::Wait::ready);
    ManualClock clock;
    // The deadline follows the manual clock while the transfer runs in real time. The two are
    // moved separately below: a real pause for the body, then a jump past the 1 ms limit.
    ContentWatchdog dog(1ms, 1ms, clock);
    std::this_thread::sleep_for(100ms);  // let the whole body arrive
    clock.advance(1s);                   // the deadline has long passed
    EXPECT_EQ(next_with_deadline(dog, *t, nullptr).kind, HttpTransfer::BodyItem::Kind::chunk);
}

// Collects chunks up to the first item of another kind and returns both. The arguments are
// references and a pointer, so they must stay alive until the task has finished; the callers
// ensure this by blocking on it.
async::Task<std::pair<std::vector<std::string>, HttpTransfer::BodyItem::Kind>> read_async(const ContentWatchdog& dog,
                                                                                          HttpTransfer& t,
                                                                                          const CancelToken* token) {
    std::vector<std::string> chunks;
    for (;;) {
        HttpTransfer::BodyItem item = co_await next_with_deadline_async(dog, t, token);
        if (item.kind != HttpTransfer::BodyItem::Kind::chunk) co_return std::make_pair(chunks, item.kind);
        chunks.push_back(item.data);
    }
}

TEST(Watchdog, TasksReadChunksUntilTheDeadlineOrTheCancellation) {
    async::Runtime runtime(async::RuntimeOptions{.worker_threads = 2});
    ScriptedModelServer server;
    auto stalled = ScriptedReply::chat_sse({"a", "b"});
    // Fixes the script at two chunks, the number both reads expect before the stall.
    stalled.chunks.resize(2);
    stalled.stall_after_chunks = true;
    server.push(stalled);
    server.push(stalled);
    HttpClientFactory f;
    auto env = test::env_of({});
    f.env = &env;
    auto client = std::get<HttpClientPtr>(f.build(false, std::nullopt));

    auto t = client->send(HttpRequest{"POST", server.url(), {}, "{}"});
    ASSERT_EQ(t->wait_headers(std::nullopt, nullptr), HttpTransfer::Wait::ready);
    ContentWatchdog dog(std::nullopt, 100ms);
    // There is no first-content limit, so this event is what starts the 100 ms idle limit. Without
    // it the read would have no deadline and would hang on the stalled stream.
    dog.note_event(ev::Text{"seen"});
    auto [chunks, kind] = runtime.block_on(read_async(dog, *t, nullptr));
    EXPECT_EQ(chunks.size(), 2u);
    EXPECT_EQ(kind, HttpTransfer::BodyItem::Kind::timed_out);

    auto t2 = client->send(HttpRequest{"POST", server.url(), {}, "{}"});
    ASSERT_EQ(t2->wait_headers(std::nullopt, nullptr), HttpTransfer::Wait::ready);
    ContentWatchdog forever(std::nullopt, std::nullopt);
    CancelToken token;
    // Another thread has to cancel, because this one is blocked in block_on. The 100 ms pause
    // leaves time for both chunks to arrive first.
    std::thread canceller([&] {
        std::this_thread::sleep_for(100ms);
        token.cancel();
    });
    auto [chunks2, kind2] = runtime.block_on(read_async(forever, *t2, &token));
    canceller.join();
    EXPECT_EQ(chunks2.size(), 2u);
    EXPECT_EQ(kind2, HttpTransfer::BodyItem::Kind::cancelled);
}

}  // namespace
}  // namespace quorvel::capabilities::provider::watchdog
