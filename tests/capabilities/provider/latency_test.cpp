// Tests of the request timing records.
#include "capabilities/provider/latency.hpp"

#include <gtest/gtest.h>

#include "support.hpp"

namespace quorvel::capabilities::provider::latency {
namespace {

namespace ev = kernel::provider::event;

// Drives a request timer by hand and reads back the log records it leaves. Phase records trace the
// request up to one request_end that carries the outcome and the counts, while errors also get a
// metadata record of their own. Most scopes end inside the test because destroying the timer can
// itself write the last record.
std::vector<detail::LogRecord> phases(const test::LogCapture& logs) { return logs.with_message("provider request timing"); }

TEST(RequestTiming, AFailedOpeningLogsStartErrorAndEnd) {
    test::LogCapture logs;
    ManualClock clock;
    {
        auto timing = RequestTiming::start(next_request_id(), clock);
        timing.mark("request_start");
        clock.advance(std::chrono::milliseconds(42));
        ProviderError e;
        e.code = "open_timeout";
        e.retryable = true;
        timing.record_open_error(e);
        timing.finish();
    }
    auto p = phases(logs);
    // The failed opening adds no phase of its own; it shows in the outcome of request_end.
    // Destroying the timer after finish adds no second end.
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].field("phase"), "request_start");
    EXPECT_EQ(p[0].level, detail::LogLevel::debug);
    EXPECT_EQ(p[1].field("phase"), "request_end");
    EXPECT_EQ(p[1].field("outcome"), "open_error");
    EXPECT_EQ(p[1].field("elapsed_ms"), "42");
    EXPECT_EQ(p[1].target, "quorvel_capabilities::provider::latency");
    auto meta = logs.with_message("provider request error metadata");
    ASSERT_EQ(meta.size(), 1u);
    EXPECT_EQ(meta[0].field("error_class"), "open_timeout");
    EXPECT_EQ(meta[0].field("had_content"), "false");
    EXPECT_EQ(meta[0].field("retryable"), "true");
    // The shared request id is what ties the error metadata to its phase records.
    EXPECT_EQ(meta[0].field("span.request_id"), p[0].field("request_id"));
}

TEST(RequestTiming, ADroppedStreamCountsWhatItSaw) {
    test::LogCapture logs;
    {
        auto timing = RequestTiming::start(7);
        timing.observe(ev::Text{"héllo"});
        timing.observe(ev::Text{"!"});
        timing.observe(ev::Reasoning{"思考"});
        timing.observe(ev::ResponseId{"resp_1"});
        // Ten malformed events give one malformed_event phase; the full number appears only in the
        // closing record.
        for (int i = 0; i < 10; ++i) timing.observe(ev::Malformed{});
    }  // dropped before its terminal event
    auto p = phases(logs);
    std::vector<std::string> names;
    for (auto& r : p) names.push_back(r.field("phase"));
    EXPECT_EQ(names, (std::vector<std::string>{"first_text", "first_reasoning", "malformed_event", "request_end"}));
    EXPECT_EQ(p[0].level, detail::LogLevel::info);
    const auto& end = p.back();
    EXPECT_EQ(end.field("outcome"), "dropped_before_terminal");
    // Characters are counted, not bytes: héllo and the exclamation mark are 6 characters in 7
    // bytes, and the two reasoning characters take 6 bytes.
    EXPECT_EQ(end.field("text_chars"), "6");
    EXPECT_EQ(end.field("reasoning_chars"), "2");
    EXPECT_EQ(end.field("malformed_events"), "10");
    EXPECT_EQ(end.field("upstream_response_id"), "resp_1");
}

TEST(RequestTiming, StreamErrorsAndDone) {
    test::LogCapture logs;
    {
        auto timing = RequestTiming::start(8);
        timing.observe(ev::Text{"x"});
        ProviderError e;
        e.code = "content_filter";
        timing.observe(ev::Error{e});
    }
    auto meta = logs.with_message("provider request error metadata");
    ASSERT_EQ(meta.size(), 1u);
    // Unlike open_timeout above, this code is not used as the class; the record only tells that a
    // code was present.
    EXPECT_EQ(meta[0].field("error_class"), "unclassified");
    EXPECT_EQ(meta[0].field("had_content"), "true");
    EXPECT_EQ(meta[0].field("has_error_code"), "true");
    EXPECT_EQ(phases(logs).back().field("outcome"), "stream_error");

    test::LogCapture done_logs;
    {
        auto timing = RequestTiming::start(9);
        timing.observe(ev::ResponseId{"bad id with spaces"});
        timing.observe(ev::Done{});
        timing.finish();
        timing.finish();  // once only
    }
    auto p = phases(done_logs);
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[1].field("outcome"), "done");
    // An upstream id containing spaces is not logged as received but replaced by none.
    EXPECT_EQ(p[1].field("upstream_response_id"), "none");
}

TEST(RequestTiming, RequestIdsIncrease) {
    auto a = next_request_id();
    EXPECT_GT(next_request_id(), a);
}

}  // namespace
}  // namespace quorvel::capabilities::provider::latency
