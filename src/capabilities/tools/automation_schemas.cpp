// The automation tools' descriptions and input schemas.
#include <nlohmann/json.hpp>

#include "capabilities/tools/automation_tools.hpp"

namespace quorvel::capabilities::tools::automation {

namespace automation_schema_detail {

using Json = nlohmann::ordered_json;

// Builds an object schema that refuses any key not listed in `properties`, as
// `additionalProperties` is false. Every record in this file goes through here, so none can accept
// a stray key. The ordered JSON type keeps the keys in the order they are assigned below.
Json closed_object(Json properties, Json required) {
    Json schema = Json::object();
    schema["type"] = "object";
    schema["properties"] = std::move(properties);
    // An empty list leaves the key out instead of writing `[]`. The schema for a tool without
    // arguments therefore holds just `type`, `properties` and `additionalProperties`.
    if (!required.empty()) schema["required"] = std::move(required);
    schema["additionalProperties"] = false;
    return schema;
}

// A string schema with a single permitted value, used as the tag that tells the schedule forms
// apart: `kind("daily")` gives `{"type":"string","enum":["daily"]}`.
Json kind(std::string_view name) { return Json{{"type", "string"}, {"enum", Json::array({name})}}; }

// Four closed alternatives, each with its own `kind` value, so a schedule can match one of them at
// most. `{"kind":"daily","time":"09:00"}` fits the first form; adding `weekday` to it fits none,
// because the daily form is closed and the weekly one wants another `kind`.
Json schedule_schema() {
    Json daily_time = {{"type", "string"}, {"description", "HH:MM in host local time"}};
    Json daily = closed_object(Json{{"kind", kind("daily")}, {"time", daily_time}}, Json::array({"kind", "time"}));
    Json weekly = closed_object(
        Json{{"kind", kind("weekly")},
             {"time", Json{{"type", "string"}}},
             {"weekday", Json{{"type", "integer"}, {"minimum", 1}, {"maximum", 7}}}},
        Json::array({"kind", "time", "weekday"}));
    Json hourly = closed_object(Json{{"kind", kind("hourly")}}, Json::array({"kind"}));
    Json interval = closed_object(
        Json{{"kind", kind("interval")}, {"every_minutes", Json{{"type", "integer"}, {"minimum", 1}}}},
        Json::array({"kind", "every_minutes"}));
    return Json{{"anyOf", Json::array({daily, weekly, hourly, interval})}};
}

// The whole stored task, as an update must send it back. `permission_mode` also admits `auto`,
// which the create schema does not offer. `last_run_at` and `last_status` may be null but may not
// be left out.
Json task_record_schema() {
    Json string = {{"type", "string"}};
    Json properties = {
        {"id", string},
        {"title", string},
        {"prompt", string},
        {"cwd", string},
        {"schedule", schedule_schema()},
        {"permission_mode", Json{{"type", "string"}, {"enum", Json::array({"plan", "accept_edits", "auto"})}}},
        {"notify", Json{{"type", "string"}, {"enum", Json::array({"off", "important", "all"})}}},
        {"enabled", Json{{"type", "boolean"}}},
        {"created_at", Json{{"type", "integer"}}},
        {"last_run_at", Json{{"type", Json::array({"integer", "null"})}}},
        {"last_status", Json{{"type", Json::array({"string", "null"})}}},
    };
    // The required list is taken from the properties themselves, so a property added above becomes
    // required without a second edit. This has to happen before `properties` is moved from in the
    // return.
    Json required = Json::array();
    for (const auto& [key, value] : properties.items()) required.push_back(key);
    return closed_object(std::move(properties), std::move(required));
}

}  // namespace automation_schema_detail

// Chosen by tool name; a name matching none of the three tests gets the delete text.
std::string AutomationTool::description() const {
    if (name_ == "schedule_create")
        return "Create an OS-scheduled independent task for the current project. Each occurrence starts a fresh "
               "session using the host default model. Uses execution-host local time, not browser time. If another "
               "time zone is requested, explain that only host-local scheduling is supported; do not silently "
               "approximate recurring DST rules. Requires explicit human approval unless the user configured schedule "
               "approval to inherit the current Auto mode; never claim success without a saved result. Use plan "
               "permissions by default; cron and one-shot rules are not supported.";
    if (name_ == "schedule_list")
        return "List this project's persisted automation tasks with revisions, registration status and estimated next "
               "time. Read before editing; registration error means the task is saved but may not run.";
    if (name_ == "schedule_update")
        return "Update a persisted automation task using its id and exact observed revision from schedule_list. Supply "
               "a complete task record retaining its id and cwd. Requires explicit approval unless the user configured "
               "schedule approval to inherit the current Auto mode; conflicts require a fresh read, not a blind retry.";
    return "Delete a scheduled task using its id and exact observed revision. Stops future triggers, retains execution "
           "sessions and run history, and does not cancel an active run. Requires explicit human approval unless the "
           "user configured schedule approval to inherit the current Auto mode.";
}

// Chosen by tool name like the description, but here the fallback is the empty object, which
// serves `schedule_list`.
nlohmann::ordered_json AutomationTool::input_schema() const {
    namespace d = automation_schema_detail;
    using Json = d::Json;
    const Json string = {{"type", "string"}};
    // Only three keys are required, so `permission_mode` may be omitted. There is no `cwd` key:
    // `execute` hands the context's working directory to the service separately.
    if (name_ == "schedule_create")
        return d::closed_object(
            Json{{"title", string},
                 {"prompt", string},
                 {"schedule", d::schedule_schema()},
                 {"permission_mode", Json{{"type", "string"}, {"enum", Json::array({"plan", "accept_edits"})}}}},
            Json::array({"title", "prompt", "schedule"}));
    // `expected` carries the observed revision and stands beside `task`, since the closed task
    // record has no key for it.
    if (name_ == "schedule_update")
        return d::closed_object(Json{{"task", d::task_record_schema()}, {"expected", string}},
                                Json::array({"task", "expected"}));
    if (name_ == "schedule_delete")
        return d::closed_object(Json{{"id", string}, {"expected", string}}, Json::array({"id", "expected"}));
    return d::closed_object(Json::object(), Json::array());
}

}  // namespace quorvel::capabilities::tools::automation
