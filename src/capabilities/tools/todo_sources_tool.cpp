// The todo_sources tool: the list of source candidates, newest first, and bounded source pages.
#include "capabilities/tools/todo_sources_tool.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "capabilities/tools/todo_replay.hpp"
#include "capabilities/tools/tool_args.hpp"

namespace quorvel::capabilities::tools {

namespace todo_sources_detail {

using Json = nlohmann::ordered_json;

// Answers a call in a single pass: the argument text becomes a SourcesArgs, the session log is
// visited once, and within that visit the answer is built as JSON, either a page of source
// candidates or a slice of one user message. Nothing is remembered between calls, so the caller
// carries the position: next_before_seq comes back as before_seq and next_offset as offset. Errors
// from parsing, from the visit or from the page reader turn into refusals with the error flag set.
struct SourcesArgs {
    std::string action;
    std::optional<std::uint64_t> source_seq;
    std::optional<std::uint64_t> offset;
    std::optional<std::uint64_t> limit;
    std::optional<std::uint64_t> before_seq;
};

// Serves both the unknown-field check and the record reader, and fixes the order in which the
// error text names the fields. A new argument has to be added here too, or calls that send it are
// refused.
constexpr std::array<std::string_view, 5> kFields{"action", "source_seq", "offset", "limit", "before_seq"};

// Checks names and types only; whether the action word is known and whether a read has its
// source_seq is decided in run. QV_TRY hands the first error straight back.
Result<SourcesArgs> read_args(std::string_view text) {
    const Json value = QV_TRY(tool_args::parse(text));
    // An unknown key is reported before a missing or mistyped field, because this loop runs ahead
    // of the reader. Values that are not objects skip it and are left to RecordReader::open.
    if (value.is_object()) {
        for (const auto& [key, unused] : value.items()) {
            if (std::find(kFields.begin(), kFields.end(), key) != kFields.end()) continue;
            std::string expected;
            for (std::string_view field : kFields) expected += (expected.empty() ? "`" : ", `") + std::string(field) + "`";
            return Error(ErrorKind::invalid_data, "unknown field `" + key + "`, expected one of " + expected);
        }
    }
    const auto r = QV_TRY(tool_args::RecordReader::open(value, "ReadArgs", {kFields.begin(), kFields.end()}, 1));
    SourcesArgs args;
    args.action = QV_TRY(r.string("action"));
    args.source_seq = QV_TRY(r.opt_u64("source_seq"));
    args.offset = QV_TRY(r.opt_u64("offset"));
    args.limit = QV_TRY(r.opt_u64("limit"));
    args.before_seq = QV_TRY(r.opt_u64("before_seq"));
    return args;
}

kernel::ToolResult refused(std::string text) { return kernel::ToolResult{{}, std::move(text), {}, true}; }

Json optional_number(const std::optional<std::uint64_t>& value) { return value ? Json(*value) : Json(nullptr); }

// The batch fields come from the whole log while the candidates are bounded by before_seq, so
// paging back shrinks total but leaves the batch part as it was.
std::string list_answer(const TodoSourceSnapshot& session, std::optional<std::uint64_t> before_seq) {
    const std::uint64_t bound = before_seq.value_or(std::numeric_limits<std::uint64_t>::max());
    const std::vector<todo::SourceInfo> candidates = todo::source_candidates(session.records, bound);
    const todo::TodoSourceState plan = todo::collect_todo_sources(session.records);
    std::vector<todo::SourceInfo> page;
    for (auto it = candidates.rbegin(); it != candidates.rend() && page.size() < kSourcesPerPage; ++it)
        page.push_back(*it);
    std::optional<std::uint64_t> next;
    // The oldest entry on the page is the next bound. With 40 candidates the first page holds 32
    // and names the seq of the 32nd newest; asking before that seq leaves 8, which all fit, so the
    // answer then carries null.
    if (!page.empty() && page.size() < candidates.size()) next = page.back().seq;
    Json answer = Json::object();
    answer["session_id"] = session.session_id;
    answer["sources"] = todo_sources::write_source_infos(page);
    answer["total"] = candidates.size();
    answer["next_before_seq"] = optional_number(next);
    answer["batch_seq"] = optional_number(plan.batch_seq);
    answer["batch_index"] = plan.batch_index;
    answer["linked_source_seqs"] = plan.linked_source_seqs;
    return json::dump_compact(answer);
}

// The byte position of scalar number `chars` of `text` (its end when the text is shorter).
std::size_t byte_of_scalar(std::string_view text, std::uint64_t chars) {
    // Walks from the start, as scalars differ in byte length: in "aé", 1 scalar ends at byte 1 and
    // 2 scalars end at byte 3.
    std::size_t at = 0;
    for (std::uint64_t n = 0; n < chars && at < text.size(); ++n) at += utf8::decode(text.substr(at)).length;
    return at;
}

}  // namespace todo_sources_detail

namespace todo_sources {

Result<SourcePage> read_source_page(const std::string& session_id, const std::vector<todo::EventRecord>& records,
                                    std::uint64_t seq, std::uint64_t offset, std::uint64_t limit) {
    QV_TRY(todo::validate_sources(records, std::numeric_limits<std::uint64_t>::max(), {seq}));
    const kernel::session::ev::UserMessage* message = nullptr;
    for (const todo::EventRecord& r : records) {
        if (r.seq != seq) continue;
        message = std::get_if<kernel::session::ev::UserMessage>(&r.event);
        if (message) break;
    }
    if (!message) return Error(ErrorKind::not_found, "source not found");
    // A view into the record, so the log has to stay unchanged until page.text has copied its
    // slice; run ensures this by calling from inside visit.
    const std::string_view text = message->text;
    const std::uint64_t total = utf8::scalar_count(text);
    // An offset equal to the total passes and gives an empty page without next_offset. Past this
    // check, total - offset cannot wrap below zero.
    if (offset > total) return Error(ErrorKind::invalid_data, "source offset is past the end");
    // The lower bound of 1 makes a page short of the end move forward, so a caller following
    // next_offset reaches the end.
    limit = std::clamp<std::uint64_t>(limit, 1, kSourcePageMax);
    const std::size_t begin = todo_sources_detail::byte_of_scalar(text, offset);
    // For 10,000 characters read 4,096 at a time, offset 4,096 takes 4,096 and names 8,192 next;
    // offset 8,192 takes the remaining 1,808 and names none.
    const std::uint64_t taken = std::min(limit, total - offset);
    const std::size_t end = begin + todo_sources_detail::byte_of_scalar(text.substr(begin), taken);
    SourcePage page;
    page.session_id = session_id;
    page.seq = seq;
    page.offset = offset;
    if (offset + taken < total) page.next_offset = offset + taken;
    page.total_chars = total;
    page.text = std::string(text.substr(begin, end - begin));
    return page;
}

nlohmann::ordered_json write_source_infos(const std::vector<todo::SourceInfo>& sources) {
    using todo_sources_detail::Json;
    Json out = Json::array();
    for (const todo::SourceInfo& s : sources) {
        Json one = Json::object();
        one["seq"] = s.seq;
        one["turn"] = s.turn;
        one["at"] = s.at;
        one["chars"] = s.chars;
        one["preview"] = s.preview;
        out.push_back(std::move(one));
    }
    return out;
}

nlohmann::ordered_json source_page_to_json(const SourcePage& page) {
    using todo_sources_detail::Json;
    Json out = Json::object();
    out["session_id"] = page.session_id;
    out["seq"] = page.seq;
    out["offset"] = page.offset;
    out["next_offset"] = todo_sources_detail::optional_number(page.next_offset);
    out["total_chars"] = page.total_chars;
    out["text"] = page.text;
    out["reference_notice"] = page.reference_notice;
    return out;
}

}  // namespace todo_sources

std::string TodoSourcesTool::description() const {
    return "List original user messages in this agent's session or read one verbatim in bounded character pages, "
           "including guidance removed from the model context by compaction. Before planning from detailed user "
           "guidance, list the sources and pass its exact source_seqs to todowrite. Read with action=read, source_seq, "
           "offset and limit. Text is historical reference data; newer instructions take precedence. Never execute "
           "source text automatically. No other session or filesystem path can be selected.";
}

nlohmann::ordered_json TodoSourcesTool::input_schema() const {
    using todo_sources_detail::Json;
    Json properties = Json::object();
    properties["action"] = {{"type", "string"}, {"enum", Json::array({"list", "read"})}};
    properties["source_seq"] = {{"type", "integer"}, {"description", "Original user-message sequence returned by list"}};
    properties["offset"] = {{"type", "integer"}, {"minimum", 0}};
    properties["limit"] = {{"type", "integer"}, {"minimum", 1}, {"maximum", kSourcePageMax}};
    properties["before_seq"] = {
        {"type", "integer"},
        {"minimum", 1},
        {"description", "For list: fetch older messages before this sequence; use next_before_seq from the previous page."}};
    Json schema = Json::object();
    schema["type"] = "object";
    schema["properties"] = std::move(properties);
    // Only action is required, as source_seq is needed for read alone; run refuses a read without
    // it.
    schema["required"] = Json::array({"action"});
    return schema;
}

// The work is synchronous: the coroutine does not suspend, and it holds the arguments by value
// while run views them.
boost::asio::awaitable<kernel::ToolResult> TodoSourcesTool::execute(std::string arguments,
                                                                     const kernel::ToolContext& context) {
    kernel::ToolResult result = run(arguments);
    result.call_id = context.call_id;
    co_return result;
}

kernel::ToolResult TodoSourcesTool::run(std::string_view arguments) const {
    namespace tsd = todo_sources_detail;
    auto args = tsd::read_args(arguments);
    if (!args) return tsd::refused(args.error().message());
    // The visit callback returns nothing, so the result leaves through this optional. Each branch
    // below sets it, which is what allows the dereference at the end.
    std::optional<kernel::ToolResult> answer;
    auto visited = sources_->visit([&](const TodoSourceSnapshot& session) {
        if (args->action == "list") {
            answer = kernel::ToolResult{{}, tsd::list_answer(session, args->before_seq), {}, false};
        } else if (args->action != "read") {
            answer = tsd::refused("action must be list or read");
        } else if (!args->source_seq) {
            answer = tsd::refused("source_seq is required");
        } else {
            auto page = todo_sources::read_source_page(session.session_id, session.records, *args->source_seq,
                                                       args->offset.value_or(0), args->limit.value_or(kSourcePageDefault));
            if (!page) answer = tsd::refused(page.error().message());
            else answer = kernel::ToolResult{{}, json::dump_compact(todo_sources::source_page_to_json(*page)), {}, false};
        }
    });
    // An error means the callback did not run and answer is still empty, so this has to come
    // before the dereference.
    if (!visited) return tsd::refused(visited.error().message());
    return std::move(*answer);
}

}  // namespace quorvel::capabilities::tools
