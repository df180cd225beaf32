// The JSON Lines events byte for byte: member order, escapes, nulls and floats.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/launch/jsonl_event.hpp"

namespace quorvel::cli {
namespace {

// Compares the finished text rather than parsed JSON, because parsing would hide a changed member
// order. Absent optional values appear as null instead of being left out, so consumers find the
// same members in each event of a type.
TEST(JsonlEventTest, EventsAreOneCompactLineWithTheirMembersInOrder) {
    struct Case {
        const char* what;
        jsonl::Object event;
        std::string line;
    };
    // The exit code, the snapshot error and the hit rate are not set here. The expected line shows
    // them as 0, null and 0.5, the last computed from 100 cached of 200 prompt tokens.
    jsonl::TurnCompletedFields done;
    done.stop_reason = "Stopped";
    done.duration_ms = 1200;
    done.rounds = 3;
    done.tool_calls = 2;
    done.total_tokens = 300;
    done.prompt_tokens = 200;
    done.completion_tokens = 100;
    done.cached_tokens = 100;
    done.ttft_ms = 15;
    // Tool arguments are JSON text passed on as a string, so their quotes are escaped and no
    // nested object appears.
    const std::vector<Case> cases{
        {"started", jsonl::run_started("openai", "gpt-x"),
         R"({"type":"run.started","schema_version":1,"provider":"openai","model":"gpt-x"})"},
        {"tool", jsonl::tool_started("c1", "bash", R"({"command":"pwd"})"),
         R"({"type":"tool.started","id":"c1","name":"bash","arguments":"{\"command\":\"pwd\"}"})"},
        {"result", jsonl::tool_completed("c1", "ok\n", true),
         R"({"type":"tool.completed","id":"c1","content":"ok\n","is_error":true})"},
        {"usage", jsonl::usage({2, 7, std::nullopt, 10, 5, 0, std::nullopt, std::nullopt}),
         R"({"type":"usage","round":2,"turn_id":7,"request_id":null,"prompt_tokens":10,"completion_tokens":5,)"
         R"("cached_tokens":0,"elapsed_ms":null,"reasoning_elapsed_ms":null})"},
        {"error", jsonl::error("boom", std::nullopt, "mcp_not_ready", std::nullopt),
         R"({"type":"error","message":"boom","http_status":null,"code":"mcp_not_ready","retryable":null})"},
        {"retry", jsonl::retry({"provider_open", 1, 3, std::nullopt, 2, std::string_view("503")}),
         R"({"type":"retry","kind":"provider_open","attempt":1,"max_attempts":3,"recovered":null,)"
         R"("backoff_secs":2,"reason":"503"})"},
        {"rate limit", jsonl::rate_limit({"", "", std::nullopt, false, std::nullopt}),
         R"({"type":"rate_limit","reset_at":"","reset_label":"","seconds_until_reset":null,"auto_resuming":false,)"
         R"("server_message":null})"},
        {"turn", jsonl::turn_completed(done),
         R"({"type":"turn.completed","stop_reason":"Stopped","exit_code":0,"duration_ms":1200,"rounds":3,)"
         R"("tool_calls":2,"total_tokens":300,"prompt_tokens":200,"completion_tokens":100,"cached_tokens":100,)"
         R"("cache_hit_rate":0.5,"ttft_ms":15,"snapshot_error":null})"},
        {"failed", jsonl::run_failed(1, "runtime stopped before a turn terminal"),
         R"({"type":"run.failed","exit_code":1,"message":"runtime stopped before a turn terminal"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // jsonl::line() adds the closing feed itself; the expected rows leave it out.
        EXPECT_EQ(jsonl::line(c.event), c.line + "\n");
    }
}

// Control characters are escaped, while valid UTF-8, U+2028 included, passes through unchanged.
// The invalid byte 0xFF becomes U+FFFD, the three bytes EF BF BD.
TEST(JsonlEventTest, TextIsEscapedOnceAndNeverBreaksTheLine) {
    struct Case {
        std::string text;
        std::string encoded;
    };
    // The row with a zero byte needs the explicit length 5, since building the string from the
    // literal alone would stop after "nul".
    const std::vector<Case> cases{
        {"a\nb", R"("a\nb")"},
        {"tab\there", R"("tab\there")"},
        {"quote \" and \\", R"("quote \" and \\")"},
        {std::string("nul\0x", 5), R"("nul\u0000x")"},
        {"\x1e progress", R"("\u001e progress")"},
        {"héllo → 世界", "\"héllo → 世界\""},
        {"bad \xff byte", "\"bad \xEF\xBF\xBD byte\""},  // replaced, not a thrown exception
        {"\u2028", "\"\u2028\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.encoded);
        const std::string line = jsonl::line(jsonl::message_delta(c.text));
        EXPECT_EQ(line, R"({"type":"message.delta","text":)" + c.encoded + "}\n");
        // find() returns the first feed, so equality with the last position proves there is
        // exactly one.
        EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line per event";
    }
}

// The rate is cached divided by prompt tokens. 200 of 200 must print as 1.0, keeping the value a
// float for typed readers. With no prompt tokens it is null, even when 5 cached ones are reported,
// so nothing is divided by zero.
TEST(JsonlEventTest, CacheHitRateIsAFloatOrNull) {
    struct Case {
        std::uint64_t prompt;
        std::uint64_t cached;
        std::string rate;
    };
    for (const Case& c : {Case{200, 100, "0.5"}, Case{200, 200, "1.0"}, Case{0, 0, "null"}, Case{0, 5, "null"},
                          Case{3, 1, "0.3333333333333333"}}) {
        SCOPED_TRACE(c.rate);
        jsonl::TurnCompletedFields fields;
        fields.stop_reason = "Stopped";
        fields.prompt_tokens = c.prompt;
        fields.cached_tokens = c.cached;
        const std::string line = jsonl::line(jsonl::turn_completed(fields));
        // The comma belongs to the search text: without it "0.5" would also match a longer number
        // such as 0.55.
        EXPECT_NE(line.find("\"cache_hit_rate\":" + c.rate + ","), std::string::npos) << line;
        // Fields left unset are written as null at the end of the line, whatever the rate is.
        EXPECT_NE(line.find("\"ttft_ms\":null,\"snapshot_error\":null}"), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace quorvel::cli
