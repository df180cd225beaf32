/*
 * Gives the model a tool that looks up earlier turns of the project's sessions, either by words or
 * by time. A call parses its arguments, gathers the live session's log and a bounded number of
 * stored sessions, and folds their records into one entry per turn. Query terms rank the entries
 * by match; without terms they are sorted by session time and turn number. The chosen turns are
 * rendered as short excerpts. Nothing is cached between calls, and the persistence service is
 * looked up on each call, while the toolbox must exist at mount.
 */
#include "harness/plugins/recall_row.hpp"

#include <algorithm>
#include <charconv>
#include <map>

#include <date/date.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "capabilities/search/history_terms.hpp"
#include "capabilities/tools/tool_output.hpp"
#include "config/unicode_case.hpp"
#include "harness/agent.hpp"
#include "harness/operations.hpp"
#include "harness/persistence.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "harness/seams.hpp"
#include "harness/toolbox.hpp"
#include "kernel/record_reader.hpp"

namespace quorvel::harness::recall_row {

namespace {

using Json = nlohmann::ordered_json;
using capabilities::tools::tool_output;
namespace ev = kernel::session::ev;

// Bounds how many entries of the session list are visited per call, in the order the persistence
// service returns them. The current session uses up a place if it is listed within that range.
constexpr std::size_t kRecallSessionsRead = 60;
constexpr std::size_t kRecallRowDefaultLimit = 6;
constexpr std::size_t kRecallRowMaxLimit = 30;

// One turn gathered from several log records. `search_text` is the lowercased text of all its
// matching records and is used for ranking; `asked` and `answered` keep their original case for
// display.
struct RecalledTurn {
    std::string session_id;
    std::string search_text;
    std::string asked;
    std::string answered;
    std::uint64_t turn = 0;
    // Taken from the session id, so all turns of a session share it and `turn` has to order them.
    std::int64_t time_ms = 0;
};

// The leading decimal number of a session id: the id's creation time in milliseconds.
std::int64_t session_time(std::string_view id) {
    // "1700000000000-ab" gives 1700000000000. An id without a dash is parsed whole.
    const std::string_view head = id.substr(0, id.find('-'));
    std::int64_t ms = 0;
    auto [end, error] = std::from_chars(head.data(), head.data() + head.size(), ms);
    // The whole head must be a number: "12x-ab", an empty head and an overflowing number all give
    // 0, which `utc_day` prints as "unknown".
    if (error != std::errc() || end != head.data() + head.size()) return 0;
    return ms;
}

// Folds one session's records into turns and appends them to `out`. Call it once per session,
// since a second call for the same session would add its turns again.
void append_recalled_turns(const std::string& session_id, const std::vector<LogRecord>& records,
                           std::vector<RecalledTurn>& out) {
    // Maps a turn number to an index in `out`. An index stays valid when `push_back` moves the
    // vector's storage, where a pointer would not. The map is local, so equal turn numbers in
    // different sessions stay apart.
    std::map<std::uint64_t, std::size_t> by_turn;
    const std::int64_t time = session_time(session_id);
    for (const LogRecord& r : records) {
        std::string text;
        const ev::UserMessage* user = std::get_if<ev::UserMessage>(&r.event);
        const ev::AssistantMessage* reply = std::get_if<ev::AssistantMessage>(&r.event);
        if (user) {
            text = user->text;
        } else if (reply) {
            // Reasoning, tool names and tool arguments can be matched by a query, though the
            // rendered answer shows only the reply text.
            text = reply->text + " " + reply->reasoning;
            for (const kernel::ToolCall& call : reply->tool_calls) text += " " + call.name + " " + call.arguments;
        } else if (const auto* result = std::get_if<ev::ToolResultLogged>(&r.event)) {
            text = result->content;
        } else if (const auto* injected = std::get_if<ev::Injected>(&r.event)) {
            text = injected->text;
        } else {
            // Other events are skipped before the turn lookup, so they do not create an empty
            // turn.
            continue;
        }
        const std::uint64_t number = kernel::session::event_turn(r.event);
        // `out.size()` is the index the new turn will get, so the `push_back` must follow directly
        // when the number is fresh.
        auto [it, fresh] = by_turn.try_emplace(number, out.size());
        if (fresh) out.push_back(RecalledTurn{session_id, "", "", "", number, time});
        RecalledTurn& turn = out[it->second];
        // The space keeps the last word of one record from running into the first word of the
        // next.
        turn.search_text += ' ';
        turn.search_text += config::unicode_lower(text);
        if (user && turn.asked.empty()) turn.asked = user->text;
        // A reply with blank text, such as one that only calls tools, is passed over so that a
        // later reply in the turn can supply the answer.
        if (reply && turn.answered.empty() && !quorvel::text::is_blank(reply->text)) turn.answered = reply->text;
    }
}

// Words joined by single spaces, cut to `count` characters with "…" after a cut.
std::string excerpt(std::string_view text, std::size_t count) {
    // "a\n\n b" becomes "a b": runs of whitespace produce no empty words, and leading or trailing
    // whitespace disappears.
    std::string words;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = at;
        while (end < text.size()) {
            // Decoding whole characters lets Unicode spaces split words and keeps `end` on a
            // character boundary.
            const utf8::Decoded d = utf8::decode(text.substr(end));
            if (quorvel::text::is_unicode_space(d.scalar)) break;
            end += d.length;
        }
        if (end > at) {
            if (!words.empty()) words += ' ';
            words.append(text.substr(at, end - at));
        }
        at = end;
        // Steps over the one space character that ended the word; further spaces give an empty
        // word on the next rounds.
        if (at < text.size()) at += utf8::decode(text.substr(at)).length;
    }
    // Length is counted in characters, not bytes. The ellipsis comes on top, so a cut at 160
    // yields 161 characters.
    if (utf8::scalar_count(words) <= count) return words;
    return std::string(utf8::truncate_scalars(words, count)) + "…";
}

// Times beyond year 9999 (a leading number that is no creation time) have no four-digit date.
std::string utc_day(std::int64_t ms) {
    constexpr std::int64_t kYear10000Ms = 253402300800000;
    if (ms <= 0 || ms >= kYear10000Ms) return "unknown";
    // Rounds down to the UTC day: 1700000000000 gives 2023-11-14.
    const auto day = date::floor<date::days>(date::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(ms)));
    return date::format("%Y-%m-%d", day);
}

// The optional fields stay unset when absent, so the defaults are chosen in `execute` and not in
// the parser.
struct RecallRowArgs {
    std::string query;
    std::optional<std::string> session;
    std::optional<std::string> order;
    std::optional<std::uint64_t> limit;
};

// Malformed JSON or a field of the wrong type comes back as an error. A missing `query` becomes an
// empty string, which selects the listing by time.
Result<RecallRowArgs> parse_recall_row_args(std::string_view text) {
    const Json value = QV_TRY(json::parse(text));
    auto reader = QV_TRY(kernel::record::ObjectReader::open(value, "RecallArgs"));
    RecallRowArgs args;
    args.query = QV_TRY(reader.string_or("query", ""));
    args.session = QV_TRY(reader.opt_string("session"));
    args.order = QV_TRY(reader.opt_string("order"));
    args.limit = QV_TRY(reader.opt_u64("limit"));
    return args;
}

// The pointers are borrowed and must stay valid for the whole call. Each entry starts and ends
// with a line break, which leaves a blank line between turns.
std::string render_recalled(const std::vector<const RecalledTurn*>& turns, std::string header) {
    std::string out = std::move(header);
    for (const RecalledTurn* turn : turns) {
        out += "\n— " + utc_day(turn->time_ms) + " · session " + turn->session_id + " · turn " + std::to_string(turn->turn);
        out += "\n  asked:  " + excerpt(turn->asked, 160);
        out += "\n  answered: " + excerpt(turn->answered, 240) + "\n";
    }
    return out;
}

// Keeps no state between calls besides its context, and `execute` works on local data.
class RecallRowTool final : public kernel::AgentTool {
public:
    explicit RecallRowTool(plexus::Context ctx) : ctx_(std::move(ctx)) {}

    std::string name() const override { return "recall"; }
    std::string description() const override {
        return "Read this project's past sessions — including earlier turns of the current one that have since been "
               "compacted out of view. Use it when the user refers to something you have no record of, instead of "
               "saying you cannot remember.\n"
               "- By topic: put the words you are looking for in `query`.\n"
               "- By time or session: leave `query` OUT — do not invent one — and turns come back newest first "
               "(\"what was our last conversation about\"), or oldest first with `order: \"oldest\"`; `session` limits "
               "it to one session.\n"
               "Returns the turns with their session id and date.";
    }
    Json input_schema() const override {
        Json properties = Json::object();
        properties["query"] = {{"type", "string"},
                               {"description", "Words to look for (works with Chinese without spaces); leave out to list turns by time."}};
        properties["session"] = {{"type", "string"}, {"description", "Only this session: its id or a leading part of it."}};
        properties["order"] = {{"type", "string"},
                               {"enum", Json::array({"newest", "oldest"})},
                               {"description", "Without query: which end comes first (default newest)."}};
        properties["limit"] = {{"type", "integer"}, {"description", "How many turns to return (default 6)"}};
        return {{"type", "object"}, {"properties", std::move(properties)}};
    }
    bool is_read_only() const override { return true; }
    bool is_parallel_safe(std::string_view) const override { return true; }
    // The key is the raw argument text, so two calls that differ only in spacing or field order
    // have different keys.
    std::string permission_key(std::string_view arguments) const override { return std::string(arguments); }

    // Collects turns, filters them by session, then ranks or sorts and cuts them to the limit.
    // Failures are returned as tool output with the error flag set, so the model can read the
    // reason.
    boost::asio::awaitable<kernel::ToolResult> execute(std::string arguments, const kernel::ToolContext&) override {
        auto args = parse_recall_row_args(arguments);
        if (!args) co_return tool_output("recall: invalid arguments: " + args.error().to_string(), true);
        // The resulting terms choose the mode, not the query text: a query that yields no terms is
        // handled as a listing by time.
        const std::vector<std::string> terms = capabilities::search::tokenize_query(args->query);
        std::optional<std::string> filter;
        // A blank `session` counts as absent. The trimmed value is later compared as a prefix of
        // the session id.
        if (args->session && !quorvel::text::is_blank(*args->session)) filter = std::string(quorvel::text::trim(*args->session));
        // Any other value, or none, means newest first; an unknown order is not an error.
        const bool oldest_first = args->order && quorvel::text::ascii_iequals(quorvel::text::trim(*args->order), "oldest");
        // Absent gives 6, 0 gives 1 and 100 gives 30. The minimum is taken in 64 bits before the
        // cast, so a huge value cannot be cut to a small one.
        const std::size_t limit = std::clamp<std::size_t>(
            static_cast<std::size_t>(std::min<std::uint64_t>(args->limit.value_or(kRecallRowDefaultLimit), kRecallRowMaxLimit)),
            1, kRecallRowMaxLimit);

        auto persistence = service::lookup_session_persistence(ctx_.core(), ctx_.realm());
        if (!persistence)
            co_return tool_output("recall: nothing is persisted in this tree, so there is no history to search.", true);
        auto listed = co_await persistence->list_sessions();
        if (!listed) co_return tool_output("recall: cannot list sessions: " + listed.error().to_string(), true);

        std::vector<RecalledTurn> turns;
        std::optional<std::string> current;
        // The realm's owner is preferred, and the second lookup is tried only when there is none.
        // With no agent at all, stored sessions are still searched.
        AgentRef agent = agent::realm_owner(ctx_.core(), ctx_.realm());
        if (!agent) agent = agent::lookup_realm_agent(ctx_);
        if (agent) {
            current = agent->session()->id();
            // The current session is read from its live log, and its stored copy is skipped below
            // so that its turns do not appear twice.
            append_recalled_turns(*current, session::log_events(*agent->session()), turns);
        }
        for (std::size_t i = 0; i < listed->size() && i < kRecallSessionsRead; ++i) {
            const std::string& id = (*listed)[i];
            if (current && id == *current) continue;
            auto records = co_await persistence->load_records(id);
            // A session whose records cannot be loaded is left out, and the search goes on with
            // the others.
            if (records) append_recalled_turns(id, *records, turns);
        }

        // Holds pointers into `turns`, so nothing may be added to `turns` from here on.
        std::vector<const RecalledTurn*> picked;
        for (const RecalledTurn& turn : turns)
            if (!filter || std::string_view(turn.session_id).starts_with(*filter)) picked.push_back(&turn);
        std::string header;
        if (!terms.empty()) {
            // `hits` counts the different terms found, and `total` counts all their occurrences.
            struct Scored {
                const RecalledTurn* turn;
                std::size_t hits = 0;
                std::size_t total = 0;
                double density = 0;
            };
            std::vector<Scored> scored;
            for (const RecalledTurn* turn : picked) {
                Scored s{turn};
                for (const std::string& term : terms) {
                    const std::size_t n = capabilities::search::count_occurrences(turn->search_text, term);
                    if (n > 0) ++s.hits;
                    s.total += n;
                }
                if (s.hits == 0) continue;
                // Occurrences per character, which favours shorter turns when the counts are
                // equal. The minimum of 1 prevents a division by zero.
                s.density = static_cast<double>(s.total) /
                            static_cast<double>(std::max<std::size_t>(utf8::scalar_count(turn->search_text), 1));
                scored.push_back(s);
            }
            // Covering more terms comes first: a turn with two terms once each ranks above one
            // with a single term nine times. Total, density, later session and later turn then
            // break ties in that order.
            std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
                if (a.hits != b.hits) return a.hits > b.hits;
                if (a.total != b.total) return a.total > b.total;
                if (a.density != b.density) return a.density > b.density;
                if (a.turn->time_ms != b.turn->time_ms) return a.turn->time_ms > b.turn->time_ms;
                return a.turn->turn > b.turn->turn;
            });
            picked.clear();
            // The limit is applied after sorting, so the best matches are the ones kept.
            for (std::size_t i = 0; i < scored.size() && i < limit; ++i) picked.push_back(scored[i].turn);
            header = std::to_string(picked.size()) + " matching turn(s), best first:\n";
        } else {
            // Sorts oldest first by session time and then turn number; newest first is the same
            // order reversed.
            std::stable_sort(picked.begin(), picked.end(), [](const RecalledTurn* a, const RecalledTurn* b) {
                return std::tie(a->time_ms, a->turn) < std::tie(b->time_ms, b->turn);
            });
            if (!oldest_first) std::reverse(picked.begin(), picked.end());
            // Cutting after the reversal keeps the end that was asked for.
            if (picked.size() > limit) picked.resize(limit);
            header = std::to_string(picked.size()) + " turn(s) by time, " + (oldest_first ? "oldest first" : "newest first") +
                     " (no keywords given):\n";
        }
        // `header` and the rendering are used only when something was found.
        if (!picked.empty()) co_return tool_output(render_recalled(picked, std::move(header)), false);
        std::string none;
        if (!terms.empty()) none = "No past turn in this project matches “" + args->query + "”";
        else if (filter) none = "No past turn in this project is in session “" + *filter + "”";
        else none = "No past turn in this project";
        // Finding nothing is a normal answer, not a tool error. The message names the query first,
        // then the session filter, whichever was in effect.
        co_return tool_output(none + ". Say so plainly rather than inventing one.", false);
    }

private:
    plexus::Context ctx_;
};

// A missing toolbox fails the mount. The tool is registered before its guidance is added, so a
// failed registration leaves no text about a tool the model cannot call.
plexus::Async<Result<void>> mount_recall(plexus::Context ctx) {
    auto toolbox = service::lookup_tools(ctx.core(), ctx.realm());
    if (!toolbox) co_return Error(ErrorKind::not_found, "recall requires tools");
    std::vector<kernel::ToolHandle> tools{std::make_shared<RecallRowTool>(ctx)};
    QV_CO_TRY(tools::register_tool(ctx, toolbox, std::move(tools)));
    operations::describe_owned(
        ctx, "recall", 12,
        "RECALL. `recall` reads every past session of this project, plus earlier turns of this one that compaction has "
        "removed from view: by topic with `query` (Chinese works without spaces), or — leaving `query` out — by time, "
        "newest first or `order: \"oldest\"`, optionally within one `session`. When someone refers to something you "
        "have no record of, look before saying you do not remember.");
    co_return ok();
}

}  // namespace

// The tool can be mounted without session persistence, because that service is looked up during a
// call and its absence is reported there.
std::shared_ptr<plexus::Plugin> plugin() {
    return policy::make_row({"recall", "search this project's past sessions through the persistence seam", {"tools"},
                             {"session-persistence", "operations"}, {}},
                            [](plexus::Context ctx, const plexus::RowConfig&) { return mount_recall(std::move(ctx)); });
}

}  // namespace quorvel::harness::recall_row
