// JSON forms of the event-log header.
#include "kernel/session/header.hpp"

#include "base/json.hpp"
#include "kernel/record_reader.hpp"

namespace quorvel::kernel::session {

using record::Json;
using record::ObjectReader;

namespace {

// Turns session headers into JSON and back, and frames the lines of an event log. For writing,
// encode_header_line wraps the session object, with any member nested inside it, while
// format_event_line wraps a serialized event with its sequence number and time. For reading,
// decode_log_line takes a line already parsed as JSON and passes a header down to
// session_header_from_json, which does the same for the member. Events stay as raw JSON here.
void put_optional(Json& j, const char* key, const std::optional<std::string>& value) {
    if (value) j[key] = *value;
}

}  // namespace

Json to_json(const MemberHeader& member) {
    Json j = Json::object();
    j["name"] = member.name;
    j["role"] = member.role;
    j["task"] = member.task;
    put_optional(j, "model", member.model);
    put_optional(j, "effort", member.effort);
    put_optional(j, "worktree", member.worktree);
    put_optional(j, "branch", member.branch);
    if (!member.scope.empty()) j["scope"] = member.scope;
    return j;
}

Json to_json(const SessionHeader& header) {
    Json j = Json::object();
    j["version"] = header.version;
    j["id"] = header.id;
    j["created_at"] = header.created_at;
    put_optional(j, "cwd", header.cwd);
    put_optional(j, "parent", header.parent);
    j["inherited"] = header.inherited;
    put_optional(j, "context", header.context);
    if (header.member) j["member"] = to_json(*header.member);
    return j;
}

Result<MemberHeader> member_header_from_json(const Json& value) {
    ObjectReader r = QV_TRY(ObjectReader::open(value, "MemberHeader"));
    MemberHeader m;
    m.name = QV_TRY(r.string("name"));
    m.role = QV_TRY(r.string("role"));
    m.task = QV_TRY(r.string("task"));
    m.model = QV_TRY(r.opt_string("model"));
    m.effort = QV_TRY(r.opt_string("effort"));
    m.worktree = QV_TRY(r.opt_string("worktree"));
    m.branch = QV_TRY(r.opt_string("branch"));
    auto glob = [](const Json& item) -> Result<std::string> {
        if (!item.is_string()) return record::invalid_type("scope", "a string");
        return item.get<std::string>();
    };
    m.scope = QV_TRY(record::list_field<std::string>(r, "scope", /*required=*/false, glob));
    return m;
}

Result<SessionHeader> session_header_from_json(const Json& value) {
    ObjectReader r = QV_TRY(ObjectReader::open(value, "SessionHeader"));
    SessionHeader h;
    // The version is stored as read and not compared with kHeaderVersion, so a caller that cares
    // about the format must check it.
    h.version = QV_TRY(r.u32("version"));
    h.id = QV_TRY(r.string("id"));
    h.created_at = QV_TRY(r.u64("created_at"));
    h.cwd = QV_TRY(r.opt_string("cwd"));
    h.parent = QV_TRY(r.opt_string("parent"));
    h.inherited = QV_TRY(r.u64_or("inherited", 0));
    h.context = QV_TRY(r.opt_string("context"));
    // The null test comes first so that an explicit null leaves the member unset instead of being
    // opened as an object.
    if (const Json* member = r.find("member"); member && !member->is_null())
        h.member = QV_TRY(member_header_from_json(*member).context("`member`"));
    return h;
}

std::string encode_header_line(const SessionHeader& header) {
    Json line = Json::object();
    line["header"] = to_json(header);
    std::string text = json::dump_compact(line);
    // JSON escapes line feeds inside strings, so in compact form this is the only one and marks
    // the end of the record.
    text += '\n';
    return text;
}

std::string format_event_line(const EventRecord& record) {
    Json line = Json::object();
    line["seq"] = record.seq;
    line["at"] = record.at;
    line["event"] = session_event_serialize(record.event);
    std::string text = json::dump_compact(line);
    text += '\n';
    return text;
}

Result<LogLine> decode_log_line(const Json& value) {
    ObjectReader r = QV_TRY(ObjectReader::open(value, "Line"));
    LogLine line;
    if (const Json* header = r.find("header"); header && !header->is_null())
        line.header = QV_TRY(session_header_from_json(*header).context("`header`"));
    // A missing seq stays distinct from 0, whereas a missing time becomes 0.
    line.seq = QV_TRY(r.opt_u64("seq"));
    line.at = QV_TRY(r.u64_or("at", 0));
    // This points into the caller's value, which must outlive the returned line and stay
    // unmodified while the pointer is used.
    if (const Json* event = r.find("event"); event && !event->is_null()) line.event = event;
    return line;
}

}  // namespace quorvel::kernel::session
