// The two skill tools over one shared registry.
#include "capabilities/skills/use_skill.hpp"

#include <exception>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/async/timeout.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "capabilities/skills/expand_skill.hpp"
#include "capabilities/skills/skill_command_runner.hpp"
#include "capabilities/tools/bash_tool.hpp"
#include "capabilities/tools/tool_args.hpp"
#include "config/unicode_case.hpp"

namespace quorvel::capabilities::skills {

namespace skill_tools_detail {

namespace args = tools::tool_args;
using Json = nlohmann::ordered_json;

// The default and maximum are also written out as plain numbers in the tool description, the limit
// error and the input schema, so a change here has to be repeated there.
constexpr std::size_t kDefaultLimit = 20;
constexpr std::size_t kMaxLimit = 50;
// Counted in Unicode scalars, not bytes, so a cut never splits a multi-byte character.
constexpr std::size_t kDescriptionHead = 240;

// `offset` counts positions in the filtered and sorted list, not in the registry, so it is
// meaningful only together with the same query.
struct ListArgs {
    std::string query;
    std::uint64_t offset = 0;
    std::uint64_t limit = kDefaultLimit;
};

struct UseArgs {
    std::string name;
    std::string arguments;
};

kernel::ToolResult error_result(std::string text) { return kernel::ToolResult{{}, std::move(text), {}, true}; }
kernel::ToolResult text_result(std::string text) { return kernel::ToolResult{{}, std::move(text), {}, false}; }

// QV_TRY hands the first failure back to the caller. The range of `limit` is not checked here: 0
// or 51 passes through and is refused by list_skills_call.
Result<ListArgs> read_list_args(std::string_view text) {
    const Json value = QV_TRY(args::parse(text));
    // A misspelled field such as "querry" becomes an error instead of an unfiltered listing that
    // looks like an answer.
    QV_TRY(args::refuse_unknown_fields(value, {"query", "offset", "limit"}));
    const args::RecordReader reader = QV_TRY(args::RecordReader::open(value, "ListArgs", {"query", "offset", "limit"}, 0));
    ListArgs out;
    // An absent query turns into the empty string, which list_skills_call treats as matching every
    // skill.
    out.query = QV_TRY(reader.opt_string("query")).value_or("");
    out.offset = QV_TRY(reader.opt_u64("offset")).value_or(0);
    out.limit = QV_TRY(reader.opt_u64("limit")).value_or(kDefaultLimit);
    return out;
}

// Both execute and use_skill_target read their arguments through here, so the approval question
// and the actual call see the same name.
Result<UseArgs> read_use_args(std::string_view text) {
    const Json value = QV_TRY(args::parse(text));
    const args::RecordReader reader = QV_TRY(args::RecordReader::open(value, "Args", {"name", "arguments"}, 1));
    UseArgs out;
    out.name = QV_TRY(reader.string("name"));
    out.arguments = QV_TRY(reader.opt_string("arguments")).value_or("");
    return out;
}

// The cast matters where char is signed: byte 0xC3 would then be -61 and would pass for ASCII.
bool is_ascii(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// Full Unicode lower-casing; plain ASCII takes the fast path.
std::string lowered(std::string_view text) {
    return is_ascii(text) ? text::ascii_lower(text) : config::unicode_lower(text);
}

// A description of 300 scalars shows its first 240 and an ellipsis, while one of exactly 240
// appears whole and unmarked. An empty description drops the colon as well.
std::string entry_line(const SkillSummary& summary) {
    if (summary.description.empty()) return "- " + summary.name + "\n";
    const std::string_view head = utf8::truncate_scalars(summary.description, kDescriptionHead);
    // The head is a prefix of the description, so comparing byte sizes is enough to tell whether
    // anything was cut.
    const bool cut = head.size() < summary.description.size();
    return "- " + summary.name + ": " + std::string(head) + (cut ? "…" : "") + "\n";
}

// Lists the full names from the registry, so that the model can retry with one of them instead of
// guessing.
std::string not_found_text(const SkillRegistry& registry, std::string_view name) {
    std::string list;
    for (const SkillSummary& summary : registry::summaries(registry))
        list += (list.empty() ? "" : ", ") + summary.name;
    return "use_skill: skill '" + std::string(name) + "' not found. Available: " + (list.empty() ? "(none)" : list) +
           ". Do not guess another skill name; use an exact available name or continue without a skill";
}

}  // namespace skill_tools_detail

// Filters first, then sorts, then cuts out the page, so both the reported count and `offset` refer
// to the matches.
kernel::ToolResult list_skills_call(const SkillRegistry& registry, std::string_view arguments) {
    namespace d = skill_tools_detail;
    auto parsed = d::read_list_args(arguments);
    if (!parsed) return d::error_result("list_skills: invalid arguments: " + parsed.error().to_string());
    const d::ListArgs& list = *parsed;
    // An out-of-range limit is refused, not clamped. The lower bound also guarantees that the next
    // offset moves forward; a limit of 0 would suggest the same page forever.
    if (list.limit < 1 || list.limit > d::kMaxLimit) return d::error_result("list_skills: limit must be between 1 and 50");

    // `kept` below holds pointers into this vector, so it must not be resized or reordered until
    // the page is written.
    std::vector<SkillSummary> all = registry::summaries(registry);
    // Sets an empty registry apart from a query without matches, which answers "Available skills
    // (0):".
    if (all.empty()) return d::text_result("No skills are loaded.");
    // Query, name and description go through the same lower-casing, since the search is a plain
    // substring comparison.
    const std::string query = d::lowered(list.query);
    std::vector<const SkillSummary*> kept;
    for (const SkillSummary& summary : all) {
        if (query.empty() || d::lowered(summary.name).find(query) != std::string::npos ||
            d::lowered(summary.description).find(query) != std::string::npos)
            kept.push_back(&summary);
    }
    // A fixed order keeps offsets comparable between calls while the registry is unchanged. Names
    // compare by code unit, so "Zip" comes before "add"; equal names keep the order of the
    // summaries.
    std::stable_sort(kept.begin(), kept.end(), [](const SkillSummary* a, const SkillSummary* b) { return a->name < b->name; });

    std::string out = "Available skills (" + std::to_string(kept.size()) + "):\n";
    const std::uint64_t total = kept.size();
    // The page is measured by subtraction because offset + limit could wrap around. `i` starts at
    // the offset, so the difference cannot go below zero. With offset 40, limit 20 and 45 matches,
    // entries 40 to 44 are written; an offset past the end writes none.
    for (std::uint64_t i = list.offset; i < total && i - list.offset < list.limit; ++i) out += d::entry_line(*kept[i]);
    // The sum is capped at the largest value; a wrapped sum would be small and would announce
    // further results after the end.
    const std::uint64_t next = list.offset > std::numeric_limits<std::uint64_t>::max() - list.limit
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : list.offset + list.limit;
    // With 45 matches, offset 20 and limit 20 point on to offset 40; offset 40 gives 60 and no
    // hint.
    if (next < total)
        out += "More results: use query to narrow the search or offset=" + std::to_string(next) + " with the same query.\n";
    return d::text_result(std::move(out));
}

// Null covers both unreadable arguments and an unresolved name. A caller that must tell these
// apart has to parse and resolve separately, as execute does.
SkillHandle use_skill_target(const SkillRegistry& registry, std::string_view arguments) {
    auto parsed = skill_tools_detail::read_use_args(arguments);
    return parsed ? registry::resolve(registry, parsed->name) : nullptr;
}

std::string ListSkillsTool::description() const {
    return "Search available skills by name or description. Results are paginated (default 20, max 50), descriptions "
           "abbreviated. Use query or offset to discover more, then invoke an exact name with use_skill.";
}

nlohmann::ordered_json ListSkillsTool::input_schema() const {
    using Json = nlohmann::ordered_json;
    return Json{{"type", "object"},
                {"properties",
                 {{"query", {{"type", "string"}, {"description", "Case-insensitive name or description search"}}},
                  {"offset", {{"type", "integer"}, {"minimum", 0}}},
                  {"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 50}}}}},
                {"additionalProperties", false}};
}

boost::asio::awaitable<kernel::ToolResult> ListSkillsTool::execute(std::string arguments, const kernel::ToolContext&) {
    co_return list_skills_call(*registry_, arguments);
}

std::string UseSkillTool::description() const {
    return "Load a skill's instructions with arguments substituted. When the user names a skill or the task clearly "
           "matches its description, call this BEFORE searching files, running commands, planning, proposing fixes, or "
           "asking clarifying questions; then follow the loaded instructions. Bug reports, failed tests, and fixes that "
           "still fail also require checking for a matching skill, without an explicit skill request. Use only an "
           "exact name from '=== AVAILABLE SKILLS ===' or list_skills; never invent or guess a skill name. list_skills "
           "discovers skills omitted from the catalog. Respect explicit user requests not to load skills. If the "
           "matching skill body is already supplied, follow it without loading it again. If no description matches, "
           "proceed without loading a skill.";
}

nlohmann::ordered_json UseSkillTool::input_schema() const {
    using Json = nlohmann::ordered_json;
    // Only `name` is required, in line with read_use_args, where missing arguments become the
    // empty string.
    return Json{{"type", "object"},
                {"properties",
                 {{"name",
                   {{"type", "string"},
                    {"description", "Exact skill name from AVAILABLE SKILLS or list_skills; never invent a name"}}},
                  {"arguments", {{"type", "string"}, {"description", "Arguments passed to the skill (optional)"}}}}},
                {"required", Json::array({"name"})}};
}

// Unreadable arguments or an unknown skill count as not mutating, because execute answers both
// with an error before anything is expanded.
bool UseSkillTool::is_mutating(std::string_view arguments) const {
    const SkillHandle skill = use_skill_target(*registry_, arguments);
    return skill && !embedded_commands(*skill).empty();
}

boost::asio::awaitable<kernel::ToolResult> UseSkillTool::execute(std::string arguments,
                                                                 const kernel::ToolContext& context) {
    namespace d = skill_tools_detail;
    auto parsed = d::read_use_args(arguments);
    if (!parsed)
        co_return d::error_result("use_skill: invalid arguments: " + parsed.error().to_string() +
                                  ". Expected {\"name\":\"<skill>\"}.");
    const SkillHandle skill = registry::resolve(*registry_, parsed->name);
    if (!skill) co_return d::error_result(d::not_found_text(*registry_, parsed->name));

    // Stays empty whether the expansion returns an error or throws, so both end in the same error
    // text below.
    std::optional<std::string> expanded;
    try {
        // Embedded commands take the shell tool's own default time limit.
        SkillCommandRunner run =
            shell_command_runner(context.working_dir, std::chrono::seconds(tools::kDefaultBashTimeout));
        // A cancelled call stops waiting at once; dropping the running command kills its whole tree.
        auto expanding = async::with_cancel(
            context.cancel, expand_skill_with_commands(skill, std::move(parsed->arguments), "", std::move(run)));
        // The awaitable is move-only and can be awaited once. The skill arguments were moved into
        // it, so `parsed->arguments` must not be used from here on.
        Result<std::string> done = co_await std::move(expanding);
        if (done) expanded = std::move(*done);
    } catch (const std::exception&) {
        expanded.reset();
    }
    if (!expanded) co_return d::error_result("use_skill: expansion task failed");
    // When there is a reminder, it goes ahead of the instructions, separated by a blank line.
    std::optional<std::string> reminder = skill_location_reminder(*skill);
    co_return d::text_result(reminder ? *reminder + "\n\n" + *expanded : std::move(*expanded));
}

// Both tools hold the same registry, so skills loaded into it later become visible to both.
std::vector<kernel::ToolHandle> skill_tools(const SharedSkillRegistry& registry) {
    return {std::make_shared<UseSkillTool>(registry), std::make_shared<ListSkillsTool>(registry)};
}

void register_skill_tools(const kernel::ToolRegistry& tools, const SharedSkillRegistry& registry) {
    for (kernel::ToolHandle& tool : skill_tools(registry)) tools.insert(std::move(tool));
}

}  // namespace quorvel::capabilities::skills
