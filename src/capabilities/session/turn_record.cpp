// Turn records: their JSON form and the transcript-line check.
#include "capabilities/session/turn_record.hpp"

#include "base/json.hpp"
#include "capabilities/session/store_error.hpp"
#include "kernel/record_reader.hpp"

namespace quorvel::capabilities::session {

namespace detail_turn_record {

using kernel::record::Json;
using kernel::record::ObjectReader;

// QV_TRY leaves at the first field that fails, so a half-filled record never reaches the caller.
// Only is_error may be missing, and then reads as false.
Result<ToolRecord> read_tool(const Json& value) {
    ObjectReader r = QV_TRY(ObjectReader::open(value, "ToolRecord"));
    ToolRecord t;
    t.name = QV_TRY(r.string("name"));
    t.args = QV_TRY(r.string("args"));
    t.result = QV_TRY(r.string("result"));
    t.is_error = QV_TRY(r.boolean_or("is_error", false));
    return t;
}

Result<UsageRecord> read_usage(const Json& value) {
    ObjectReader r = QV_TRY(ObjectReader::open(value, "UsageRecord"));
    UsageRecord u;
    // Both totals must be present, while a missing cached count reads as 0.
    u.prompt = QV_TRY(r.u32("prompt"));
    u.completion = QV_TRY(r.u32("completion"));
    u.cached = QV_TRY(r.u32_or("cached", 0));
    return u;
}

Result<TurnRecord> read_turn(const Json& value) {
    ObjectReader r = QV_TRY(ObjectReader::open(value, "TurnRecord"));
    TurnRecord t;
    // A record without a version reads as 0, which passes the version check in
    // read_transcript_line.
    t.v = QV_TRY(r.u32_or("v", 0));
    // A missing key and an explicit null both leave started_at unset. Any other value must read as
    // a 64-bit integer, or the whole record fails.
    if (const Json* started = r.find("started_at"); started && !started->is_null())
        t.started_at = QV_TRY(kernel::record::read_i64(*started, "started_at"));
    t.ts = QV_TRY(r.i64("ts"));
    t.iso = QV_TRY(r.string("iso"));
    t.session_id = QV_TRY(r.string("session_id"));
    t.turn_id = QV_TRY(r.u64("turn_id"));
    t.undone = QV_TRY(r.boolean_or("undone", false));
    t.user = QV_TRY(r.string("user"));
    t.assistant = QV_TRY(r.string("assistant"));
    t.reasoning = QV_TRY(r.string_or("reasoning", ""));
    t.tools = QV_TRY(kernel::record::list_field<ToolRecord>(r, "tools", /*required=*/false, read_tool));
    // Usage is required, unlike tools. The added context names the outer key, so a failure on an
    // inner field shows where it was nested.
    t.usage = QV_TRY(read_usage(*QV_TRY(r.required("usage"))).context("`usage`"));
    return t;
}

}  // namespace detail_turn_record

// The ordered JSON type keeps insertion order, so the order of these assignments is the key order
// of the written line.
nlohmann::ordered_json to_json(const TurnRecord& record) {
    using detail_turn_record::Json;
    Json j = Json::object();
    j["v"] = record.v;
    if (record.started_at) j["started_at"] = *record.started_at;
    j["ts"] = record.ts;
    j["iso"] = record.iso;
    j["session_id"] = record.session_id;
    j["turn_id"] = record.turn_id;
    j["undone"] = record.undone;
    j["user"] = record.user;
    j["assistant"] = record.assistant;
    // Leaving out an empty text loses nothing, because read_turn falls back to an empty string and
    // the record compares equal after a round trip.
    if (!record.reasoning.empty()) j["reasoning"] = record.reasoning;
    Json tools = Json::array();
    for (const ToolRecord& t : record.tools) {
        Json tool = Json::object();
        tool["name"] = t.name;
        tool["args"] = t.args;
        tool["result"] = t.result;
        tool["is_error"] = t.is_error;
        tools.push_back(std::move(tool));
    }
    j["tools"] = std::move(tools);
    Json usage = Json::object();
    usage["prompt"] = record.usage.prompt;
    usage["completion"] = record.usage.completion;
    usage["cached"] = record.usage.cached;
    j["usage"] = std::move(usage);
    return j;
}

// Malformed JSON and a well-formed value of the wrong shape both come back as errors through the
// same result. The version is not judged here.
Result<TurnRecord> decode_turn_record(std::string_view line) {
    const auto value = QV_TRY(json::parse(line));
    return detail_turn_record::read_turn(value);
}

Result<TurnRecord> read_transcript_line(const std::filesystem::path& path, std::string_view line) {
    auto record = decode_turn_record(line);
    if (!record)
        return corrupt("transcript record", path.string() + ": " + parse_reason_without_text(record.error().to_string()));
    // The version is compared only after the whole record has decoded. With the current version 1,
    // a line with v 0 or 1 is returned and a complete line with v 2 is a future schema, but a line
    // with v 2 that lacks usage has already been reported as corrupt.
    if (record->v > kTurnRecordVersion) return future_schema("transcript record", record->v, kTurnRecordVersion);
    return std::move(record).value();
}

}  // namespace quorvel::capabilities::session
