/*
 * Answers a recall call by gathering the project's turns afresh, filtering them by time and
 * session, and then either ranking them by keywords or listing them by time. execute hands the
 * blocking run to a worker and awaits it; run does everything else, from parsing the JSON
 * arguments to formatting the text. Nothing is cached between calls. Bad arguments and failed
 * reads come back as error results with a message. The description, the input schema and the
 * argument parser name the same six arguments, so they have to change together.
 */
#include "capabilities/session/recall_tool.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/async/runtime.hpp"
#include "base/text.hpp"
#include "capabilities/search/history_terms.hpp"
#include "capabilities/session/transcript_time.hpp"
#include "capabilities/tools/tool_args.hpp"
#include "capabilities/tools/tool_output.hpp"

namespace quorvel::capabilities::session {

namespace {

using Json = nlohmann::ordered_json;

// The schema text for `limit` also states this 8 to the model.
constexpr std::size_t kRecallDefaultLimit = 8;

struct RecallArgs {
    std::optional<std::string> query;
    std::optional<std::string> after;
    std::optional<std::string> before;
    std::optional<std::string> session;
    std::optional<std::string> order;
    std::optional<std::uint64_t> limit;
};

// The names given to the reader must cover those fetched below; a new argument goes into the list,
// the struct and the schema.
Result<RecallArgs> parse_recall_args(std::string_view text) {
    namespace ta = tools::tool_args;
    const Json value = QV_TRY(ta::parse(text));
    auto reader = QV_TRY(ta::RecordReader::open(value, "RecallArgs", {"query", "after", "before", "session", "order", "limit"}, 0));
    RecallArgs args;
    args.query = QV_TRY(reader.opt_string("query"));
    args.after = QV_TRY(reader.opt_string("after"));
    args.before = QV_TRY(reader.opt_string("before"));
    args.session = QV_TRY(reader.opt_string("session"));
    args.order = QV_TRY(reader.opt_string("order"));
    args.limit = QV_TRY(reader.opt_u64("limit"));
    return args;
}

// No text means no bound, which leaves that side of the range open in run.
std::optional<std::int64_t> time_bound(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return parse_time_bound(std::string_view(*text));
}

}  // namespace

// run dereferences the ranker without a null test once a query yields keywords, so it has to be
// non-null.
RecallTool::RecallTool(std::filesystem::path session_dir, std::shared_ptr<const search::TurnRanker> ranker)
    : session_dir_(std::move(session_dir)), ranker_(std::move(ranker)) {}

std::string RecallTool::description() const {
    return "Read this project's COMPLETED conversation turns — across all sessions, including earlier turns of the "
           "CURRENT session. Two ways to ask:\n"
           "- By topic: put the words you are looking for in `query` (a past decision, bug, approach).\n"
           "- By time or session: leave `query` OUT — do not invent one — and the turns come back by time, newest first. "
           "\"What did we do yesterday\": set `after`/`before`. \"What was our last conversation about\": no filters. "
           "\"What did I ask first\": `order: \"oldest\"`. To read one session (ids from `list_sessions` or an earlier "
           "recall result): `session`.\n"
           "Filters combine with `query` too. Resolve relative dates yourself (\"yesterday\") into `after`/`before` "
           "using the current date. A turn is indexed only AFTER it finishes, so the in-progress turn is not here; for "
           "that, rely on your own context. Read-only — the result footer shows where the raw per-turn transcripts live "
           "if you need the exact, full text.";
}

// There is no `required` list, since a call without arguments is valid and lists the newest turns.
Json RecallTool::input_schema() const {
    Json properties = Json::object();
    properties["query"] = {{"type", "string"}, {"description", "words to search for; leave out to list turns by time"}};
    properties["after"] = {{"type", "string"},
                           {"description", "optional lower bound, inclusive — ISO datetime or YYYY-MM-DD (local time)"}};
    properties["before"] = {{"type", "string"},
                            {"description", "optional upper bound, exclusive — ISO datetime or YYYY-MM-DD (local time)"}};
    properties["session"] = {
        {"type", "string"},
        {"description", "only this session: its id, or the leading characters shown by list_sessions / recall"}};
    properties["order"] = {{"type", "string"},
                           {"enum", Json::array({"newest", "oldest"})},
                           {"description", "without query: which end of time comes first (default newest)"}};
    properties["limit"] = {{"type", "integer"}, {"description", "max turns to return (default 8)"}};
    Json schema = Json::object();
    schema["type"] = "object";
    schema["properties"] = std::move(properties);
    return schema;
}

kernel::ToolResult RecallTool::run(std::string_view arguments) const {
    auto args = parse_recall_args(arguments);
    if (!args) return tools::tool_output("invalid recall arguments: " + args.error().to_string(), true);
    const std::optional<std::int64_t> after = time_bound(args->after);
    const std::optional<std::int64_t> before = time_bound(args->before);
    std::optional<std::string> session;
    // A blank session counts as none, so format_matches receives either a real prefix or nothing.
    if (args->session) {
        std::string trimmed(text::trim(*args->session));
        if (!trimmed.empty()) session = std::move(trimmed);
    }
    // Only "oldest", in any case and with spaces around it, reverses the order; every other text
    // means newest first and raises no error.
    const bool oldest_first = args->order && text::ascii_iequals(text::trim(*args->order), "oldest");
    const std::size_t limit = static_cast<std::size_t>(args->limit.value_or(kRecallDefaultLimit));

    auto collected = collect_project_turns(session_dir_);
    if (!collected) return tools::tool_output("failed to read session transcripts: " + collected.error().message(), true);
    std::vector<TurnRecord> turns;
    for (TurnRecord& turn : *collected) {
        // The range is half open: with after 100 and before 200, a turn at 100 stays and one at
        // 200 goes. Adjacent ranges therefore share no turn.
        if (after && turn.ts < *after) continue;
        if (before && turn.ts >= *before) continue;
        // A case-sensitive prefix match, so a short prefix can select several sessions.
        if (session && !std::string_view(turn.session_id).starts_with(*session)) continue;
        turns.push_back(std::move(turn));
    }

    // A query from which no keywords can be taken behaves like a missing one and falls through to
    // the listing by time. `order` matters only in that listing.
    std::vector<std::string> keywords = args->query ? search::tokenize_query(*args->query) : std::vector<std::string>{};
    // Holds pointers into `turns`, so that vector must not be changed until the text has been
    // formatted.
    std::vector<const TurnRecord*> shown;
    std::string header;
    if (!keywords.empty()) {
        shown = ranker_->rank(turns, search::RecallQuery{std::move(keywords), limit});
        header = "Recalled {n} matching turn(s)";
    } else {
        for (const TurnRecord& turn : turns) shown.push_back(&turn);
        // The stable sort keeps turns with equal times in the order they were collected, in both
        // directions.
        std::stable_sort(shown.begin(), shown.end(), [oldest_first](const TurnRecord* a, const TurnRecord* b) {
            return oldest_first ? a->ts < b->ts : a->ts > b->ts;
        });
        // Cut only after sorting, so the limit keeps the right end of time. The size test matters
        // as well: resizing a shorter list up to the limit would add null pointers.
        if (shown.size() > limit) shown.resize(limit);
        header = std::string("Recalled {n} turn(s) by time, ") + (oldest_first ? "oldest first" : "newest first") +
                 " (no keywords given)";
    }
    std::string text = search::format_matches(shown, header, session);
    text += "\n(Raw session logs: " + session_dir_.string() +
            " — one `<session_id>.events` per session, one JSON fact per line, full text incl. tool I/O. The current "
            "in-progress turn is listed here only once it finishes.)";
    return tools::tool_output(std::move(text), false);
}

boost::asio::awaitable<kernel::ToolResult> RecallTool::execute(std::string arguments, const kernel::ToolContext&) {
    // The lambda owns the argument text, which therefore lasts as long as the call. It holds the
    // tool by plain pointer, so the tool must outlive the awaited work.
    auto call = [this, arguments = std::move(arguments)] { return run(arguments); };
    co_return co_await async::spawn_blocking(call);
}

}  // namespace quorvel::capabilities::session
