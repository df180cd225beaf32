// The memory tool's identity: description, schema, approval switch, and the call on the blocking pool.
#include "capabilities/tools/memory_tool.hpp"

#include <nlohmann/json.hpp>

#include "base/async/runtime.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace quorvel::capabilities::tools {

namespace memory_tool_detail {

// Describes the memory tool to the model, decides whether a call needs approval, and passes calls
// on to a blocking thread. The description and schema tell the model what it may send, but the
// rules on which arguments go with which action are enforced later by run_memory_call. is_mutating
// looks at the raw arguments on its own, before and apart from that parsing. execute gathers what
// the call needs from the tool and its context, so that the job can run without either.
constexpr std::string_view kDescription =
    "Persist a durable, non-obvious learning about the user or THIS project so future sessions remember it. "
    "Use `action:\"remember\"` when the user states a lasting preference, corrects you in a way that should stick, "
    "or you discover a non-obvious project convention/quirk. "
    "Use `action:\"forget\"` to drop entries matching a keyword, and `action:\"list\"` to review current memory. "
    "DO NOT record: obvious facts, standard tool/language behavior, anything already in AGENTS.md/.quorvel.md, "
    "verbose explanations, or session-specific one-offs. "
    "Keep each entry to one concise line. "
    "Entries have IDs and optional topic/source metadata. "
    "Use update with an ID to correct content or metadata, pin with pinned:true|false to change budget priority, "
    "and deprecate with an ID to retain an obsolete entry without injecting it. "
    "Use list with topic/status to filter. "
    "Optional ttl_days on remember/update sets an expiry; clear_expiry removes it on update. "
    "Expired entries remain stored but are excluded from new session injection, even when pinned. "
    "List with expired or expiring_within_days to review. "
    "Unrelated edits never renew expiry. "
    "Exact ID mutations affect only the requested scope (project by default). "
    "Updating disk memory does not rewrite the current session's injected context.";

using Json = nlohmann::ordered_json;

// For properties whose schema needs no more than a type; limits on them are left to the
// description text and the checks made during the call.
Json typed(std::string_view type, std::string_view description) {
    return Json{{"type", type}, {"description", description}};
}

// The values are plain strings, so each list given here has to match what the call's own checks
// accept.
Json with_enum(std::string_view description, std::initializer_list<std::string_view> values) {
    Json out = {{"type", "string"}, {"enum", Json::array()}, {"description", description}};
    for (std::string_view v : values) out["enum"].push_back(v);
    return out;
}

// The same bounds as in_days_range, which checks the value again when the call runs. Change both
// together.
Json days(std::string_view description) {
    return Json{{"type", "integer"}, {"minimum", 1}, {"maximum", 36500}, {"description", description}};
}

}  // namespace memory_tool_detail

// An unset variable means no approval. Case and surrounding blanks are ignored, so " TRUE " turns
// it on, while any other word, such as "y", leaves it off.
bool memory_approval_on(const EnvSnapshot& env) {
    const auto value = env.get("QUORVEL_MEMORY_APPROVAL");
    if (!value) return false;
    const std::string lower = text::ascii_lower(text::trim_ascii(*value));
    return lower == "1" || lower == "true" || lower == "on" || lower == "yes";
}

std::string MemoryTool::description() const { return std::string(memory_tool_detail::kDescription); }

nlohmann::ordered_json MemoryTool::input_schema() const {
    using namespace memory_tool_detail;
    // The JSON type is an ordered one, so the properties reach the model in the order they are
    // added here.
    Json properties = Json::object();
    properties["action"] = with_enum("remember; list/filter; exact update, pin or deprecate by ID; or explicit keyword deletion",
                                     {"remember", "forget", "list", "update", "pin", "deprecate"});
    properties["content"] = typed("string", "The concise fact to remember (required for action=remember)");
    properties["keyword"] = typed("string", "Substring of entries to remove (required for action=forget)");
    properties["id"] = typed("string", "Exact ID from list; required for update/pin/deprecate");
    properties["topic"] =
        typed("string", "Topic for remember/update or exact topic filter for list; empty string clears on update");
    properties["source"] =
        typed("string", "Optional provenance, such as a document or session reference; empty string clears on update");
    properties["status"] = with_enum("Update state or list filter. Only active entries are injected.",
                                     {"active", "outdated", "deprecated"});
    properties["ttl_days"] =
        days("Set/renew expiry from this explicit write; remember/update only. Unrelated edits never renew.");
    properties["clear_expiry"] = typed("boolean", "Remove expiry on update; mutually exclusive with ttl_days");
    properties["expired"] = typed("boolean", "List only entries whose expiry has passed");
    properties["expiring_within_days"] = days("List active entries expiring in the next N days; exclusive with expired");
    properties["pinned"] = typed("boolean", "Prioritize this active entry within the shared prompt budget");
    // Must list the same names as the scope check in run_memory_call, which refuses others.
    properties["scope"] = with_enum(
        "project (default) = this repo only; local = this repo on this machine only (not committed); global = all "
        "projects",
        {"project", "local", "global"});
    // Just the action is required, because what else is needed depends on it: content for
    // remember, keyword for forget, an ID for update, pin and deprecate. The explicit array keeps
    // the single name a list.
    return Json{{"type", "object"}, {"properties", std::move(properties)}, {"required", Json::array({"action"})}};
}

bool MemoryTool::is_mutating(std::string_view arguments) const {
    // With approval switched off no call counts as mutating, not even forget.
    if (!approval_) return false;
    auto parsed = json::parse(arguments);
    // Arguments that can't be read are treated as a change, so doubt leads to a question and not
    // to a silent write.
    if (!parsed || !parsed->is_object()) return true;
    auto action = parsed->find("action");
    // Everything but the exact action "list" is a change. A missing action, one that isn't a
    // string, and "List" with a capital all count as mutating.
    return action == parsed->end() || !action->is_string() || action->get<std::string>() != "list";
}

boost::asio::awaitable<kernel::ToolResult> MemoryTool::execute(std::string arguments,
                                                               const kernel::ToolContext& context) {
    memory::LockWait wait;
    // The job gets a pointer to the clock, which the tool itself holds by reference, so the clock
    // must outlive a running job.
    wait.clock = &clock_;
    wait.cancel = context.cancel;
    // Paths, arguments and directory are captured by value, since the job runs on another thread.
    // The time is taken now, so waiting for a thread or for the file lock doesn't shift timestamps
    // or expiry. A fixed project root wins over the agent's working directory.
    auto job = [paths = paths_, arguments = std::move(arguments), dir = project_root_.value_or(context.working_dir),
                now = clock_.wall_now(), wait = std::move(wait)] { return run_memory_call(paths, arguments, dir, now, wait); };
    kernel::ToolResult result = co_await async::spawn_blocking(std::move(job));
    // run_memory_call is not given the context, so the call id has to be attached here.
    result.call_id = context.call_id;
    co_return result;
}

}  // namespace quorvel::capabilities::tools
