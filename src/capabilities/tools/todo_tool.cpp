// The todowrite tool: its description, schema and the checks of one call.
#include "capabilities/tools/todo_tool.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <tuple>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "capabilities/session/todo_sidecar.hpp"
#include "capabilities/tools/todo_replay.hpp"

namespace quorvel::capabilities::tools {

namespace todo_tool_detail {

using Json = nlohmann::ordered_json;

kernel::ToolResult refused(std::string text) { return kernel::ToolResult{{}, std::move(text), {}, true}; }
kernel::ToolResult answered(std::string text) { return kernel::ToolResult{{}, std::move(text), {}, false}; }

// Null means the value is not an object or lacks the key; a key holding JSON null still gives a
// pointer. The pointer goes into value and lives no longer than it does.
const Json* member(const Json& value, const char* key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

// The sequence number of the record carrying the call whose arguments equal `value`, newest first.
std::optional<std::uint64_t> plan_position(const std::vector<todo::EventRecord>& records, const Json& value) {
    // Newest first, so a plan sent twice in the same words is found at its latest call.
    for (auto r = records.rbegin(); r != records.rend(); ++r) {
        const auto* a = std::get_if<kernel::session::ev::AssistantMessage>(&r->event);
        if (!a) continue;
        for (const kernel::ToolCall& call : a->tool_calls) {
            if (!todo::is_todo_call_name(call.name)) continue;
            // Compares parsed values, so differences in whitespace do not matter; logged calls
            // that do not parse are passed over.
            auto logged = todo::parse_todo_args(call.arguments);
            if (logged && *logged == value) return r->seq;
        }
    }
    return std::nullopt;
}

// The list this call edits: the logged list, with the earlier todo calls of the same reply
// applied, whose results are logged only after the step. `logged` counts the logged list's tasks.
struct KnownList {
    std::size_t logged = 0;
    todo::TodoList list;
};

KnownList known_list(const std::vector<todo::EventRecord>& records, std::string_view call_id) {
    KnownList known{0, todo::collect_todo_sources(records).todos};
    known.logged = known.list.size();
    // Without an id the call cannot be placed among its reply's calls, so the logged list alone
    // counts.
    if (call_id.empty()) return known;
    todo::TodoList& list = known.list;
    // Searches backwards because an id may recur in older replies; the newest reply holding it is
    // taken as the one being executed, and the break below keeps older ones out.
    for (auto r = records.rbegin(); r != records.rend(); ++r) {
        const auto* a = std::get_if<kernel::session::ev::AssistantMessage>(&r->event);
        if (!a) continue;
        auto own = std::find_if(a->tool_calls.begin(), a->tool_calls.end(),
                                [&](const kernel::ToolCall& c) { return c.id == call_id; });
        if (own == a->tool_calls.end()) continue;
        // Results of this reply's calls come after it. Keyed by turn and round too: providers that
        // number calls per reply reuse their ids.
        using AnsweredKey = std::tuple<std::uint64_t, std::uint32_t, std::string_view>;
        std::set<AnsweredKey> answered;
        // base() of a reverse iterator is the forward position right after the record it points
        // to, so the scan covers just the records that follow the reply.
        for (auto later = r.base(); later != records.end(); ++later)
            if (const auto* t = std::get_if<kernel::session::ev::ToolResultLogged>(&later->event))
                answered.insert(AnsweredKey{t->turn, t->round, t->call_id});
        // Stops at the call itself: in a reply of plan, add, update, the update sees the plan and
        // the add, while the add sees only the plan.
        for (auto c = a->tool_calls.begin(); c != own; ++c) {
            // An answered call is skipped because the logged list already reflects it if it
            // succeeded, and must not reflect it if it failed; applying it again could add a task
            // twice.
            if (!todo::is_todo_call_name(c->name) || answered.count(AnsweredKey{a->turn, a->round, c->id})) continue;
            if (auto plan = todo::parse_todo_plan(c->arguments)) list = std::move(*plan);
            else todo::apply_todo_action(list, c->arguments);
        }
        break;
    }
    return known;
}

// The list goes into every request in this form, and is stored beside the session under the same
// bound: a larger one is refused rather than carried.
std::optional<kernel::ToolResult> refuse_if_too_large(const todo::TodoList& list) {
    // Measures bytes of the same rendering that an accepted plan is answered with, not characters
    // or tasks. A list of exactly the limit passes.
    const std::size_t bytes = todo::render_todo_list(list, /*unicode=*/false).size();
    if (bytes <= capabilities::session::kTodoSidecarLimit) return std::nullopt;
    return refused("todowrite: the list is too large (" + std::to_string(bytes) + " bytes; at most " +
                   std::to_string(capabilities::session::kTodoSidecarLimit) + ").");
}

}  // namespace todo_tool_detail

// This text is the model's guide to the two forms that run accepts, so a change to field names,
// status words or the 1-based numbering has to be made in both.
std::string todowrite_description() {
    return "Create and maintain a structured task list for the current coding session. Call it in one of TWO ways:\n"
           "• PLAN / RE-PLAN — send the FULL list: "
           "`{\"todos\":[{\"content\":\"…\",\"status\":\"pending|in_progress|completed\"}]}` (REPLACES the previous "
           "list). Use when the work has multiple requests, phases, files, dependencies, ambiguity, or requires "
           "investigation followed by changes. Also use it for a non-trivial refactor even when the exact steps emerge "
           "during exploration. The initial list covers the complete work from investigation and architecture/module "
           "design through implementation and verification where relevant — not only the next action. SKIP only for a "
           "genuinely simple single edit, an informational question, or a one-command ask.\n"
           "• UPDATE ONE ITEM (preferred after the initial plan — do NOT resend the whole list): "
           "`{\"action\":\"update\",\"id\":N,\"status\":\"in_progress|completed|pending\"}` changes ONE task (`id` is "
           "its number in the list, e.g. `#3`); `{\"action\":\"add\",\"content\":\"…\"}` appends a new pending task. "
           "The MOMENT you START a task set it `in_progress`; the MOMENT it is actually done (verified) set it "
           "`completed`.\n"
           "Each task is ONE specific, verifiable action with a concrete outcome a later turn can execute without "
           "re-planning — write `add error handling to load_config`, not `handle errors`, `task 1`, or `处理功能`. Keep "
           "EXACTLY ONE task `in_progress` at a time (enforced automatically). Mark a task `completed` ONLY after the "
           "work is actually done, never on intent. When planning from detailed user guidance, use todo_sources list to "
           "identify the original message(s) and attach source_seqs to the full plan. Never copy the patch into a task "
           "title or guess the most recent message as its source. Incremental updates preserve these batch references.";
}

nlohmann::ordered_json todowrite_schema() {
    using Json = todo_tool_detail::Json;
    const Json statuses = Json::array({"pending", "in_progress", "completed"});
    Json item = Json::object();
    item["type"] = "object";
    item["properties"] = Json::object();
    item["properties"]["content"] = {{"type", "string"}, {"description", "Brief, actionable task description."}};
    item["properties"]["status"] = {{"type", "string"}, {"enum", statuses}, {"description", "Task status."}};
    item["required"] = Json::array({"content", "status"});

    Json properties = Json::object();
    properties["todos"] = {{"type", "array"},
                           {"description",
                            "PLAN/RE-PLAN: the full task list — REPLACES the previous list. Omit when using "
                            "action=add/update; their empty default array is ignored."},
                           {"items", item}};
    properties["action"] = {
        {"type", "string"},
        {"enum", Json::array({"add", "update"})},
        {"description", "UPDATE ONE ITEM (do NOT resend the whole list): `add` a task, or `update` one task's status."}};
    properties["id"] = {{"type", "integer"},
                        {"description", "For action=update: the 1-based task number to change (as shown, e.g. #3)."}};
    properties["status"] = {
        {"type", "string"}, {"enum", statuses}, {"description", "For action=update: the new status."}};
    properties["content"] = {{"type", "string"}, {"description", "For action=add: the new task description."}};
    properties["source_seqs"] = {
        {"type", "array"},
        {"items", {{"type", "integer"}}},
        {"maxItems", 4},
        {"description",
         "For a full plan: exact original user-message sequences returned by todo_sources list. Links this batch to "
         "original guidance without copying it. Omit for legacy/no-source plans; incremental edits retain the batch's "
         "existing sources."}};
    // No top-level field is marked required, because a plan and an edit have no mandatory one in
    // common; run tells them apart and refuses a call that is neither.
    Json schema = Json::object();
    schema["type"] = "object";
    schema["properties"] = std::move(properties);
    return schema;
}

nlohmann::ordered_json TodoWriteTool::input_schema() const { return todowrite_schema(); }

// The id is needed twice: run uses it to find the call in the log, and the result, which run
// leaves without one, has to carry it.
boost::asio::awaitable<kernel::ToolResult> TodoWriteTool::execute(std::string arguments,
                                                                   const kernel::ToolContext& context) {
    kernel::ToolResult result = run(arguments, context.call_id);
    result.call_id = context.call_id;
    co_return result;
}

kernel::ToolResult TodoWriteTool::run(std::string_view arguments, std::string_view call_id) const {
    namespace ttd = todo_tool_detail;
    using ttd::Json;
    auto parsed = todo::parse_todo_args(arguments);
    if (!parsed) return ttd::refused(parsed.error().message());
    const Json& value = *parsed;
    const bool incremental = todo::is_incremental_action(value);

    if (ttd::member(value, "source_seqs")) {
        auto sources = todo::parse_source_seqs(value);
        if (!sources) return ttd::refused(sources.error().message());
        // An empty array counts as no sources, so it passes this block even on an edit or without
        // log access.
        if (!sources->empty()) {
            if (incremental) return ttd::refused("source_seqs belongs to a full plan, not an incremental edit");
            if (!sources_) return ttd::refused("source access is unavailable");
            std::optional<kernel::ToolResult> refusal;
            auto visited = sources_->visit([&](const TodoSourceSnapshot& session) {
                // The position comes from this call's own record, which therefore has to be in the
                // log before the tool runs; otherwise the plan is refused.
                const std::optional<std::uint64_t> position = ttd::plan_position(session.records, value);
                if (!position) {
                    refusal = ttd::refused("the source plan has no executing call in this session");
                    return;
                }
                auto valid = todo::validate_sources(session.records, *position, *sources);
                if (!valid) refusal = ttd::refused(valid.error().message());
            });
            // After a failed visit refusal is empty, so without this check the plan would go
            // through with its sources unchecked.
            if (!visited) return ttd::refused(visited.error().message());
            if (refusal) return std::move(*refusal);
        }
    }

    // A bare array is taken as a plan too; member gives null for it, so it can carry neither
    // source_seqs nor an action.
    const bool has_todos = value.is_array() || ttd::member(value, "todos") != nullptr;
    if (has_todos && !incremental) {
        auto plan = todo::parse_todo_plan(arguments);
        if (!plan) return ttd::refused(plan.error().message());
        for (const todo::TodoItem& item : *plan) {
            auto checked = todo::check_not_placeholder(item.content);
            if (!checked) return ttd::refused(checked.error().message());
        }
        if (auto refusal = ttd::refuse_if_too_large(*plan)) return std::move(*refusal);
        return ttd::answered(todo::render_todo_list(*plan, /*unicode=*/false));
    }

    const Json* action = ttd::member(value, "action");
    if (!action || !action->is_string())
        return ttd::refused(
            "todowrite: provide either `todos` (full list to plan) or `action` (add|update one item).");
    const std::string& word = action->get_ref<const std::string&>();
    if (word == "add") {
        // Missing, non-string and blank content all end as an empty view and share one refusal;
        // the type is tested first because get_ref throws on a mismatch.
        const Json* content = ttd::member(value, "content");
        const std::string_view task =
            content && content->is_string() ? quorvel::text::trim(content->get_ref<const std::string&>()) : std::string_view();
        if (task.empty()) return ttd::refused("todowrite: `add` needs non-empty `content`.");
        auto checked = todo::check_not_placeholder(task);
        if (!checked) return ttd::refused(checked.error().message());
        // The edit is tried on a rebuilt copy to learn the size it would lead to. Without log
        // access, or when the visit fails, the add is answered without this check.
        if (sources_) {
            std::optional<kernel::ToolResult> refusal;
            auto visited = sources_->visit([&](const TodoSourceSnapshot& session) {
                todo::TodoList list = ttd::known_list(session.records, call_id).list;
                todo::apply_todo_action(list, arguments);
                refusal = ttd::refuse_if_too_large(list);
            });
            if (visited && refusal) return std::move(*refusal);
        }
        return ttd::answered("Added task: " + std::string(task));
    }
    if (word == "update") {
        const Json* id = ttd::member(value, "id");
        // A JSON 3 is stored as unsigned; a signed value counts only from 0 up. So -1 is refused,
        // and so are 3.0 and "3", which are a float and a string.
        if (!id || !(id->is_number_unsigned() || (id->is_number_integer() && id->get<std::int64_t>() >= 0)))
            return ttd::refused("todowrite: `update` needs an `id` (the task number).");
        const std::uint64_t number = id->is_number_unsigned() ? id->get<std::uint64_t>()
                                                              : static_cast<std::uint64_t>(id->get<std::int64_t>());
        const Json* status = ttd::member(value, "status");
        // Stays null for a missing or non-string status. The answer at the end dereferences it, so
        // parse_status_word has to turn down null.
        const std::string* word_sent = status && status->is_string() ? &status->get_ref<const std::string&>() : nullptr;
        if (!todo::parse_status_word(word_sent) || number == 0)
            return ttd::refused("todowrite: `update` needs a `status` of pending|in_progress|completed.");
        // With the log at hand an update of a task that does not exist is refused instead of
        // acknowledged: the rebuilt list would ignore it.
        if (sources_) {
            // Stays empty unless the callback runs; with a failed visit the update is acknowledged
            // without the count or size check.
            std::optional<std::size_t> tasks;
            std::optional<kernel::ToolResult> refusal;
            auto visited = sources_->visit([&](const TodoSourceSnapshot& session) {
                ttd::KnownList known = ttd::known_list(session.records, call_id);
                // The earlier calls applied here have no result yet, so a number valid in either
                // list passes. With 5 logged tasks and an earlier plan of 2 in the same reply, the
                // bound is 5: #4 passes, #6 is refused.
                tasks = std::max(known.logged, known.list.size());
                todo::apply_todo_action(known.list, arguments);
                refusal = ttd::refuse_if_too_large(known.list);
            });
            // Tested before the size, so a missing task is named even when the list is also too
            // large.
            if (visited && tasks && number > *tasks)
                return ttd::refused("todowrite: there is no task #" + std::to_string(number) + " (the list has " +
                                    std::to_string(*tasks) + " tasks).");
            if (visited && refusal) return std::move(*refusal);
        }
        return ttd::answered("#" + std::to_string(number) + " → " + *word_sent);
    }
    return ttd::refused("todowrite: `action` must be `add` or `update`.");
}

}  // namespace quorvel::capabilities::tools
