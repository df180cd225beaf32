/*
 * Answers a model's request for the project's sessions as plain text. The asynchronous entry point
 * hands the work to a blocking thread, where the arguments are parsed, the stored session metadata
 * is listed and filtered, and the lines are joined between a count and a hint about recall. Bad
 * arguments become an error result the model can read, while an empty list is an ordinary answer.
 */
#include "capabilities/session/list_sessions_tool.hpp"

#include <nlohmann/json.hpp>

#include "base/async/runtime.hpp"
#include "capabilities/session/meta_store.hpp"
#include "capabilities/session/session_lookup.hpp"
#include "capabilities/tools/tool_args.hpp"
#include "capabilities/tools/tool_output.hpp"
#include "config/unicode_case.hpp"

namespace quorvel::capabilities::session {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::uint64_t kListSessionsDefaultLimit = 20;

}  // namespace

std::string ListSessionsTool::description() const {
    return "List THIS project's past conversation sessions — their titles, when they were last active, and size — so "
           "you can tell the user what exists or decide which one to pull from. This only ENUMERATES sessions; to read "
           "what was said in one, use `recall` with `session` set to its id. Read-only. Optional `query` filters by a "
           "case-insensitive substring of the session title.";
}

// No `required` list is given, so both properties are optional, which matches the optional reads
// in `run`.
Json ListSessionsTool::input_schema() const {
    Json properties = Json::object();
    properties["query"] = {{"type", "string"}, {"description", "optional case-insensitive substring filter on the session title"}};
    properties["limit"] = {{"type", "integer"}, {"description", "max sessions to return (default 20)"}};
    Json schema = Json::object();
    schema["type"] = "object";
    schema["properties"] = std::move(properties);
    return schema;
}

kernel::ToolResult ListSessionsTool::run(std::string_view arguments) const {
    namespace ta = tools::tool_args;
    std::optional<std::string> query;
    std::uint64_t limit = kListSessionsDefaultLimit;
    // The lambda gives QV_TRY a function returning Result to leave early from; `run` itself
    // returns a ToolResult, so the first parse error is collected here and turned into text below.
    auto parsed = [&]() -> Result<void> {
        const Json value = QV_TRY(ta::parse(arguments));
        auto reader = QV_TRY(ta::RecordReader::open(value, "ListSessionsArgs", {"query", "limit"}, 0));
        query = QV_TRY(reader.opt_string("query"));
        limit = QV_TRY(reader.opt_u64("limit")).value_or(kListSessionsDefaultLimit);
        return ok();
    }();
    if (!parsed) return tools::tool_output("invalid list_sessions arguments: " + parsed.error().to_string(), true);
    // An absent query stays absent, which is different from an empty one; a given query is passed
    // on in lower case.
    if (query) query = config::unicode_lower(*query);

    const std::vector<std::string> lines = session_list_line(list_project_metas(session_dir_), query, limit);
    if (lines.empty())
        return tools::tool_output(
            "No sessions found for this project. (Sessions are listed once a turn completes; the current in-progress "
            "one may not appear yet.)",
            false);
    std::string text = std::to_string(lines.size()) + " session(s) in this project, most recent first:\n";
    // The separator goes before every line but the first, so the blank line ahead of the closing
    // hint comes only from the hint's own text.
    for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
    text += "\n\n(To read one of these, call `recall` with `session` set to its id and no `query`; add `query` only to "
            "search within it.)";
    return tools::tool_output(std::move(text), false);
}

boost::asio::awaitable<kernel::ToolResult> ListSessionsTool::execute(std::string arguments, const kernel::ToolContext&) {
    // The closure owns the arguments but holds only a pointer to the tool, so the tool must
    // outlive the call.
    auto call = [this, arguments = std::move(arguments)] { return run(arguments); };
    co_return co_await async::spawn_blocking(call);
}

}  // namespace quorvel::capabilities::session
