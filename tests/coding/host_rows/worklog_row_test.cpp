// `/worklog`: the date argument, a day's turns read from a real sessions folder in a fixed time
// zone, the report's lines, limits and sums in both languages, and what reaches the agent.
#include "coding/host_rows/worklog_row.hpp"

#include <time.h>

#include <cstdlib>
#include <fstream>

#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "capabilities/session/event_log.hpp"
#include "capabilities/session/locks.hpp"
#include "capabilities/session/meta.hpp"
#include "capabilities/session/turn_record.hpp"
#include "coding/host_rows/worklog_report.hpp"
#include "harness/commands.hpp"
#include "harness/fixture.hpp"
#include "support/git_repo.hpp"

namespace quorvel::coding::host_rows::worklog_row_test {
namespace {

namespace fs = std::filesystem;
namespace cs = capabilities::session;
using worklog::CivilDate;
using worklog::WorklogTurn;

// Local time is UTC+8 all year while one of these lives.
class ChinaStandardTime {
public:
    // In a POSIX zone string the offset is what must be added to local time to reach UTC, so a
    // zone eight hours ahead is written with -8. TZ belongs to the whole process, so the change
    // reaches beyond this object.
    ChinaStandardTime() {
        if (const char* tz = std::getenv("TZ")) saved_ = tz;
        ::setenv("TZ", "CST-8", 1);
        ::tzset();
    }
    ~ChinaStandardTime() {
        if (saved_) ::setenv("TZ", saved_->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }

private:
    // Empty when TZ was not set at construction, which the destructor must tell apart from a TZ
    // set to an empty value. It holds a copy because setenv may invalidate the pointer from
    // getenv.
    std::optional<std::string> saved_;
};

// Milliseconds of a local (UTC+8) date-time.
std::int64_t local_ms(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    struct tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // timegm reads the fields as UTC whatever TZ says, and the eight hours are taken off by hand,
    // so the result does not depend on a live ChinaStandardTime. For example, midnight on 28
    // August becomes 16:00 UTC on the 27th.
    return (static_cast<std::int64_t>(::timegm(&t)) - 8 * 3600) * 1000;
}

constexpr std::int64_t kMinute = 60'000;

bool same_day(const std::optional<CivilDate>& a, std::optional<CivilDate> b) {
    if (!a || !b) return a.has_value() == b.has_value();
    return a->year == b->year && a->month == b->month && a->day == b->day;
}

TEST(WorklogDate, ArgumentsNameTheirDayOrNothing) {
    // The first of March after a 28-day February, so yesterday has to cross a month end. It also
    // supplies the year for arguments without one: 2/29 is refused because 2026 is no leap year,
    // while 2024-2-29 passes.
    const CivilDate today{2026, 3, 1};
    // Two numbers are month and day, three start with the year, and either separator works. 8/27
    // lies after today and still resolves to 2026, so a missing year is not moved back to find a
    // past date.
    const std::vector<std::pair<std::string, std::optional<CivilDate>>> cases{
        {"", today},
        {"  ", today},
        {"ToDay", today},
        {"yesterday", CivilDate{2026, 2, 28}},
        {" YESTERDAY ", CivilDate{2026, 2, 28}},
        {"8/27", CivilDate{2026, 8, 27}},
        {"8-27", CivilDate{2026, 8, 27}},
        {"2026-8-27", CivilDate{2026, 8, 27}},
        {"2026/08/27", CivilDate{2026, 8, 27}},
        {"+2025-12-31", CivilDate{2025, 12, 31}},
        {"2024-2-29", CivilDate{2024, 2, 29}},
        {"13/1", std::nullopt},
        {"2/30", std::nullopt},
        {"2/29", std::nullopt},
        {"0/1", std::nullopt},
        {"8/0", std::nullopt},
        {"8", std::nullopt},
        {"8//27", std::nullopt},
        {"8/27/", std::nullopt},
        {"-8/27", std::nullopt},
        {"8/27x", std::nullopt},
        {"1/2/3/4", std::nullopt},
        {"99999-1-1", std::nullopt},
        {"99999999999/1", std::nullopt},
        {"tomorrow", std::nullopt},
        {"８/27", std::nullopt},
    };
    for (const auto& [argument, expected] : cases)
        EXPECT_TRUE(same_day(worklog::parse_day(argument, today), expected)) << argument;
}

TEST(WorklogDate, TheDayWindowRunsFromLocalMidnightToTheNext) {
    ChinaStandardTime zone;
    // In UTC this window runs from 16:00 on the 26th to 16:00 on the 27th, so a calculation in UTC
    // days would fail both checks.
    const auto [start, end] = worklog::day_window({2026, 8, 27});
    EXPECT_EQ(start, local_ms(2026, 8, 27));
    EXPECT_EQ(end, local_ms(2026, 8, 28));
    const CivilDate late = worklog::local_date(local_ms(2026, 8, 27, 23, 59, 59));
    EXPECT_EQ(late.month * 100 + late.day, 827u);
    const CivilDate next = worklog::local_date(local_ms(2026, 8, 28));
    EXPECT_EQ(next.month * 100 + next.day, 828u);
}

WorklogTurn turn(std::string project, std::int64_t at, std::optional<std::int64_t> duration, std::string prompt,
                 std::vector<std::string> tools = {}, bool error = false) {
    return WorklogTurn{std::move(project), at, duration, std::move(prompt), std::move(tools), error};
}

TEST(WorklogReport, LinesShowDurationsPromptsToolsAndErrors) {
    // Built so that the cut falls inside the Chinese word: 98 letters, a space and one Chinese
    // character make 100 characters, and an ellipsis replaces the rest. A limit counted in bytes
    // would cut elsewhere, since that character takes three bytes in UTF-8.
    const std::string long_prompt = std::string(98, 'x') + " 中文 tail";
    // The fourth turn returns to alpha after beta, which shows that lines are grouped by project
    // and projects keep the order of their first turn. 45 minutes carries the waiting note and 30
    // does not; 59 seconds shows as 0m.
    const std::vector<WorklogTurn> turns{
        turn("/work/alpha", 1, 45 * kMinute, "fix   the\n build", {"bash", "read_file"}, true),
        turn("/work/alpha", 2, 30 * kMinute, long_prompt),
        turn("/work/beta/", 3, std::nullopt, "what time is it", {"bash"}),
        turn("/work/alpha", 4, 59'000, "quick one"),
    };
    const std::string en = worklog::report_text(turns, {2026, 8, 27}, "Quorvel", false);
    const std::string raw = "\n---\nRaw activity:\n";
    ASSERT_NE(en.find(raw), std::string::npos);
    // Compared from the marker to the end, so an extra or missing line also fails. Beta's path
    // ends in a slash and is shown whole, where alpha is shown by its last component. Beta has no
    // known duration, so it gets no subtotal and adds nothing to the day total.
    EXPECT_EQ(en.substr(en.find(raw) + raw.size()),
              "\n## Project alpha\n"
              "- [≈45m (incl. wait/hang)] fix the build · tools: bash, read_file · ⚠ error\n"
              "- [≈30m] " + std::string(98, 'x') + " 中…\n"
              "- [≈0m] quick one\n"
              "  subtotal ≈ 1h15m\n"
              "\n## Project /work/beta/\n"
              "- [?] what time is it · tools: bash\n"
              "\nDay total ≈ 1h15m (agent-active wall-clock)\n");

    const std::string zh = worklog::report_text(turns, {2026, 8, 27}, "Quorvel", true);
    const std::string raw_zh = "\n---\n原始工作痕迹:\n";
    ASSERT_NE(zh.find(raw_zh), std::string::npos);
    EXPECT_EQ(zh.substr(zh.find(raw_zh) + raw_zh.size()),
              "\n## 项目 alpha\n"
              "- [≈45m（含等待/挂起）] fix the build · 工具: bash, read_file · ⚠ 有报错\n"
              "- [≈30m] " + std::string(98, 'x') + " 中…\n"
              "- [≈0m] quick one\n"
              "  小计 ≈ 1h15m\n"
              "\n## 项目 /work/beta/\n"
              "- [?] what time is it · 工具: bash\n"
              "\n全天合计 ≈ 1h15m（agent 活跃墙钟）\n");
}

TEST(WorklogReport, HeadingsAndInstructionsInBothLanguages) {
    const std::vector<WorklogTurn> one{turn("/p", 1, std::nullopt, "hello")};
    const std::string en = worklog::report_text(one, {2026, 8, 7}, "Acme", false);
    const std::string en_head = "# Work recap for 8/7\n\nBelow is a deterministic extract of this day's activity (across all "
                                "projects) from Acme's session records.";
    EXPECT_TRUE(en.starts_with(en_head)) << en;
    // What precedes this marker is the heading and the instructions. Without the heading 884 bytes
    // must remain: one nine-byte placeholder gives way to the four bytes of Acme. Rewording that
    // alters the length needs the number below changed too.
    const std::size_t en_end = en.find("\n---\nRaw activity:\n");
    // The instructions are 889 bytes with "{product}" in them.
    EXPECT_EQ(en_end - std::string("# Work recap for 8/7\n\n").size(), 889u - 9u + 4u);
    EXPECT_TRUE(en.substr(0, en_end).ends_with("then the table. No other prose.\n"));
    // No duration anywhere: neither a subtotal nor a day total.
    EXPECT_TRUE(en.ends_with("\n## Project p\n- [?] hello\n")) << en;

    const std::string zh = worklog::report_text(one, {2026, 12, 31}, "Acme", true);
    EXPECT_TRUE(zh.starts_with("# 12/31 工作复盘\n\n以下是这一天（跨所有项目）从 Acme 会话记录里确定性提取的工作痕迹。")) << zh;
    const std::size_t zh_end = zh.find("\n---\n原始工作痕迹:\n");
    EXPECT_EQ(zh_end - std::string("# 12/31 工作复盘\n\n").size(), 854u - 9u + 4u);

    EXPECT_EQ(worklog::report_text({}, {2026, 8, 27}, "Acme", false),
              "# Work recap for 8/27\n\nNo completed Acme sessions on this day. Reply that there is no work to recap "
              "for this date.\n");
    EXPECT_EQ(worklog::report_text({}, {2026, 8, 27}, "Acme", true),
              "# 8/27 工作复盘\n\n这一天在 Acme 上没有已完成的会话记录。请回复:该日期没有可复盘的工作记录。\n");
}

TEST(WorklogReport, LongDaysListAtMost25TurnsAProjectAnd150InAll) {
    std::vector<WorklogTurn> turns;
    // Thirty turns of two minutes pass the limit of 25 lines by five. The subtotal must still be
    // 60 minutes, shown as 1h0m, so omitted turns have to be added up as well.
    for (int i = 0; i < 30; ++i) turns.push_back(turn("/w/busy", i, 2 * kMinute, "turn " + std::to_string(i)));
    const std::string one = worklog::report_text(turns, {2026, 8, 27}, "Q", false);
    EXPECT_NE(one.find("- [≈2m] turn 24\n- +5 more turn(s) omitted\n  subtotal ≈ 1h0m\n"), std::string::npos) << one;
    EXPECT_EQ(one.find("turn 25"), std::string::npos);
    EXPECT_NE(worklog::report_text(turns, {2026, 8, 27}, "Q", true).find("- +另有 5 轮已省略\n  小计 ≈ 1h0m\n"),
              std::string::npos);

    // Seven projects of 25: the seventh gets no line of its own, yet its time still counts.
    turns.clear();
    // 175 turns in all: the first six projects use up the 150 lines, and none of them passes its
    // own limit of 25. The p * 100 + i times keep the projects in order.
    for (int p = 0; p < 7; ++p)
        for (int i = 0; i < 25; ++i) turns.push_back(turn("/w/p" + std::to_string(p), p * 100 + i, kMinute, "x"));
    const std::string many = worklog::report_text(turns, {2026, 8, 27}, "Q", false);
    EXPECT_NE(many.find("\n## Project p6\n- +25 more turn(s) omitted\n  subtotal ≈ 25m\n"), std::string::npos) << many;
    // The heading takes 15 bytes and the text up to "more" another 6, so the first omission note
    // in the whole report must start 21 bytes after p6's heading does. That shows no earlier
    // project lost a line.
    EXPECT_EQ(many.find("more turn(s) omitted"), many.find("\n## Project p6\n") + 21);
    EXPECT_TRUE(many.ends_with("\nDay total ≈ 2h55m (agent-active wall-clock)\n"));
}

// A sessions folder in the legacy layout: `<bucket>/<id>.json` describes a session, and
// `<bucket>/<id>.jsonl` holds its turn records.
class WorklogStore : public harness::testing::HarnessFixture {
protected:
    struct Line {
        std::optional<std::int64_t> started;
        std::int64_t ended;
        std::string prompt;
        bool undone = false;
        std::vector<cs::ToolRecord> tools = {};
    };

    // Writes both files of one session. The project is stored in the metadata alone, so gathering
    // has to join the two files to name a turn's project. extra_lines goes in front of the turn
    // records, which puts a damaged line before good ones.
    void session(const std::string& bucket, const std::string& id, const std::string& project, std::int64_t created,
                 std::int64_t updated, const std::vector<Line>& lines, const std::string& extra_lines = "") {
        const fs::path dir = sessions / bucket;
        // The legacy metadata keeps its times in whole seconds, hence the division by 1000, while
        // the turn records below keep milliseconds.
        nlohmann::ordered_json meta{{"id", id},           {"name", id},
                                    {"working_dir", project}, {"created_at", created / 1000},
                                    {"updated_at", updated / 1000}, {"messages", nlohmann::json::array()},
                                    {"turn_stats", nlohmann::json::array()}};
        quorvel::testing::write_text(dir / (id + ".json"), meta.dump());
        std::string text = extra_lines;
        std::uint64_t n = 0;
        for (const Line& line : lines) {
            cs::TurnRecord record;
            record.v = 1;
            record.started_at = line.started;
            record.ts = line.ended;
            record.session_id = id;
            record.turn_id = ++n;
            record.undone = line.undone;
            record.user = line.prompt;
            record.assistant = "done";
            record.tools = line.tools;
            text += cs::to_json(record).dump() + "\n";
        }
        quorvel::testing::write_text(dir / (id + ".jsonl"), text);
    }

    // Hands the sessions folder to the command directly, so no row has to be mounted. The prefix
    // puts success or failure into the returned string, and one comparison then checks both
    // outcome and text.
    std::string run(const std::string& argument, bool chinese = false) {
        harness::CommandHandle command = worklog_command({"Quorvel", chinese}, sessions, clock);
        harness::CommandResult result = harness::testing::run_async(command->run(lead, argument));
        return result ? "reply: " + *result : "error: " + result.error().to_string();
    }
    // The injected report and the visible line, taken from the agent's inbox.
    std::pair<std::string, std::string> delivered() {
        // Either string stays empty when no entry of its kind arrived, and a later entry of the
        // same kind overwrites an earlier one, so call this after each run whose output matters.
        std::pair<std::string, std::string> out;
        for (harness::InboxEntry& entry : harness::agent::take_step_input(*lead)) {
            if (auto* delivery = std::get_if<harness::Delivery>(&entry)) out.first = delivery->text;
            if (auto* message = std::get_if<harness::InboxMessage>(&entry)) out.second = message->text;
        }
        return out;
    }

    ChinaStandardTime zone;
    quorvel::testing::ScratchDir scratch;
    fs::path sessions = scratch / "sessions";
    // Stands at 09:00 on 28 August 2026, which makes the 27th yesterday whatever day the tests run
    // on.
    ManualClock clock{std::chrono::system_clock::time_point(std::chrono::milliseconds(local_ms(2026, 8, 28, 9)))};
    harness::AgentRef lead;

    void SetUp() override {
        HarnessFixture::SetUp();
        lead = make("lead");
    }
};

// Folder names that do not decide the project: sessions stored under kBeta belong to /work/beta,
// /work/gamma, /work/delta and /work/day.
const std::string kAlpha = "0123456789abcdef";
const std::string kBeta = "fedcba9876543210";

TEST_F(WorklogStore, ADayGathersItsTurnsAcrossProjectsInCompletionOrder) {
    // A turn belongs to the day in which it ended. The one across midnight ended at 00:10 on the
    // 27th and counts in full, while the one ending at 00:00 on the 28th is already outside. The
    // withdrawn turn, the whitespace prompt and the damaged first line drop out without ending the
    // read.
    session(kAlpha, "s1", "/work/alpha", local_ms(2026, 8, 26, 20), local_ms(2026, 8, 28, 1),
            {
                {local_ms(2026, 8, 26, 23, 50), local_ms(2026, 8, 27, 0, 10), "across midnight"},
                {local_ms(2026, 8, 27, 10), local_ms(2026, 8, 27, 10, 45), "long one",
                 false, {{"bash", "{}", "ok", false}, {"bash", "{}", "boom", true}, {"grep", "{}", "", false}}},
                {std::nullopt, local_ms(2026, 8, 27, 12), "no start"},
                {local_ms(2026, 8, 27, 13), local_ms(2026, 8, 27, 13, 5), "withdrawn", true},
                {local_ms(2026, 8, 27, 14), local_ms(2026, 8, 27, 14, 5), " \n "},
                {local_ms(2026, 8, 27, 23, 58), local_ms(2026, 8, 27, 23, 59), "last minute"},
                {local_ms(2026, 8, 27, 23, 59), local_ms(2026, 8, 28, 0, 0), "next day"},
                {local_ms(2026, 8, 26, 9), local_ms(2026, 8, 26, 9, 30), "day before"},
            },
            "{not json\n");
    // This turn ended at 11:20, between two turns of the first session, so the expected order
    // needs sorting across sessions rather than joining file by file.
    session(kBeta, "s2", "/work/beta", local_ms(2026, 8, 27, 11), local_ms(2026, 8, 27, 11, 30),
            {{local_ms(2026, 8, 27, 11), local_ms(2026, 8, 27, 11, 20), "beta work"}});
    // Last updated more than ten minutes before the day: never read, though its file says otherwise.
    session(kBeta, "s3", "/work/gamma", local_ms(2026, 8, 20), local_ms(2026, 8, 26, 23, 49),
            {{local_ms(2026, 8, 27, 8), local_ms(2026, 8, 27, 9), "stale"}});
    // Created after the day ended.
    session(kBeta, "s4", "/work/delta", local_ms(2026, 8, 28), local_ms(2026, 8, 28, 2),
            {{local_ms(2026, 8, 27, 8), local_ms(2026, 8, 27, 9), "too new"}});

    const auto [start, end] = worklog::day_window({2026, 8, 27});
    const std::vector<WorklogTurn> turns = worklog::gather_turns(sessions, start, end);
    std::vector<std::string> prompts;
    for (const WorklogTurn& t : turns) prompts.push_back(t.prompt + "@" + t.project);
    EXPECT_EQ(prompts, (std::vector<std::string>{"across midnight@/work/alpha", "long one@/work/alpha",
                                                 "beta work@/work/beta", "no start@/work/alpha",
                                                 "last minute@/work/alpha"}));
    ASSERT_EQ(turns.size(), 5u);
    EXPECT_EQ(turns[0].duration_ms, 20 * kMinute);
    // Three calls give two names, because a repeated tool is listed once. One failed call marks
    // the whole turn, although the others succeeded.
    EXPECT_EQ(turns[1].tools, (std::vector<std::string>{"bash", "grep"}));
    EXPECT_TRUE(turns[1].had_error);
    EXPECT_EQ(turns[3].duration_ms, std::nullopt);

    EXPECT_EQ(run("2026-8-27"), "reply: Put the recap of that day in the conversation.");
    const auto [report, visible] = delivered();
    EXPECT_EQ(visible, "/worklog 2026-8-27");
    EXPECT_TRUE(report.starts_with("# Work recap for 8/27\n\nBelow is")) << report;
    // Grouping puts beta last although its turn ended before two of alpha's. Alpha sums 20, 45 and
    // 1 minutes to 1h6m, the turn without a start adding nothing, and beta's 20 bring the day to
    // 1h26m.
    EXPECT_TRUE(report.ends_with("\n## Project alpha\n"
                                 "- [≈20m] across midnight\n"
                                 "- [≈45m (incl. wait/hang)] long one · tools: bash, grep · ⚠ error\n"
                                 "- [?] no start\n"
                                 "- [≈1m] last minute\n"
                                 "  subtotal ≈ 1h6m\n"
                                 "\n## Project beta\n"
                                 "- [≈20m] beta work\n"
                                 "  subtotal ≈ 20m\n"
                                 "\nDay total ≈ 1h26m (agent-active wall-clock)\n"))
        << report;
}

TEST_F(WorklogStore, DamagedStartTimesNeitherOverflowNorHideTheTotals) {
    // Far enough back that one duration still fits in 64 bits, about 6e18 of at most 9.2e18
    // milliseconds, while the sum of two does not.
    constexpr std::int64_t kAncient = -6'000'000'000'000'000'000;
    // Subtracting the smallest 64-bit value from an end time would overflow, so the first turn has
    // to come back without a duration. The turn itself is kept.
    session(kAlpha, "s1", "/work/alpha", local_ms(2026, 8, 27, 8), local_ms(2026, 8, 27, 12),
            {{std::numeric_limits<std::int64_t>::min(), local_ms(2026, 8, 27, 10), "from nowhere"},
             {kAncient, local_ms(2026, 8, 27, 11), "ancient a"},
             {kAncient, local_ms(2026, 8, 27, 11, 30), "ancient b"}});
    const auto [start, end] = worklog::day_window({2026, 8, 27});
    const std::vector<WorklogTurn> turns = worklog::gather_turns(sessions, start, end);
    ASSERT_EQ(turns.size(), 3u);
    EXPECT_EQ(turns[0].duration_ms, std::nullopt);
    const std::string report = worklog::report_text(turns, {2026, 8, 27}, "Quorvel", false);
    EXPECT_NE(report.find("- [?] from nowhere\n"), std::string::npos) << report;
    // The sum stops at the largest 64-bit value instead of wrapping: 9,223,372,036,854,775,807 ms
    // is 153,722,867,280,912 whole minutes, or 2,562,047,788,015 hours and 12 minutes.
    EXPECT_NE(report.find("  subtotal ≈ 2562047788015h12m\n"), std::string::npos) << report;
    EXPECT_TRUE(report.ends_with("\nDay total ≈ 2562047788015h12m (agent-active wall-clock)\n")) << report;
}

TEST_F(WorklogStore, ANativeSessionIsReadFromItsEventLog) {
    namespace ev = kernel::session::ev;
    const fs::path dir = sessions / kAlpha;
    fs::create_directories(dir);
    auto lease = cs::acquire_lease(dir, "native1");
    ASSERT_TRUE(lease) << lease.error().to_string();
    kernel::session::SessionHeader header;
    header.id = "native1";
    cs::SessionMeta meta;
    meta.v = 1;
    meta.id = "native1";
    meta.name = "native";
    meta.owner = cs::StorageOwner::Native;
    meta.working_dir = "/work/native";
    meta.created_at = local_ms(2026, 8, 27, 9);
    meta.updated_at = local_ms(2026, 8, 27, 11);
    ASSERT_TRUE(cs::create_event_session(dir, **lease, header, meta));
    auto at = [](int hour, int minute) { return static_cast<std::uint64_t>(local_ms(2026, 8, 27, hour, minute)); };
    // The id c1 ties this call to the logged result below. The call carries the tool's name and
    // the result carries the failure, so both events are needed to show read_file with an error.
    kernel::ToolCall call;
    call.id = "c1";
    call.name = "read_file";
    call.arguments = "{}";
    std::uint64_t seq = 0;
    // Braces are evaluated left to right, so each ++seq numbers its event, 1 to 5. The turn's
    // length runs from its start at 9:00 to its end event at 9:40, not to the last tool result at
    // 9:06.
    const std::vector<kernel::session::EventRecord> records{
        {ev::TurnStart{1}, ++seq, at(9, 0)},
        {ev::UserMessage{1, "refactor the parser", {}}, ++seq, at(9, 0)},
        {ev::AssistantMessage{1, 0, "looking", "", {call}, {}, {}}, ++seq, at(9, 5)},
        {ev::ToolResultLogged{1, 0, "c1", "no such file", true, {}}, ++seq, at(9, 6)},
        {ev::TurnEnd{1, kernel::StopReason::Stopped, std::nullopt}, ++seq, at(9, 40)},
    };
    auto appended = cs::append_events(dir, **lease, records);
    ASSERT_TRUE(appended) << appended.error().to_string();

    const auto [start, end] = worklog::day_window({2026, 8, 27});
    EXPECT_EQ(worklog::gather_turns(sessions, start, end),
              (std::vector<WorklogTurn>{{"/work/native", local_ms(2026, 8, 27, 9, 40), 40 * kMinute,
                                         "refactor the parser", {"read_file"}, true}}));
}

TEST_F(WorklogStore, ALineOverTheLimitEndsTheSessionButKeepsWhatCameBefore) {
    session(kAlpha, "big", "/work/big", local_ms(2026, 8, 27), local_ms(2026, 8, 27, 12),
            {{local_ms(2026, 8, 27, 9), local_ms(2026, 8, 27, 9, 10), "before the long line"}});
    {
        // Append mode keeps the turn that session wrote. The stream has its own block so that it
        // is flushed and closed before gather_turns opens the file.
        std::ofstream out(sessions / kAlpha / "big.jsonl", std::ios::app | std::ios::binary);
        out << std::string(16 * 1024 * 1024 + 1, 'x') << "\n";
        // A well-formed record that ends at 11:00 on the day, so it would be gathered if reading
        // went on past the long line.
        cs::TurnRecord after;
        after.v = 1;
        after.ts = local_ms(2026, 8, 27, 11);
        after.user = "after the long line";
        after.assistant = "done";
        out << cs::to_json(after).dump() << "\n";
    }
    const auto [start, end] = worklog::day_window({2026, 8, 27});
    const std::vector<WorklogTurn> turns = worklog::gather_turns(sessions, start, end);
    ASSERT_EQ(turns.size(), 1u);
    EXPECT_EQ(turns[0].prompt, "before the long line");
}

TEST_F(WorklogStore, OnlySessionsThatCanTouchTheDayCountTowardTheLimit) {
    // 800 sessions created after the day come first in the catalogue (newest first); they are
    // skipped without counting, so the day's own session is still read.
    for (int i = 0; i < 800; ++i)
        session(kAlpha, "later" + std::to_string(i), "/work/later", local_ms(2026, 8, 29), local_ms(2026, 8, 30), {});
    // The oldest metadata here, so it is reached after the 800 others; if those used up the limit,
    // this turn would be missing.
    session(kBeta, "day", "/work/day", local_ms(2026, 8, 27, 8), local_ms(2026, 8, 27, 9),
            {{local_ms(2026, 8, 27, 8), local_ms(2026, 8, 27, 8, 30), "the day's work"}});
    const auto [start, end] = worklog::day_window({2026, 8, 27});
    const std::vector<WorklogTurn> turns = worklog::gather_turns(sessions, start, end);
    ASSERT_EQ(turns.size(), 1u);
    EXPECT_EQ(turns[0].prompt, "the day's work");
}

TEST_F(WorklogStore, DatesAreReadAgainstTodayAndBadOnesSendNothing) {
    // One session with a turn on each of two days, so the date argument has to choose between
    // turns and not merely between sessions.
    session(kAlpha, "s1", "/work/alpha", local_ms(2026, 8, 27), local_ms(2026, 8, 28, 8),
            {{local_ms(2026, 8, 27, 9), local_ms(2026, 8, 27, 9, 30), "yesterday's"},
             {local_ms(2026, 8, 28, 8), local_ms(2026, 8, 28, 8, 15), "today's"}});

    EXPECT_EQ(run("13/1"), "error: Usage: /worklog [date]  (today / yesterday / 8/27 / 2026-08-27)");
    EXPECT_EQ(run("2/30", true), "error: 用法:/worklog [日期](默认今天;支持 today / yesterday / 8/27 / 2026-08-27)");
    EXPECT_FALSE(harness::agent::inbox_has_pending(*lead));

    EXPECT_EQ(run("  "), "reply: Put the recap of that day in the conversation.");
    auto [today, today_line] = delivered();
    EXPECT_EQ(today_line, "/worklog");
    EXPECT_NE(today.find("- [≈15m] today's\n"), std::string::npos) << today;
    EXPECT_EQ(today.find("yesterday's"), std::string::npos);

    EXPECT_EQ(run(" Yesterday ", true), "reply: 把那天的工作复盘放进对话了。");
    auto [yesterday, yesterday_line] = delivered();
    EXPECT_EQ(yesterday_line, "/worklog Yesterday");
    EXPECT_TRUE(yesterday.starts_with("# 8/27 工作复盘\n\n以下是")) << yesterday;
    EXPECT_NE(yesterday.find("- [≈30m] yesterday's\n"), std::string::npos);

    // A day without turns is no error: the command reports success, and the agent still gets a
    // text telling it to answer that there is nothing to recap.
    EXPECT_EQ(run("8/1"), "reply: Put the recap of that day in the conversation.");
    auto [empty, empty_line] = delivered();
    EXPECT_EQ(empty_line, "/worklog 8/1");
    EXPECT_EQ(empty, "# Work recap for 8/1\n\nNo completed Quorvel sessions on this day. Reply that there is no work "
                     "to recap for this date.\n");
}

TEST_F(WorklogStore, TheRowNeedsTheProductDirectories) {
    // This form takes no sessions folder and depends on the `product-dirs` seam when mounted. The
    // row can be created and its id and description read before that; mounting with the seam
    // unfilled fails with an error that names it.
    auto row = worklog_row({"Quorvel", false}, clock);
    EXPECT_EQ(row->id(), "worklog");
    EXPECT_EQ(row->description(), kWorklogRowDescription);
    auto mounted = harness::testing::run_async(row->mount(root, {}));
    ASSERT_FALSE(mounted);
    EXPECT_EQ(mounted.error().to_string(), "the `product-dirs` seam must be filled first");
}

}  // namespace
}  // namespace quorvel::coding::host_rows::worklog_row_test
