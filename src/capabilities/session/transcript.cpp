// Transcript lines from events, turn times and the event-log sniffer.
#include "capabilities/session/transcript.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "capabilities/session/event_log.hpp"
#include "capabilities/session/files.hpp"
#include "capabilities/session/line_reader.hpp"
#include "capabilities/session/paths.hpp"
#include "capabilities/session/store_error.hpp"
#include "capabilities/session/transcript_time.hpp"
#include "kernel/message_assembly.hpp"
#include "kernel/record_reader.hpp"

namespace quorvel::capabilities::session {

namespace fs = std::filesystem;
namespace ev = kernel::session::ev;

namespace detail_transcript {

using kernel::record::Json;

// Builds flat turn records from session events and collects turn times from either the event log
// or the legacy line-per-turn transcript. transcript_lines works on events already in memory: it
// first gathers tool results and withdrawn turns, then walks the events with at most one turn
// open. turn_timestamps picks its source by whether the session has an index, and the legacy path
// is bounded in bytes, line length and line count. Event times are unsigned and record times
// signed, so both paths pass them through capped_ms, which clamps instead of letting the cast turn
// negative.
std::int64_t capped_ms(std::uint64_t at) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(at, std::numeric_limits<std::int64_t>::max()));
}

// Subtracting from the maximum first keeps the test itself from wrapping: for a = 4294967290 and b
// = 10 the bound is 4294967285, so the result is 4294967295 rather than 4.
std::uint32_t add_u32_saturating(std::uint32_t a, std::uint32_t b) {
    return a > std::numeric_limits<std::uint32_t>::max() - b ? std::numeric_limits<std::uint32_t>::max() : a + b;
}

// The part of a legacy line that turn times need. An empty started_at means the line gave none or
// null.
struct TimestampRecord {
    std::uint32_t v = 0;
    std::uint64_t turn_id = 0;
    std::optional<std::int64_t> started_at;
    std::int64_t ts = 0;
};

// Reads 64 bits and checks the range before narrowing. A bare cast would turn 4294967296 into 0,
// which as a version would pass the schema check.
Result<std::uint32_t> u32_value(const Json& value, std::string_view key) {
    const std::uint64_t n = QV_TRY(kernel::record::read_u64(value, key));
    if (n > std::numeric_limits<std::uint32_t>::max())
        return Error(ErrorKind::invalid_data,
                     "`" + std::string(key) + "`: invalid value: integer `" + std::to_string(n) + "`, expected u32");
    return static_cast<std::uint32_t>(n);
}

// A null pointer stands for an absent key and is treated like JSON null; a value of another kind
// must still read as an integer or the line fails.
Result<std::optional<std::int64_t>> opt_i64_value(const Json* value, std::string_view key) {
    if (!value || value->is_null()) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(QV_TRY(kernel::record::read_i64(*value, key)));
}

// An object, or an array of the values in key order.
Result<TimestampRecord> read_timestamp(std::string_view line) {
    const Json value = QV_TRY(json::parse(line));
    TimestampRecord t;
    if (value.is_array()) {
        // The exact length makes the indexes 0 to 3 below valid. No place can be left out in this
        // form, so a missing start has to be written as null.
        if (value.size() != 4)
            return Error(ErrorKind::invalid_data, "invalid length " + std::to_string(value.size()) +
                                                      ", expected struct TimestampRecord with 4 elements");
        t.v = QV_TRY(u32_value(value[0], "v"));
        t.turn_id = QV_TRY(kernel::record::read_u64(value[1], "turn_id"));
        t.started_at = QV_TRY(opt_i64_value(&value[2], "started_at"));
        t.ts = QV_TRY(kernel::record::read_i64(value[3], "ts"));
        return t;
    }
    auto r = QV_TRY(kernel::record::ObjectReader::open(value, "TimestampRecord"));
    // A record without a version counts as version 0, which the caller accepts along with 1.
    t.v = QV_TRY(r.u32_or("v", 0));
    t.turn_id = QV_TRY(r.u64("turn_id"));
    t.started_at = QV_TRY(opt_i64_value(r.find("started_at"), "started_at"));
    t.ts = QV_TRY(r.i64("ts"));
    return t;
}

// Gives the whole map or an error: one bad line fails the read, and no partial result is returned.
// A file that does not exist is an ordinary empty history.
Result<std::map<std::uint64_t, TurnTimes>> legacy_turn_times(const fs::path& path) {
    std::map<std::uint64_t, TurnTimes> times;
    auto len = regular_file_len(path);
    if (!len) {
        if (len.error().kind() == ErrorKind::not_found) return times;
        return len.error();
    }
    // Refuses a large file before any reading. The file can still grow afterwards, so the loop
    // keeps its own byte total against the same limit.
    if (*len > kTranscriptLimit) return too_large("transcript", kTranscriptLimit, *len);
    UniqueFd fd = QV_TRY(open_regular_file(path));
    auto reader = std::make_unique<LineReader>(fd.get());
    std::string line;
    std::uint64_t total = 0;
    std::uint64_t count = 0;
    // The extra byte lets the next check tell a line of exactly 16777216 bytes, which is accepted,
    // from a longer one. A newline left in the line counts towards its size.
    while (QV_TRY(reader->next(line, kTranscriptLineLimit + 1, path))) {
        if (line.size() > kTranscriptLineLimit) return too_large("transcript line", kTranscriptLineLimit, line.size());
        total += line.size();
        if (total > kTranscriptLimit) return too_large("transcript", kTranscriptLimit, total);
        if (count == kTranscriptLinesLimit) return too_large("transcript lines", kTranscriptLinesLimit, count + 1);
        ++count;
        std::string_view text = line;
        // The newline has to go first: in a line ending in CR LF the carriage return is the last
        // character only after that.
        if (text.ends_with('\n')) text.remove_suffix(1);
        if (text.ends_with('\r')) text.remove_suffix(1);
        auto record = read_timestamp(text);
        if (!record)
            return corrupt("transcript record",
                           path.string() + ": " + parse_reason_without_text(record.error().to_string()));
        if (record->v >= 2) return future_schema("transcript record", record->v, 1);
        // A later line for the same turn replaces both times of the earlier one.
        times[record->turn_id] = TurnTimes{record->started_at, record->ts};
    }
    return times;
}

}  // namespace detail_transcript

std::vector<TurnRecord> transcript_lines(std::string_view session_id,
                                         const std::vector<kernel::session::EventRecord>& records) {
    using namespace detail_transcript;
    // Results are collected ahead of the main pass, so a call finds its result wherever that
    // stands in the list. If a call id has several results, the last one wins.
    std::map<std::string, std::pair<std::string, bool>, std::less<>> results;
    for (const auto& r : records)
        if (const auto* t = std::get_if<ev::ToolResultLogged>(&r.event)) results[t->call_id] = {t->content, t->is_error};
    const std::vector<std::uint64_t> withdrawn_list = kernel::message::undone_turns(records);
    const std::set<std::uint64_t> withdrawn(withdrawn_list.begin(), withdrawn_list.end());

    std::vector<TurnRecord> out;
    std::optional<TurnRecord> open;
    for (const auto& r : records) {
        if (const auto* start = std::get_if<ev::TurnStart>(&r.event)) {
            // A start while another turn is still open overwrites that turn, which is how a turn
            // without an end gets dropped.
            open = TurnRecord{};
            open->v = kTurnRecordVersion;
            open->started_at = open->ts = capped_ms(r.at);
            open->session_id = std::string(session_id);
            open->turn_id = start->turn;
            open->undone = withdrawn.count(start->turn) > 0;
        } else if (const auto* user = std::get_if<ev::UserMessage>(&r.event)) {
            // Keeps the first non-empty user text of the turn; later user messages do not change
            // it.
            if (open && open->user.empty()) open->user = user->text;
        } else if (const auto* reply = std::get_if<ev::AssistantMessage>(&r.event)) {
            if (!open) continue;
            open->assistant += reply->text;
            open->reasoning += reply->reasoning;
            for (const auto& call : reply->tool_calls) {
                // A call with no logged result keeps an empty text and no error flag.
                ToolRecord tool{call.name, call.arguments, "", false};
                if (auto it = results.find(call.id); it != results.end())
                    std::tie(tool.result, tool.is_error) = it->second;
                open->tools.push_back(std::move(tool));
            }
            if (reply->meta) {
                const kernel::TokenUsage& tokens = reply->meta->tokens;
                // The three counts combine differently: the last prompt, the sum of completions
                // and the largest cached count. Replies with 100/20/80 and then 150/30/60 give
                // 150, 50 and 80.
                open->usage.prompt = tokens.prompt;
                open->usage.completion = add_u32_saturating(open->usage.completion, tokens.completion);
                open->usage.cached = std::max(open->usage.cached, tokens.cached);
            }
        } else if (const auto* partial = std::get_if<ev::PartialReply>(&r.event)) {
            if (!open) continue;
            open->assistant += partial->text;
            open->reasoning += partial->reasoning;
        } else if (const auto* end = std::get_if<ev::TurnEnd>(&r.event)) {
            if (!open) continue;
            std::optional<TurnRecord> closing = std::move(open);
            // Moving from an optional leaves it engaged, so without the reset later events would
            // be added to an emptied turn.
            open.reset();
            // An end for another turn discards the open one instead of closing it with the wrong
            // time.
            if (end->turn != closing->turn_id) continue;
            // A turn holding just reasoning or user text yields no record.
            if (closing->assistant.empty() && closing->tools.empty()) continue;
            closing->ts = capped_ms(r.at);
            closing->iso = rfc3339_millis(closing->ts);
            out.push_back(std::move(*closing));
        }
    }
    return out;
}

Result<std::map<std::uint64_t, TurnTimes>> turn_timestamps(const fs::path& dir, std::string_view id) {
    // Without an index the session is taken to be in the legacy layout, whose times stand in the
    // transcript itself.
    if (!has_index(dir, id)) return detail_transcript::legacy_turn_times(QV_TRY(sidecar_path(dir, id, "jsonl")));
    const std::vector<EventRecord> records = QV_TRY(load_event_state(dir, id));
    std::map<std::uint64_t, TurnTimes> times;
    for (const auto& r : records) {
        const bool start = std::holds_alternative<ev::TurnStart>(r.event);
        if (!start && !std::holds_alternative<ev::TurnEnd>(r.event)) continue;
        const std::int64_t at = detail_transcript::capped_ms(r.at);
        // The first event of a turn seeds its end too, so a turn still running has equal times: a
        // start at 1000 gives 1000 and 1000, and an end at 5000 then makes it 1000 and 5000. An
        // end without a start leaves start empty.
        auto [it, fresh] = times.try_emplace(kernel::session::event_turn(r.event), TurnTimes{std::nullopt, at});
        if (start) it->second.start = at;
        else it->second.end = at;
    }
    return times;
}

// Failures to open, read or parse all answer false, so callers cannot tell an unreadable file from
// a legacy one here.
bool looks_like_event_log(const fs::path& path) {
    auto fd = open_regular_file(path);
    if (!fd) return false;
    auto reader = std::make_unique<LineReader>(fd->get());
    std::string line;
    auto got = reader->next(line, kTranscriptLineLimit, path);
    if (!got || !*got) return false;
    if (line.ends_with('\n')) line.pop_back();
    auto value = json::parse(line);
    if (!value || !value->is_object()) return false;
    // Checked first because a top-level turn_id marks a legacy record, whatever other keys stand
    // beside it.
    if (value->contains("turn_id")) return false;
    if (value->contains("header")) return true;
    return value->contains("event") && value->contains("seq");
}

}  // namespace quorvel::capabilities::session
