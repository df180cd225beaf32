// Reading one local day of turns out of the session store and writing it up for the model.
#include "coding/host_rows/worklog_report.hpp"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <charconv>
#include <limits>
#include <map>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "capabilities/session/catalog.hpp"
#include "capabilities/session/event_log.hpp"
#include "capabilities/session/legacy_lines.hpp"
#include "capabilities/session/paths.hpp"
#include "capabilities/session/transcript.hpp"
#include "capabilities/session/worklog.hpp"
#include "coding/host_rows/command_words.hpp"

namespace quorvel::coding::host_rows::worklog {

namespace fs = std::filesystem;
namespace cs = capabilities::session;

namespace {

// Turns a date argument into one local day of work and writes it up as a prompt. The path runs
// from parse_day to day_window, whose half-open millisecond range gather_turns uses to pick turns
// out of the session store, and ends in report_text, which groups those turns by project. Nothing
// is shared between the steps except the values passed along. Limits apply twice: gather_turns
// bounds how much is read, and report_text bounds how many turns are printed while still counting
// the time of those it leaves out.
constexpr std::string_view kInstructionsZh =
    "以下是这一天（跨所有项目）从 {product} 会话记录里确定性提取的工作痕迹。请据此生成一张 Markdown 表格,列为:\n"
    "`序号` | `工作内容` | `时长` | `问题与评价`。要求:\n"
    "- 序号:从 1 开始递增。\n"
    "- 工作内容:按主题归并同类轮次(可跨项目/会话),用简洁的动宾短语,合并重复。\n"
    "- 时长:填我给出的每项聚合时长(标了 ≈ 的是 agent 活跃墙钟,是工作量的近似、非真实工时;带「含等待/挂起」的更不可信)。"
    "用户会手改成真实工时,你照原样填即可、不要自己编。\n"
    "- 问题与评价:根据当天出现的报错/取消/反复重试,提炼遇到的问题与简短评价;没有则留「—」。\n"
    "先用一句话概括这一天的整体工作(以「今日小结:」开头),空一行,再输出表格。除此之外不要多余解释。\n";

constexpr std::string_view kInstructionsEn =
    "Below is a deterministic extract of this day's activity (across all projects) from {product}'s session "
    "records. Produce ONE Markdown table with columns: `#` | `Work item` | `Time` | `Issues & notes`. Rules:\n"
    "- #: sequential number starting at 1.\n"
    "- Work item: merge related turns by topic (across projects/sessions) into concise action phrases; "
    "deduplicate.\n"
    "- Time: fill in the aggregated duration I give per item (a `≈` value is agent-active wall-clock — an "
    "approximation of effort, NOT real work time; `(incl. wait/hang)` is even less reliable). The user will "
    "hand-edit these to real hours, so copy them as-is; do NOT invent times.\n"
    "- Issues & notes: from the day's errors/cancellations/retries, summarize problems and a brief assessment; "
    "use `—` when none.\n"
    "First write a one-sentence overview of the day (start it with \"Summary:\"), then a blank line, then the "
    "table. No other prose.\n";

// Thirty minutes. A turn must run longer than this to get the wait/hang mark; one of exactly
// 1,800,000 ms does not.
constexpr std::int64_t kLongTurnMs = 1'800'000;
// Lines listed per project. Together with kReportLines this means six projects of 25 or more turns
// use up the report (6 × 25 = 150), and later projects show just a heading, an omitted count and a
// subtotal.
constexpr std::size_t kProjectLines = 25;
constexpr std::size_t kReportLines = 150;
// Counted in Unicode scalars, not bytes, so Chinese and English prompts get the same allowance.
constexpr std::size_t kExcerptChars = 100;

// Nine digits at most keeps the value below 2^32, so parse_day can narrow it to 32 bits without
// loss. An empty piece gives none.
std::optional<std::int64_t> ascii_number(std::string_view digits) {
    if (digits.empty() || digits.size() > 9) return std::nullopt;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars stops at the first non-digit without an error, so the end check is what rejects a
    // piece such as "27th".
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// Does no validation. The chrono month and day types hold small values, so callers range-check
// first and then ask ok().
std::chrono::year_month_day to_ymd(CivilDate date) {
    return {std::chrono::year{date.year}, std::chrono::month{date.month}, std::chrono::day{date.day}};
}

CivilDate from_ymd(std::chrono::year_month_day ymd) {
    return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day())};
}

// Goes through a day count so that month and year ends carry: one day before 2026-03-01 is
// 2026-02-28.
CivilDate days_after(CivilDate date, int days) {
    return from_ymd(std::chrono::year_month_day{std::chrono::sys_days{to_ymd(date)} + std::chrono::days{days}});
}

// The turn records of one catalogue entry; what could be read before a failure or a limit.
std::vector<cs::TurnRecord> entry_turns(const fs::path& dir, const std::string& id) {
    // An indexed session is read from its event log, and a failed load gives no turns at all.
    // Without an index the older line file is read instead.
    if (cs::has_index(dir, id)) {
        auto records = cs::load_event_state(dir, id);
        if (!records) return {};
        return cs::transcript_lines(id, *records);
    }
    std::vector<cs::TurnRecord> turns;
    auto file = cs::sidecar_path(dir, id, "jsonl");
    if (!file) return turns;
    auto keep = [&](std::string_view line) -> Result<void> {
        // A line that does not parse is passed over, and ok() is returned regardless so that
        // reading goes on to the next line.
        if (auto record = cs::read_transcript_line(*file, line)) turns.push_back(std::move(*record));
        return ok();
    };
    (void)cs::read_legacy_lines(*file, keep);
    return turns;
}

WorklogTurn worklog_turn(const std::string& project, cs::TurnRecord& record) {
    WorklogTurn turn;
    turn.project = project;
    turn.completed_at = record.ts;
    // A start no clock could give (a damaged line) leaves the duration unknown instead of overflowing.
    std::int64_t took = 0;
    // An end before the start, as after a clock change, counts as zero: started at 5000 and
    // completed at 4000 gives 0, not -1000.
    if (record.started_at && !__builtin_sub_overflow(record.ts, *record.started_at, &took))
        turn.duration_ms = std::max<std::int64_t>(0, took);
    turn.prompt = std::move(record.user);
    for (const cs::ToolRecord& tool : record.tools) {
        // A linear search instead of a set keeps the tools in order of first use.
        if (std::find(turn.tools.begin(), turn.tools.end(), tool.name) == turn.tools.end()) turn.tools.push_back(tool.name);
        turn.had_error = turn.had_error || tool.is_error;
    }
    return turn;
}

// Meant for terms that are not negative, which worklog_turn ensures by clamping. Any overflow goes
// to the maximum, so a damaged record gives a huge total instead of a wrapped negative one.
std::int64_t add_saturating(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::int64_t>::max() : sum;
}

// Cuts on a scalar boundary, so no multi-byte character is split. A cut text is 100 scalars plus
// the ellipsis.
std::string excerpt(std::string_view prompt) {
    std::string words = joined_words(prompt);
    if (utf8::scalar_count(words) <= kExcerptChars) return words;
    return std::string(utf8::truncate_scalars(words, kExcerptChars)) + "…";
}

// "/srv/app" becomes "app". A path ending in a slash has an empty filename and is shown whole.
// Grouping uses the full path, so two projects sharing a last name keep separate sections under
// the same label.
std::string project_label(const std::string& project) {
    const std::string last = fs::path(project).filename().string();
    return last.empty() ? project : last;
}

// "?" means the duration is unknown, which differs from a known duration of zero.
std::string duration_text(const WorklogTurn& turn, bool chinese) {
    if (!turn.duration_ms) return "?";
    std::string out = "≈" + cs::worklog::format_duration(*turn.duration_ms);
    if (*turn.duration_ms > kLongTurnMs) out += chinese ? "（含等待/挂起）" : " (incl. wait/hang)";
    return out;
}

std::string turn_line(const WorklogTurn& turn, bool chinese) {
    std::string line = "- [" + duration_text(turn, chinese) + "] " + excerpt(turn.prompt);
    if (!turn.tools.empty()) {
        line += std::string(" · ") + (chinese ? "工具" : "tools") + ": ";
        for (std::size_t i = 0; i < turn.tools.size(); ++i) line += (i ? ", " : "") + turn.tools[i];
    }
    if (turn.had_error) line += chinese ? " · ⚠ 有报错" : " · ⚠ error";
    return line + "\n";
}

}  // namespace

std::optional<CivilDate> parse_day(std::string_view argument, CivilDate today) {
    const std::string_view text = quorvel::text::trim(argument);
    if (text.empty() || quorvel::text::ascii_iequals(text, "today")) return today;
    if (quorvel::text::ascii_iequals(text, "yesterday")) return days_after(today, -1);
    std::string_view rest = text;
    int sign = 0;
    // The sign is taken off before splitting because '-' is also a separator; left in place, it
    // would yield an empty first piece.
    if (rest.starts_with('+') || rest.starts_with('-')) {
        sign = rest.front() == '-' ? -1 : 1;
        rest.remove_prefix(1);
    }
    std::vector<std::int64_t> numbers;
    while (true) {
        // "2026-08-27" yields 2026, 8, 27 and "8/27" yields 8, 27. Either separator may follow the
        // other. A doubled or trailing one leaves an empty piece, which ascii_number refuses.
        const std::size_t cut = rest.find_first_of("-/");
        auto number = ascii_number(rest.substr(0, cut));
        if (!number) return std::nullopt;
        numbers.push_back(*number);
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
    CivilDate day;
    // Month and day take the year from `today`. A sign makes sense just for a year, so "-8/27"
    // falls through to none.
    if (numbers.size() == 2 && sign == 0) {
        day = {today.year, static_cast<std::uint32_t>(numbers[0]), static_cast<std::uint32_t>(numbers[1])};
    } else if (numbers.size() == 3) {
        const std::int64_t year = sign < 0 ? -numbers[0] : numbers[0];
        // The range std::chrono::year can represent.
        if (year < -32767 || year > 32767) return std::nullopt;
        day = {static_cast<std::int32_t>(year), static_cast<std::uint32_t>(numbers[1]),
               static_cast<std::uint32_t>(numbers[2])};
    } else {
        return std::nullopt;
    }
    // The plain comparisons come first so that to_ymd sees small values. ok() then rejects zeros
    // and dates such as 2/30, and 2/29 outside a leap year.
    if (day.month > 12 || day.day > 31 || !to_ymd(day).ok()) return std::nullopt;
    return day;
}

CivilDate local_date(std::int64_t unix_ms) {
    std::int64_t seconds = unix_ms / 1000;
    // Rounds down rather than toward zero: -1 ms divides to 0 but belongs to second -1, which may
    // be the day before.
    if (unix_ms % 1000 < 0) --seconds;
    const time_t at = static_cast<time_t>(seconds);
    struct tm local{};
    ::localtime_r(&at, &local);
    return {local.tm_year + 1900, static_cast<std::uint32_t>(local.tm_mon + 1), static_cast<std::uint32_t>(local.tm_mday)};
}

std::pair<std::int64_t, std::int64_t> day_window(CivilDate day) {
    // The end is the next date's own midnight, not start plus 24 hours, because a day with a clock
    // change can last 23 or 25 hours.
    return {cs::worklog::day_start_ms(day), cs::worklog::day_start_ms(days_after(day, 1))};
}

std::vector<WorklogTurn> gather_turns(const fs::path& sessions_dir, std::int64_t start, std::int64_t end) {
    const cs::SessionCatalog catalog = cs::scan_catalog(sessions_dir);
    std::vector<WorklogTurn> kept;
    std::size_t examined = 0;
    for (const cs::CatalogEntry& entry : catalog.entries) {
        // Reaching a limit ends the scan quietly, so catalogue order decides which sessions are
        // left out.
        if (examined >= kMaxEntries || kept.size() >= kMaxTurns) break;
        // Only entries whose time range can touch the day count toward the limit.
        if (entry.created_at >= end || entry.updated_at < start - kUpdatedSlackMs) continue;
        ++examined;
        const std::string project = entry.working_dir.string();
        for (cs::TurnRecord& record : entry_turns(sessions_dir / entry.project_bucket, entry.id)) {
            // Checked again here because a single session can reach the limit partway through.
            if (kept.size() >= kMaxTurns) break;
            // A turn completed exactly at `end` belongs to the next day. The blank test has to
            // precede worklog_turn, which empties record.user.
            if (record.ts < start || record.ts >= end || record.undone || quorvel::text::is_blank(record.user)) continue;
            kept.push_back(worklog_turn(project, record));
        }
    }
    // Stable, so turns with equal completion times keep their catalogue and record order.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const WorklogTurn& a, const WorklogTurn& b) { return a.completed_at < b.completed_at; });
    return kept;
}

std::string report_text(const std::vector<WorklogTurn>& turns, CivilDate day, std::string_view product, bool chinese) {
    const std::string day_text = std::to_string(day.month) + "/" + std::to_string(day.day);
    std::string out = chinese ? "# " + day_text + " 工作复盘\n\n" : "# Work recap for " + day_text + "\n\n";
    // With no turns the model gets a request to say so, in place of table instructions it would
    // have no data for.
    if (turns.empty()) {
        out += chinese ? "这一天在 " + std::string(product) + " 上没有已完成的会话记录。请回复:该日期没有可复盘的工作记录。"
                       : "No completed " + std::string(product) +
                             " sessions on this day. Reply that there is no work to recap for this date.";
        return out + "\n";
    }
    out += quorvel::text::replace_all(std::string(chinese ? kInstructionsZh : kInstructionsEn), "{product}", product);
    out += chinese ? "\n---\n原始工作痕迹:\n" : "\n---\nRaw activity:\n";

    // The map would iterate in path order; this list keeps projects in order of first appearance,
    // which is by earliest turn when the input is sorted. The map holds pointers into `turns`,
    // which must stay unchanged meanwhile.
    std::vector<std::string> projects;
    std::map<std::string, std::vector<const WorklogTurn*>> by_project;
    for (const WorklogTurn& turn : turns) {
        auto& list = by_project[turn.project];
        if (list.empty()) projects.push_back(turn.project);
        list.push_back(&turn);
    }
    std::size_t listed_total = 0;
    std::int64_t day_sum = 0;
    for (const std::string& project : projects) {
        out += "\n## " + std::string(chinese ? "项目" : "Project") + " " + project_label(project) + "\n";
        std::size_t listed = 0;
        std::size_t omitted = 0;
        std::int64_t sum = 0;
        for (const WorklogTurn* turn : by_project[project]) {
            // Added before the line limits are tested, so a project with 30 turns lists 25,
            // reports 5 omitted and still sums all 30. An unknown duration adds zero.
            sum = add_saturating(sum, turn->duration_ms.value_or(0));
            if (listed < kProjectLines && listed_total < kReportLines) {
                out += turn_line(*turn, chinese);
                ++listed;
                ++listed_total;
            } else {
                ++omitted;
            }
        }
        if (omitted > 0)
            out += "- " + (chinese ? "+另有 " + std::to_string(omitted) + " 轮已省略"
                                   : "+" + std::to_string(omitted) + " more turn(s) omitted") + "\n";
        // A zero sum prints no subtotal, since it may just mean that no duration was known.
        if (sum > 0)
            out += "  " + std::string(chinese ? "小计" : "subtotal") + " ≈ " + cs::worklog::format_duration(sum) + "\n";
        day_sum = add_saturating(day_sum, sum);
    }
    if (day_sum > 0)
        out += "\n" + std::string(chinese ? "全天合计" : "Day total") + " ≈ " + cs::worklog::format_duration(day_sum) +
               (chinese ? "（agent 活跃墙钟）" : " (agent-active wall-clock)") + "\n";
    return out;
}

}  // namespace quorvel::coding::host_rows::worklog
