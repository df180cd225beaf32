// The event reader: events in document order with their place, its refusals, and replay.
#include "base/json_events.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace quorvel::json {
namespace {

// Writes each event as a word, with the byte count read when it arrived.
class Recorder final : public EventSink {
public:
    std::string log;
    // The count starts at 0 and only grows, so -1 never matches and reading runs to the end.
    int stop_after = -1;  // stop at this event index (0-based)

    bool on_null() override { return add("null"); }
    bool on_bool(bool v) override { return add(v ? "true" : "false"); }
    bool on_int(std::int64_t v) override { return add("i" + std::to_string(v)); }
    bool on_uint(std::uint64_t v) override { return add("u" + std::to_string(v)); }
    // Logs the number as written in the text, which avoids depending on how a double would be
    // formatted.
    bool on_float(double, std::string_view text) override { return add("f" + std::string(text)); }
    bool on_string(std::string& v) override { return add("s:" + v); }
    bool on_key(std::string& k) override { return add("k:" + k); }
    bool on_begin_object() override { return add("{"); }
    bool on_end_object() override { return add("}"); }
    bool on_begin_array() override { return add("["); }
    bool on_end_array() override { return add("]"); }

private:
    int count_ = 0;
    bool add(const std::string& word) {
        log += word + "@" + std::to_string(offset) + " ";
        // The event is logged before the answer is given, so the one that stops reading still
        // appears: with stop_after = 2 the log holds three events.
        return count_++ != stop_after;
    }
};

TEST(JsonEvents, EventsInOrderWithTheirPlace) {
    Recorder r;
    EXPECT_EQ(read_events(R"({"a":[1,-2,1.5,"x",true,null],"a":{}})", r), std::nullopt);
    // Duplicate keys are the sink's business; numbers are known once the next byte was read.
    EXPECT_EQ(r.log, "{@1 k:a@4 [@6 u1@8 i-2@11 f1.5@15 s:x@18 true@23 null@28 ]@29 k:a@33 {@35 }@36 }@37 ");
}

TEST(JsonEvents, Refusals) {
    struct Case {
        std::string_view text;
        std::size_t line, column;
        std::string_view reason_start;
    };
    // Lines and columns count from 1, and the column is that of the last byte read: input cut off
    // after five bytes fails at column 5, and empty input at column 0.
    const Case cases[] = {
        {"{} {}", 1, 4, "trailing characters"},
        {"[1,\n2,\n]", 3, 1, "syntax error"},
        {"{\"a\":", 1, 5, "syntax error"},
        {"", 1, 0, "syntax error"},
    };
    for (const Case& c : cases) {
        Recorder r;
        auto failure = read_events(c.text, r);
        ASSERT_TRUE(failure) << c.text;
        EXPECT_EQ(failure->line, c.line) << c.text;
        EXPECT_EQ(failure->column, c.column) << c.text;
        EXPECT_TRUE(failure->reason.starts_with(c.reason_start)) << c.text << ": " << failure->reason;
    }
    // The brackets are never closed, so the depth has to be refused at the 129th one, before the
    // missing end is noticed.
    std::string deep(kMaxDepth + 1, '[');
    Recorder r;
    auto failure = read_events(deep, r);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->reason, "nesting deeper than 128 levels");
    // Blanks and line breaks around the value are not trailing characters.
    EXPECT_EQ(read_events("  \n[1]\r\n\t", r), std::nullopt);
}

TEST(JsonEvents, ASinkStopsReadingWithAnEmptyReason) {
    Recorder r;
    r.stop_after = 2;
    auto failure = read_events(R"({"a":1,"b":2})", r);
    ASSERT_TRUE(failure);
    // An empty reason tells a stop by the sink from a refusal by the reader, which always gives a
    // text in these tests.
    EXPECT_EQ(failure->reason, "");
    // The third event is the number 1 at byte 6, known only once the comma at byte 7 was read.
    EXPECT_EQ(failure->column, 7u);
    EXPECT_EQ(r.log, "{@1 k:a@4 u1@7 ");
}

TEST(JsonEvents, ReplayGivesTheSameEvents) {
    const std::string text = R"({"k":[1,-2,"x",false,null,{"z":[]}]})";
    Recorder read, replayed;
    ASSERT_EQ(read_events(text, read), std::nullopt);
    auto value = parse(text);
    ASSERT_TRUE(value);
    EXPECT_EQ(replay_events(*value, replayed), std::nullopt);
    // Drops each "@" with its digits and keeps the space that follows. Positions cannot be
    // compared, since a replay reads no text and reports 0. The sample strings must therefore
    // contain no "@" themselves.
    auto strip = [](std::string log) {
        std::string out;
        for (std::size_t i = 0; i < log.size(); ++i) {
            if (log[i] == '@') {
                while (i < log.size() && log[i] != ' ') ++i;
            }
            if (i < log.size()) out += log[i];
        }
        return out;
    };
    EXPECT_EQ(strip(read.log), strip(replayed.log));
}

TEST(JsonEvents, ReplayStopsAtTheReadersDepthAndWhenTheSinkStops) {
    // A held value can be nested far deeper than any text the reader would take; replaying it
    // must refuse instead of recursing once per level.
    nlohmann::ordered_json deep = nlohmann::ordered_json::array();
    nlohmann::ordered_json* innermost = &deep;
    // Built in a loop by following the newest element. The pointer stays valid because each array
    // receives just one child.
    for (int i = 0; i < 100000; ++i) innermost = &innermost->emplace_back(nlohmann::ordered_json::array());
    Recorder r;
    EXPECT_EQ(replay_events(deep, r), "nesting deeper than 128 levels");
    nlohmann::ordered_json objects = nlohmann::ordered_json::object();
    innermost = &objects;
    // The outer object plus 128 nested ones makes 129 levels, one too many. Objects must count
    // towards the depth just as arrays do.
    for (std::size_t i = 0; i < kMaxDepth; ++i) innermost = &((*innermost)["k"] = nlohmann::ordered_json::object());
    Recorder nested;
    EXPECT_EQ(replay_events(objects, nested), "nesting deeper than 128 levels");

    nlohmann::ordered_json at_limit = nlohmann::ordered_json::array();
    innermost = &at_limit;
    // Starting at 1 adds 127 arrays to the outer one, which gives exactly the 128 levels allowed.
    for (std::size_t i = 1; i < kMaxDepth; ++i) innermost = &innermost->emplace_back(nlohmann::ordered_json::array());
    Recorder fits;
    EXPECT_EQ(replay_events(at_limit, fits), std::nullopt);

    Recorder stopper;
    stopper.stop_after = 2;
    // The sink refuses the third event, so 3 and 4 are never delivered. As with the reader, the
    // empty reason marks a stop by the sink.
    EXPECT_EQ(replay_events(nlohmann::ordered_json::parse(R"([1,2,3,4])"), stopper), "");
    EXPECT_EQ(stopper.log, "[@0 u1@0 u2@0 ");
}

}  // namespace
}  // namespace quorvel::json
