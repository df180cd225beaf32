// Readers of [tools] and its five sub-tables.
#include "config/detail/fields.hpp"
#include "config/detail/sections.hpp"

namespace quorvel::config::detail {
namespace {

using Todo = TodoToolConfig;
// Reads the tools section into a ToolsConfig that holds one nested record per sub-table.
// read_tools passes kToolsFields to read_record, and each entry of that table calls sub with the
// record name and field table of its sub-table. A nested record is read completely before it is
// assigned, so a failure thrown on the way leaves the member as it was.
const Field<Todo> kTodoFields[] = {
    {"enabled", boolean<&Todo::enabled>},
    {"eager", word<&Todo::eager, &kTodoEagerWords>},
};

using Verrow = VerrowToolConfig;
const Field<Verrow> kVerrowFields[] = {
    {"enabled", boolean<&Verrow::enabled>},
    {"tool_search", boolean<&Verrow::tool_search>},
};

using Output = OutputToolConfig;
const Field<Output> kOutputFields[] = {
    {"threshold_bytes", u64<&Output::threshold_bytes, /*Usize=*/true>},
};

using Mcp = McpToolConfig;
const Field<Mcp> kMcpFields[] = {
    {"tool_search", word<&Mcp::tool_search, &kAutoOnOffWords>},
};

using Search = SearchToolConfig;
const Field<Search> kSearchFields[] = {
    {"respect_gitignore", boolean<&Search::respect_gitignore>},
    {"include_hidden", boolean<&Search::include_hidden>},
    {"follow_symlinks", boolean<&Search::follow_symlinks>},
    {"timeout_secs", u64<&Search::timeout_secs>},
    {"max_entries", u64<&Search::max_entries, /*Usize=*/true>},
};

// Callers must name R: an array of fields converts to std::span only once the span's element type
// is known, and template argument deduction doesn't look through that conversion.
template <class R>
R sub(const Value& v, std::string_view name, std::span<const Field<R>> fields, const Ctx& c) {
    return read_record<R>(v, {name, fields}, c);
}

// Each entry replaces the whole member with a newly read record and doesn't merge into what the
// member held before. A new sub-table needs its own field table above and an entry here, or no
// code in this table would fill its member.
const Field<ToolsConfig> kToolsFields[] = {
    {"todo", [](const Value& v, ToolsConfig& r, const Ctx& c) {
         r.todo = sub<Todo>(v, "TodoToolConfig", kTodoFields, c);
     }},
    {"verrow", [](const Value& v, ToolsConfig& r, const Ctx& c) {
         r.verrow = sub<Verrow>(v, "VerrowToolConfig", kVerrowFields, c);
     }},
    {"output", [](const Value& v, ToolsConfig& r, const Ctx& c) {
         r.output = sub<Output>(v, "OutputToolConfig", kOutputFields, c);
     }},
    {"mcp", [](const Value& v, ToolsConfig& r, const Ctx& c) { r.mcp = sub<Mcp>(v, "McpToolConfig", kMcpFields, c); }},
    {"search", [](const Value& v, ToolsConfig& r, const Ctx& c) {
         r.search = sub<Search>(v, "SearchToolConfig", kSearchFields, c);
     }},
};

}  // namespace

ToolsConfig read_tools(const Value& value, const Ctx& ctx) {
    return read_record<ToolsConfig>(value, {"ToolsConfig", kToolsFields}, ctx);
}

}  // namespace quorvel::config::detail
