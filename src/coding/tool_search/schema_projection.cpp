// Schema projection: the selection read back from the conversation, the budgeted retain and the
// two log events.
#include "coding/tool_search/schema_projection.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "coding/tool_search/search_tool.hpp"

// g++ 12 reports Asio's own coroutine frame allocator as mismatched; the pairing is Asio's and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvel::coding::tool_search {

namespace detail {

// Trims one tool family's schemas from outgoing model requests, leaving those that the latest
// usable search answer loaded. SchemaProjection::call passes the request through project_request
// before handing it down the chain; that function measures the family, decides whether to defer,
// and erases what loaded_selection does not name or the budget cannot hold. The selection is not
// stored anywhere: it is rebuilt from the message history each time, so a search answer that drops
// out of the history takes its loaded tools with it. Byte totals stop at UINT64_MAX, since a
// wrapped sum could pass for one below the budget.
std::uint64_t projection_saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The `loaded_tools` of a search answer; none when the text does not read as one.
std::optional<std::vector<std::string>> read_loaded_tools(const std::string& text) {
    // With exceptions off, malformed text gives a discarded value, which the object test rejects
    // together with valid JSON of another kind.
    auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!value.is_object()) return std::nullopt;
    auto it = value.find("loaded_tools");
    if (it == value.end() || !it->is_array()) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& name : *it) {
        // One entry that is not a string voids the whole answer, so a partly readable list is
        // never applied.
        if (!name.is_string()) return std::nullopt;
        names.push_back(name.get<std::string>());
    }
    // An empty list is a valid result and differs from nullopt: it clears the selection, while
    // nullopt leaves the earlier one in force.
    return names;
}

}  // namespace detail

std::set<std::string> loaded_selection(ToolFamily family, const std::vector<kernel::Message>& messages) {
    const std::string_view search = search_tool_name(family);
    std::set<std::string> calls;
    std::set<std::string> selection;
    for (const kernel::Message& m : messages) {
        if (m.role == kernel::Role::Assistant) {
            // Ids are collected as the messages go by, so a call must come before its result.
            // Matching by id keeps the output of other tools from changing the selection, even if
            // it has a `loaded_tools` key.
            for (const kernel::ToolCall& call : m.tool_calls)
                if (call.name == search) calls.insert(call.id);
        } else if (m.role == kernel::Role::Tool && !m.is_error && m.tool_call_id && calls.count(*m.tool_call_id)) {
            auto names = detail::read_loaded_tools(m.text);
            if (!names) continue;
            // Each readable answer replaces the one before it. If the first loads verrow_repo and
            // the second verrow_pr, only verrow_pr remains.
            selection.clear();
            for (std::string& name : *names)
                if (in_family(family, name)) selection.insert(std::move(name));
        }
    }
    return selection;
}

ProjectionOutcome project_request(ToolFamily family, ToolSearchMode mode, std::uint32_t context_window,
                                  harness::LlmRequest& request) {
    std::vector<kernel::ToolDef>& tools = request.request.tools;
    const std::uint32_t budget = schema_budget(context_window);
    const std::string_view search = search_tool_name(family);
    // Schemas are hidden only if the search tool is in this same request, since the model would
    // otherwise have no means to bring them back.
    const bool search_available =
        std::any_of(tools.begin(), tools.end(), [&](const kernel::ToolDef& t) { return t.name == search; });
    ProjectionOutcome out;
    // Totals are taken before anything is erased, because the Auto decision and the hidden counts
    // both need the full family.
    for (const kernel::ToolDef& t : tools) {
        if (!in_family(family, t.name)) continue;
        ++out.admitted_tools;
        out.admitted_bytes = detail::projection_saturating_add(out.admitted_bytes, schema_bytes(t));
    }
    if (search_available) {
        if (mode == ToolSearchMode::On) out.deferred = true;
        // Auto defers only above the budget. A window of 100000 gives a budget of 40000 bytes, so
        // 40000 admitted bytes stay whole and 40001 are deferred. Off matches neither test and
        // keeps everything.
        if (mode == ToolSearchMode::Auto) out.deferred = out.admitted_bytes > budget;
    }
    const std::uint64_t turn = request.turn;
    const std::uint64_t round = request.step;
    log::write(log::Level::info, kLogTarget,
               family == ToolFamily::Mcp ? "MCP schema projection decision (JSON bytes, not tokens)"
                                         : "Builtin schema projection decision (JSON bytes, not tokens)",
               {{"turn", turn},
                {"round", round},
                {"mode", mode_name(mode)},
                {"context_window", context_window},
                {"schema_budget_bytes", budget},
                {"admitted_schema_bytes", out.admitted_bytes},
                {"admitted_tools", out.admitted_tools},
                {"search_available", search_available},
                {"deferred", out.deferred},
                {"catalog", search}});
    if (!out.deferred) {
        out.retained_tools = out.admitted_tools;
        out.retained_bytes = out.admitted_bytes;
    } else {
        // The names are gathered before the erase below, so the search tool's description can
        // still list tools whose schemas are about to go.
        if (family == ToolFamily::Verrow) {
            std::string available;
            for (const kernel::ToolDef& t : tools) {
                if (!is_verrow_tool(t.name)) continue;
                if (!available.empty()) available += ", ";
                available += t.name;
            }
            auto found = std::find_if(tools.begin(), tools.end(), [](const kernel::ToolDef& t) { return t.name == "builtin_search"; });
            // The marker text shows that a list is already there, so a second pass over the same
            // request does not add another.
            if (found != tools.end() && found->description.find(" Available: ") == std::string::npos)
                found->description = std::string(kVerrowSearchDescription) + " Available: " + available + ".";
        }
        const std::set<std::string> selection = loaded_selection(family, request.request.messages);
        std::uint64_t remaining = budget;
        // The budget is spent in catalog order, not in search rank. With 1000 bytes and selected
        // schemas of 600, 500 and 300, the first stays, the second exceeds the 400 left and goes,
        // and the third still fits, so 900 bytes are retained. The lambda captures by reference,
        // so copies the algorithm makes of it share one `remaining`.
        std::erase_if(tools, [&](const kernel::ToolDef& t) {
            if (!in_family(family, t.name)) return false;
            if (!selection.count(t.name)) return true;
            const std::uint64_t bytes = schema_bytes(t);
            if (bytes > remaining) return true;
            remaining -= bytes;
            ++out.retained_tools;
            return false;
        });
        // Cannot wrap, as `remaining` starts at the budget and only sizes that fit are taken from
        // it.
        out.retained_bytes = budget - remaining;
    }
    // The comparisons keep these unsigned differences at zero instead of letting them wrap.
    const std::uint64_t hidden_tools = out.admitted_tools > out.retained_tools ? out.admitted_tools - out.retained_tools : 0;
    const std::uint64_t hidden_bytes = out.admitted_bytes > out.retained_bytes ? out.admitted_bytes - out.retained_bytes : 0;
    log::write(log::Level::info, kLogTarget, "Tool schema projection result (ToolDef JSON bytes, not provider wire bytes or tokens)",
               {{"turn", turn},
                {"round", round},
                {"catalog", search},
                {"admitted_tools", out.admitted_tools},
                {"admitted_schema_bytes", out.admitted_bytes},
                {"retained_tools", out.retained_tools},
                {"retained_schema_bytes", out.retained_bytes},
                {"hidden_tools", hidden_tools},
                {"hidden_schema_bytes", hidden_bytes}});
    return out;
}

plexus::Async<harness::LlmResult> SchemaProjection::call(harness::LlmRequest request,
                                                         plexus::Next<harness::LlmRequestChain> next) {
    // The window is looked up for each request, so a backend with another context size changes the
    // budget from the next request on. The returned outcome is not needed here, as the edit
    // happens in `request` itself.
    project_request(family_, mode_, context_window_of(ctx_), request);
    co_return co_await plexus::event::run_next(std::move(next), std::move(request));
}

}  // namespace quorvel::coding::tool_search

#pragma GCC diagnostic pop
