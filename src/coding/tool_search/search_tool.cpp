// The family search: arguments, exact names and keyword scores, paging and the budgeted load.
#include "coding/tool_search/search_tool.hpp"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "capabilities/tools/tool_args.hpp"
#include "capabilities/tools/tool_output.hpp"
#include "config/unicode_case.hpp"
#include "harness/request_inputs.hpp"
#include "harness/seams.hpp"

namespace quorvel::coding::tool_search {

namespace detail {

using OJson = nlohmann::ordered_json;

// Answers a model's search over one tool family. SearchTool::execute has parse_search_args check
// the JSON arguments, takes the catalog and budget from the running context, and lets
// search_answer score, sort and page the matches. The tool keeps no record of what it loaded: the
// answer text is the record, and loaded_selection later reads its `loaded_tools` array back from
// the conversation, so both sides must agree on that key and its form. A match only points at its
// catalog entry, so the catalog vector must stay alive and unchanged until the answer is built.
struct Scored {
    const kernel::ToolDef* def = nullptr;
    std::uint64_t score = 0;
};

Result<std::optional<std::uint64_t>> search_count(const nlohmann::ordered_json& value) {
    // An explicit null counts as not given, so the caller's default applies.
    if (value.is_null()) return std::optional<std::uint64_t>();
    // Refuses negative numbers, strings and floats, even a whole one such as 2.0. Zero passes
    // here; search_answer raises a zero limit to 1.
    if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<std::int64_t>() >= 0))
        return Error(ErrorKind::invalid_data, "not an unsigned integer");
    return std::optional<std::uint64_t>(value.get<std::uint64_t>());
}

// Runs of letters, digits, '-' and '_', lowercased, that name a Verrow tool.
std::set<std::string> exact_verrow_names(std::string_view query) {
    std::set<std::string> names;
    std::string run;
    auto flush = [&] {
        // "open verrow_pr, please" splits into three runs, of which only verrow_pr is a known tool
        // and is kept.
        if (is_verrow_tool(run)) names.insert(run);
        run.clear();
    };
    for (char c : query) {
        const auto u = static_cast<unsigned char>(c);
        // The character classifiers are undefined for negative char values, hence the unsigned
        // copy. The 0x80 bound makes bytes of non-ASCII letters separators in any locale.
        if (std::isalnum(u) && u < 0x80) {
            run += static_cast<char>(std::tolower(u));
        } else if (c == '-' || c == '_') {
            run += c;
        } else {
            flush();
        }
    }
    // Handles a name that runs to the end of the query, with no separator after it.
    flush();
    return names;
}

std::vector<std::string> query_tokens(std::string_view query) {
    std::vector<std::string> tokens;
    std::string current;
    while (!query.empty()) {
        const utf8::Decoded step = utf8::decode(query);
        // Splits on Unicode spaces, not just ASCII ones, while punctuation stays in the token.
        // Bytes that do not decode are kept as token text. The loop ends only if each decode step
        // reports a length of at least one.
        if (step.valid && text::is_unicode_space(step.scalar)) {
            if (!current.empty()) tokens.push_back(config::unicode_lower(current));
            current.clear();
        } else {
            current.append(query.substr(0, step.length));
        }
        query.remove_prefix(step.length);
    }
    if (!current.empty()) tokens.push_back(config::unicode_lower(current));
    return tokens;
}

std::string_view over_budget_reason(ToolFamily family) {
    return family == ToolFamily::Mcp
               ? "schema exceeds the remaining load budget; search more narrowly or use limit=1; "
                 "tools.mcp.tool_search=off restores eager loading"
               : "schema exceeds the remaining load budget; search more narrowly or use limit=1; "
                 "tools.verrow.tool_search=false restores eager loading";
}

}  // namespace detail

Result<SearchArgs> parse_search_args(std::string_view text) {
    auto parsed = capabilities::tools::tool_args::parse(text);
    if (!parsed) return std::move(parsed).error();
    const detail::OJson& value = *parsed;
    // These point into `value`, and a null pointer means the argument was not given.
    const detail::OJson* query = nullptr;
    const detail::OJson* limit = nullptr;
    const detail::OJson* offset = nullptr;
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it.key() == "query") query = &it.value();
            else if (it.key() == "limit") limit = &it.value();
            else if (it.key() == "offset") offset = &it.value();
            else return Error(ErrorKind::invalid_data, "unknown field `" + it.key() + "`");
        }
    } else if (value.is_array() && !value.empty() && value.size() <= 3) {
        // The positional form takes one to three entries: ["issue", 5, 10] is query, limit and
        // offset. An empty array fails the test above, since a query is required.
        query = &value[0];
        if (value.size() > 1) limit = &value[1];
        if (value.size() > 2) offset = &value[2];
    } else {
        return Error(ErrorKind::invalid_data, "expected struct SearchArgs");
    }
    // A query of the wrong type gets the same error as an absent one. An empty string is accepted
    // and browses the family.
    if (!query || !query->is_string()) return Error(ErrorKind::invalid_data, "missing field `query`");
    SearchArgs args;
    args.query = query->get<std::string>();
    // Counts Unicode scalars, not bytes, so 512 Chinese characters pass although they take 1536
    // bytes.
    if (utf8::scalar_count(args.query) > 512) return Error(ErrorKind::invalid_data, "query too long");
    if (limit) args.limit = QV_TRY(detail::search_count(*limit));
    if (offset) args.offset = QV_TRY(detail::search_count(*offset));
    return args;
}

std::string search_answer(ToolFamily family, const SearchArgs& args, const std::vector<kernel::ToolDef>& catalog,
                          std::uint32_t budget) {
    const std::set<std::string> exact =
        family == ToolFamily::Verrow ? detail::exact_verrow_names(args.query) : std::set<std::string>{};
    const std::vector<std::string> tokens = detail::query_tokens(args.query);
    std::vector<detail::Scored> matches;
    for (const kernel::ToolDef& def : catalog) {
        if (!in_family(family, def.name)) continue;
        // Once the query names a Verrow tool exactly, only the named tools remain, and the other
        // words affect just their order.
        if (!exact.empty() && !exact.count(def.name)) continue;
        const std::string name = config::unicode_lower(def.name);
        const std::string description = config::unicode_lower(def.description);
        std::uint64_t score = 0;
        // Each token scores once, at its best level, and the scores add up. For "files read",
        // mcp__files__read gets 10 + 10 = 20, while a tool with "read" only in its description
        // gets 1. Tokens that match nothing do not exclude a tool.
        for (const std::string& token : tokens) {
            if (name == token) score += 100;
            else if (name.find(token) != std::string::npos) score += 10;
            else if (description.find(token) != std::string::npos) score += 1;
        }
        // Exact names stay even at score 0: in "verrow_pr," the token keeps its comma and matches
        // no name, yet the tool was clearly named. A query without tokens keeps the whole family
        // at 0.
        if (!exact.empty() || score > 0 || tokens.empty()) matches.push_back({&def, score});
    }
    // The name breaks ties, so for an unchanged catalog the order repeats between calls, which
    // paging by offset relies on.
    std::stable_sort(matches.begin(), matches.end(), [](const detail::Scored& a, const detail::Scored& b) {
        if (a.score != b.score) return a.score > b.score;
        return a.def->name < b.def->name;
    });
    const std::uint64_t total = matches.size();
    // An absent limit means 8, 0 becomes 1 and 100 becomes 32, rather than an error.
    const std::uint64_t limit = std::clamp<std::uint64_t>(args.limit.value_or(8), 1, 32);
    const std::uint64_t offset = args.offset.value_or(0);

    detail::OJson loaded = detail::OJson::array();
    detail::OJson page = detail::OJson::array();
    std::uint64_t remaining = budget;
    std::uint64_t shown = 0;
    // An offset at or past the total gives an empty page, not an error.
    for (std::uint64_t i = offset; i < total && shown < limit; ++i, ++shown) {
        const kernel::ToolDef& def = *matches[i].def;
        const std::uint64_t bytes = schema_bytes(def);
        // Budget goes to the matches on this page in rank order. One that does not fit is still
        // listed, with a reason, and a smaller one after it can still load.
        const bool fits = bytes <= remaining;
        detail::OJson match{{"name", def.name},
                            {"description", std::string(utf8::truncate_scalars(def.description, 240))},
                            {"schema_bytes", bytes},
                            {"loaded", fits}};
        if (fits) {
            remaining -= bytes;
            loaded.push_back(def.name);
        } else {
            match["reason"] = detail::over_budget_reason(family);
        }
        page.push_back(std::move(match));
    }
    // With 20 matches, offset 16 and limit 8, four are shown and `next` is 20, which is not below
    // the total, so next_offset is null. The sum saturates because a wrapped one could look like a
    // valid earlier page.
    const std::uint64_t next = offset > UINT64_MAX - shown ? UINT64_MAX : offset + shown;
    detail::OJson answer{{"loaded_tools", std::move(loaded)},
                         {"matches", std::move(page)},
                         {"total_matches", total},
                         {"next_offset", next < total ? detail::OJson(next) : detail::OJson(nullptr)},
                         {"schema_budget_bytes", budget},
                         {"instruction",
                          "Only loaded_tools will have full schemas in the next model request. Call those tools by "
                          "their original names with their declared arguments. Each successful search replaces the "
                          "previous selection."}};
    return answer.dump();
}

std::string SearchTool::description() const {
    if (family_ == ToolFamily::Verrow) return std::string(kVerrowSearchDescription);
    return "Find and load MCP tools by keywords in server/tool names or descriptions. Search before using an external "
           "capability whose schema is absent. Empty query browses the catalog; offset pages results. Returns eight "
           "matches by default; limit can request up to 32. Full schemas load within the schema byte budget for the "
           "NEXT request, replacing the previous selection. Does not execute tools.";
}

nlohmann::ordered_json SearchTool::input_schema() const {
    using J = nlohmann::ordered_json;
    // These bounds and the default inform the model; search_answer applies its own, so the two
    // places and the description must change together.
    J properties{{"query", {{"type", "string"}, {"description", "Keywords or an exact tool name; empty string browses."}}},
                 {"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 32}, {"default", 8}}},
                 {"offset", {{"type", "integer"}, {"minimum", 0}}}};
    return {{"type", "object"},
            {"properties", std::move(properties)},
            {"required", J::array({"query"})},
            {"additionalProperties", false}};
}

boost::asio::awaitable<kernel::ToolResult> SearchTool::execute(std::string arguments, const kernel::ToolContext&) {
    using capabilities::tools::tool_output;
    auto args = parse_search_args(arguments);
    // The specific parse error gives way to one fixed text that states the accepted form.
    if (!args) co_return tool_output(std::string(kBadSearchArgs), /*is_error=*/true);
    const std::optional<plexus::Context> ctx = plexus::context::current();
    if (!ctx) co_return tool_output("Tool search requires a running agent context.", true);
    auto toolbox = harness::service::lookup_tools(ctx->core(), ctx->realm());
    if (!toolbox) co_return tool_output("No tool catalog is mounted for this agent.", true);
    // Uses the same budget formula as project_request. What is marked loaded sums to no more than
    // the budget, so while the window and schemas stay the same, all of it also fits there,
    // whatever the order.
    const std::uint32_t budget = schema_budget(context_window_of(*ctx));
    const std::vector<kernel::ToolDef> catalog = harness::seams::tool_definitions(*toolbox);
    co_return tool_output(search_answer(family_, *args, catalog, budget), /*is_error=*/false);
}

}  // namespace quorvel::coding::tool_search
