// Family membership, schema sizes, the load budget and the tool_search mode words.
#include "coding/tool_search/tool_family.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "capabilities/provider/llm_seam.hpp"
#include "harness/request_inputs.hpp"

namespace quorvel::coding::tool_search {

namespace detail {
// Holds the rules that the search and the projection must share: which tools belong to a family,
// what its search tool is called, how large a schema counts and how many bytes may load. Both
// sides call these functions, so a tool marked as loaded by a search is measured the same way when
// the next request is trimmed. Mode words from the configuration are also translated here.
inline constexpr std::array<std::string_view, 4> kVerrowTools{"verrow_repo", "verrow_issue", "verrow_pr", "verrow_api"};
// parse_tool_search_mode casts an index in this array to ToolSearchMode, so the words must follow
// the order of the enumerator values.
inline constexpr std::array<std::string_view, 3> kModeWords{"auto", "on", "off"};
}  // namespace detail

bool is_verrow_tool(std::string_view name) {
    return std::find(detail::kVerrowTools.begin(), detail::kVerrowTools.end(), name) != detail::kVerrowTools.end();
}

bool in_family(ToolFamily family, std::string_view name) {
    // The prefix has two underscores, so `mcp_search` is not part of its own family and is not
    // hidden by the projection.
    return family == ToolFamily::Mcp ? name.starts_with("mcp__") : is_verrow_tool(name);
}

std::string_view search_tool_name(ToolFamily family) {
    return family == ToolFamily::Mcp ? "mcp_search" : "builtin_search";
}

std::uint64_t schema_bytes(const kernel::ToolDef& def) {
    // Parsing and dumping again measures compact JSON, so whitespace in the stored parameters does
    // not count.
    auto parameters = nlohmann::ordered_json::parse(def.parameters, nullptr, /*allow_exceptions=*/false);
    if (parameters.is_discarded()) return kUnmeasurable;
    nlohmann::ordered_json whole = nlohmann::ordered_json::object();
    whole["name"] = def.name;
    whole["description"] = def.description;
    whole["parameters"] = std::move(parameters);
    try {
        return whole.dump().size();
    } catch (const nlohmann::json::exception&) {  // text that is not UTF-8
        return kUnmeasurable;
    }
}

std::uint32_t schema_budget(std::uint32_t context_window) {
    if (context_window == 0) return kDefaultSchemaBudget;
    // Roughly 40% of the window's number, taken as bytes: 100000 gives 40000, and anything below
    // 1024 gives 4 * 102 = 408. Dividing first keeps the product within 32 bits.
    return 4u * (std::max<std::uint32_t>(context_window, 1024) / 10);
}

std::uint32_t context_window_of(const plexus::Context& ctx) {
    auto llm = harness::service::lookup_llm(ctx.core(), ctx.realm());
    // Zero stands for an unknown window, which schema_budget turns into the default budget.
    if (!llm || !llm->backend()) return 0;
    return llm->backend()->context_window();
}

std::string_view mode_name(ToolSearchMode mode) {
    switch (mode) {
        case ToolSearchMode::Auto: return "Auto";
        case ToolSearchMode::On: return "On";
        case ToolSearchMode::Off: return "Off";
    }
    return "Auto";
}

Result<ToolSearchMode> parse_tool_search_mode(const nlohmann::json& value) {
    std::string text;
    if (value.is_string()) {
        text = value.get<std::string>();
    } else if (value.is_object() && value.size() == 1) {
        // For an object with a single key, the key is the mode word and its value is ignored.
        text = value.begin().key();
    } else {
        return Error(ErrorKind::invalid_data, "invalid type: " + std::string(value.type_name()) + ", expected string or map");
    }
    for (std::size_t i = 0; i < detail::kModeWords.size(); ++i)
        if (text == detail::kModeWords[i]) return static_cast<ToolSearchMode>(i);
    return Error(ErrorKind::invalid_data, "unknown variant `" + text + "`, expected one of `auto`, `on`, `off`");
}

}  // namespace quorvel::coding::tool_search
