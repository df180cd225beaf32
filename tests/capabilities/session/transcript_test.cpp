// Transcript lines from events, turn times from both layouts within their limits, time bounds
// and the event-log sniffer.
#include "capabilities/session/transcript.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <limits>

#include <gtest/gtest.h>

#include "capabilities/session/meta_store.hpp"
#include "capabilities/session/store_fixture.hpp"
#include "capabilities/session/transcript_time.hpp"

namespace quorvel::capabilities::session {
namespace {

using namespace testing;
using kernel::session::EventRecord;
namespace ev = kernel::session::ev;
namespace fs = std::filesystem;

// Checks how turns are rebuilt from session events and how their times are read back from disk,
// together with the parsing of time bounds and the guess whether a file is an event log. Small
// builders make events, which transcript_lines folds into one record per finished turn. The time
// tests write files into a temporary folder and compare whole error texts, so the order in which
// limits are checked matters. Local time is tested against the process time zone, and the one test
// that changes the zone does so in a child process.
EventRecord at_time(kernel::session::SessionEvent event, std::uint64_t at) { return EventRecord{std::move(event), at, at}; }

// The metadata is set only when token counts are given, so a reply without them has no metadata at
// all rather than zero usage.
ev::AssistantMessage reply(std::uint64_t turn, std::string text, std::vector<kernel::ToolCall> calls = {},
                           std::optional<kernel::TokenUsage> tokens = std::nullopt) {
    ev::AssistantMessage m;
    m.turn = turn;
    m.text = std::move(text);
    m.tool_calls = std::move(calls);
    if (tokens) {
        kernel::MessageMeta meta;
        meta.tokens = *tokens;
        m.meta = meta;
    }
    return m;
}

ev::TurnEnd ended(std::uint64_t turn) { return ev::TurnEnd{turn, kernel::StopReason::Stopped, std::nullopt}; }

TEST(TranscriptLines, FinishedTurnsOnly) {
    struct Case {
        const char* what;
        std::vector<EventRecord> events;
        std::vector<std::uint64_t> turns;  // the records' turn ids
    };
    const kernel::ToolCall call{"c1", "bash", "{}"};
    // A turn gives a record only if its own start and end are seen and something was answered in
    // between; a tool call without text is enough. A new start drops the open turn, so turns 1 and
    // 2 overlapping leave only 2, and an end numbered 3 does not close turn 4.
    const Case cases[] = {
        {"text answer", {at_time(ev::TurnStart{1}, 1), at_time(reply(1, "hi"), 2), at_time(ended(1), 3)}, {1}},
        {"nothing between start and end", {at_time(ev::TurnStart{1}, 1), at_time(ended(1), 2)}, {}},
        {"tools without text", {at_time(ev::TurnStart{1}, 1), at_time(reply(1, "", {call}), 2), at_time(ended(1), 3)}, {1}},
        {"start while another is open",
         {at_time(ev::TurnStart{1}, 1), at_time(reply(1, "a"), 2), at_time(ev::TurnStart{2}, 3), at_time(reply(2, "b"), 4),
          at_time(ended(2), 5)},
         {2}},
        {"end of another turn", {at_time(ev::TurnStart{4}, 1), at_time(reply(4, "a"), 2), at_time(ended(3), 3)}, {}},
        {"unfinished at the end", {at_time(ev::TurnStart{1}, 1), at_time(reply(1, "a"), 2)}, {}},
        {"end without start", {at_time(reply(1, "a"), 2), at_time(ended(1), 3)}, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::uint64_t> turns;
        for (const TurnRecord& r : transcript_lines("s", c.events)) turns.push_back(r.turn_id);
        EXPECT_EQ(turns, c.turns) << c.what;
    }
}

TEST(TranscriptLines, RecordContents) {
    // The first turn holds two user messages, two results for call c1, none for c2 and two usage
    // reports, to show which value wins when events repeat or are absent. The second turn is
    // interrupted and ends at a time too large for a signed number.
    const std::vector<EventRecord> events{
        at_time(ev::TurnStart{1}, 1714550400000),
        at_time(ev::UserMessage{1, "first", {}}, 2),
        at_time(ev::UserMessage{1, "second", {}}, 3),
        at_time(reply(1, "part one ", {{"c1", "bash", "{\"x\":1}"}, {"c2", "grep", "{}"}}, kernel::TokenUsage{100, 10, 50}), 4),
        at_time(ev::ToolResultLogged{1, 0, "c1", "first result", false, {}}, 5),
        at_time(ev::ToolResultLogged{1, 0, "c1", "failed again", true, {}}, 6),
        at_time(reply(1, "part two", {}, kernel::TokenUsage{150, 20, 30}), 7),
        at_time(ev::PartialReply{1, 1, " (cut)", "thinking"}, 8),
        at_time(ended(1), 1714550400250),
        at_time(ev::TurnStart{2}, 10),
        at_time(reply(2, "undone answer"), 11),
        at_time(ev::Interrupted{2, true}, 12),
        at_time(ended(2), std::numeric_limits<std::uint64_t>::max()),
    };
    const std::vector<TurnRecord> lines = transcript_lines("sess", events);
    ASSERT_EQ(lines.size(), 2u);
    const TurnRecord& first = lines[0];
    EXPECT_EQ(first.v, 1u);
    EXPECT_EQ(first.session_id, "sess");
    EXPECT_EQ(first.started_at, 1714550400000);
    // The start comes from the TurnStart event and this time from the TurnEnd event, 250 ms later;
    // the ISO text is made from the end.
    EXPECT_EQ(first.ts, 1714550400250);
    EXPECT_EQ(first.iso, "2024-05-01T08:00:00.250+00:00");
    // Only the first user message is kept, while the assistant text joins both replies and the
    // partial one in event order.
    EXPECT_EQ(first.user, "first");
    EXPECT_EQ(first.assistant, "part one part two (cut)");
    EXPECT_EQ(first.reasoning, "thinking");
    // The later result of c1 replaces the earlier one along with its failure flag. The call to
    // grep has no result and keeps an empty text.
    EXPECT_EQ(first.tools, (std::vector<ToolRecord>{{"bash", "{\"x\":1}", "failed again", true}, {"grep", "{}", "", false}}));
    // Prompt tokens are not added up, as 100 and 150 give 150, whereas completion tokens are: 10 +
    // 20 = 30. Cached tokens stay at 50, the larger of 50 and 30.
    EXPECT_EQ(first.usage, (UsageRecord{150, 30, 50}));
    EXPECT_FALSE(first.undone);

    // An interrupted turn still gets its record, marked as undone, so readers have to look at the
    // flag.
    EXPECT_TRUE(lines[1].undone);
    // The unsigned maximum is clamped to the signed one instead of turning negative. Such a time
    // has no calendar form, so the ISO text is empty.
    EXPECT_EQ(lines[1].ts, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(lines[1].iso, "");
}

TEST(TranscriptTimes, NativeLogAndLegacyTranscript) {
    TempDir dir;
    fs::copy_file(fs::path(QUORVEL_SOURCE_DIR) / "tests/capabilities/session/fixtures/withdrawn.events",
                  dir / "n.events");
    // The native index has to be in place before the lookup, which is what sends it to n.events
    // rather than to a transcript file.
    ASSERT_TRUE(write_index(dir.path(), native_meta("n")));
    auto native = turn_timestamps(dir.path(), "n");
    ASSERT_TRUE(native) << native.error().to_string();
    EXPECT_EQ(native->size(), 4u);
    EXPECT_EQ(native->at(2), (TurnTimes{2001, 2004}));

    // A session without files gives an empty map and not an error.
    EXPECT_TRUE(turn_timestamps(dir.path(), "none")->empty());
    // The lines mix objects and arrays, CRLF and LF, and the last has no line end. An array holds
    // the turn id second, the start third and the end fourth, so [0,2,3,9] is turn 2 from 3 to 9.
    // Turn 1 occurs twice and its later line wins, giving {6, 7}.
    write_plain(dir / "l.jsonl", "{\"turn_id\":1,\"ts\":5,\"started_at\":null,\"x\":[]}\r\n[0,2,3,9]\n{\"turn_id\":1,\"ts\":7,\"started_at\":6}");
    auto legacy = turn_timestamps(dir.path(), "l");
    ASSERT_TRUE(legacy) << legacy.error().to_string();
    EXPECT_EQ(*legacy, (std::map<std::uint64_t, TurnTimes>{{1, {6, 7}}, {2, {3, 9}}}));

    struct Bad {
        const char* text;
        const char* error;
    };
    // The @ stands for the file's path, which is known only at run time and is put in below. A
    // blank line counts as invalid JSON, so only the end of the text may follow the last line
    // break.
    const Bad bad[] = {
        {"{\"turn_id\":1,\"ts\":5}\n\n", "corrupt transcript record: @: invalid JSON"},
        {"{\"v\":2,\"turn_id\":1,\"ts\":5}\n", "transcript record schema v2 > supported v1"},
        {"{\"ts\":5}\n", "corrupt transcript record: @: missing field `turn_id`"},
        {"[0,1,null]\n", "corrupt transcript record: @: invalid length 3"},
    };
    for (const Bad& b : bad) {
        write_plain(dir / "l.jsonl", b.text);
        auto refused = turn_timestamps(dir.path(), "l");
        ASSERT_FALSE(refused) << b.text;
        std::string expected = b.error;
        if (auto at = expected.find('@'); at != std::string::npos) expected.replace(at, 1, (dir / "l.jsonl").string());
        // Only the start is compared, which leaves the JSON parser free to add its own details.
        EXPECT_TRUE(refused.error().to_string().starts_with(expected)) << refused.error().to_string();
    }
}

TEST(TranscriptTimes, LegacyLimitsBothSides) {
    TempDir dir;
    const fs::path file = dir / "l.jsonl";
    const std::string head = "{\"turn_id\":1,\"ts\":5,\"pad\":\"";
    // The 3 bytes taken off are the closing quote, the brace and the newline, so the line is
    // 16777216 bytes with its line end counted.
    std::string line = head + std::string(16777216 - head.size() - 3, 'p') + "\"}\n";
    ASSERT_EQ(line.size(), 16777216u);
    write_plain(file, line);
    EXPECT_TRUE(turn_timestamps(dir.path(), "l"));
    // The extra letter goes inside the "pad" string, so the line remains valid JSON and only its
    // length can cause the refusal.
    line.insert(head.size(), "p");
    write_plain(file, line);
    auto long_line = turn_timestamps(dir.path(), "l");
    ASSERT_FALSE(long_line);
    EXPECT_EQ(long_line.error().to_string(), "transcript line exceeds 16777216 bytes/items (actual 16777217)");

    std::string many;
    // Every line is about turn 1, so the limit must count lines and not distinct turns. At 13
    // bytes a line the file has about 13 MB, far below the limit on the whole file.
    for (int i = 0; i < 1000000; ++i) many += "[0,1,null,2]\n";
    write_plain(file, many);
    EXPECT_TRUE(turn_timestamps(dir.path(), "l"));
    write_plain(file, many + "[0,1,null,2]\n");
    auto too_many = turn_timestamps(dir.path(), "l");
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error().to_string(), "transcript lines exceeds 1000000 bytes/items (actual 1000001)");

    // The file still holds 1000001 lines, yet the error names its size: the size is checked before
    // any lines are counted. 536870913 is 512 MiB plus one byte.
    fs::resize_file(file, 536870913);
    EXPECT_EQ(turn_timestamps(dir.path(), "l").error().to_string(),
              "transcript exceeds 536870912 bytes/items (actual 536870913)");
}

TEST(TranscriptTimeBounds, DateTimesAndLocalDays) {
    EXPECT_EQ(parse_time_bound(std::nullopt), std::nullopt);
    // 10:00 at +02:00 is 08:00 UTC, the same instant as the next line's time without its fraction.
    EXPECT_EQ(parse_time_bound("2024-05-01T10:00:00+02:00"), 1714550400000);
    // Outer white space and a small t are accepted, and digits past the millisecond are cut off,
    // not rounded: .1239 gives 123.
    EXPECT_EQ(parse_time_bound(" 2024-05-01t08:00:00.1239Z "), 1714550400123);
    // Among the refused forms is a date and time without an offset, although a date alone is
    // accepted and taken as local.
    for (const char* none : {"yesterday", "2024-02-30", "2024-05-01T25:00:00Z", "2024-05-01T10:00:00", ""})
        EXPECT_EQ(parse_time_bound(none), std::nullopt) << none;

    std::tm midnight{};
    // The tm structure counts years from 1900 and months from 0, so 124 and 4 mean May 2024. The
    // -1 lets mktime work out whether daylight saving time applies.
    midnight.tm_year = 124;
    midnight.tm_mon = 4;
    midnight.tm_mday = 1;
    midnight.tm_isdst = -1;
    EXPECT_EQ(parse_time_bound("  2024-05-01\t"), static_cast<std::int64_t>(std::mktime(&midnight)) * 1000);

    EXPECT_EQ(rfc3339_millis(0), "1970-01-01T00:00:00+00:00");
    // Negative times round down to the earlier second, so -1 ms is .999 of the last second of
    // 1969. At 0 the fraction is left out.
    EXPECT_EQ(rfc3339_millis(-1), "1969-12-31T23:59:59.999+00:00");
}

// A day whose local midnight does not exist (clocks jumped from 00:00 to 01:00) is bounded by its
// UTC midnight. Run in a child: the time zone is process state.
TEST(TranscriptTimeBounds, MissingLocalMidnightFallsBackToUtc) {
    if (!fs::exists("/usr/share/zoneinfo/America/Sao_Paulo")) GTEST_SKIP() << "no time zone data";
    const pid_t child = ::fork();
    if (child == 0) {
        ::setenv("TZ", "America/Sao_Paulo", 1);
        ::tzset();
        // The results are gathered as flags because a gtest failure recorded in the child would
        // never reach the parent; the exit status carries them. Leaving through _exit also skips
        // the exit handlers inherited from the test process.
        const bool missing = local_day_start(CivilDate{2018, 11, 4}).empty();
        const bool utc = parse_time_bound("2018-11-04") == 1541289600000;
        // This is 26 hours after the bound above: 24 for the day and 2 for the offset, which shows
        // that the fallback applies only to the day without a midnight.
        const bool ordinary = parse_time_bound("2018-11-05") == 1541383200000;  // 00:00 at -02:00
        ::_exit(missing && utc && ordinary ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // The exit code means something only after a normal exit, so a child killed by a signal fails
    // here as well.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(TranscriptSniffer, FirstLineDecides) {
    TempDir dir;
    struct Case {
        const char* text;
        bool event_log;
    };
    // A header, or seq, at and event together, marks an event log; leaving out event or at is
    // enough to fail. The first case has a transcript-like second line that must not count.
    const Case cases[] = {
        {"{\"header\":{\"version\":15}}\n{\"turn_id\":1}\n", true},
        {"{\"seq\":1,\"at\":2,\"event\":{}}", true},
        {"{\"seq\":1,\"at\":2}\n", false},
        {"{\"v\":1,\"ts\":1,\"turn_id\":1,\"seq\":1,\"event\":{}}\n", false},
        {"", false},
        {"not json\n", false},
        {"[1]\n", false},
    };
    for (const Case& c : cases) {
        write_plain(dir / "x.jsonl", c.text);
        EXPECT_EQ(looks_like_event_log(dir / "x.jsonl"), c.event_log) << c.text;
    }
    EXPECT_FALSE(looks_like_event_log(dir / "missing.jsonl"));
}

}  // namespace
}  // namespace quorvel::capabilities::session
