// The JSON form of scheduled-task records: strict readers with exact messages, and the writer.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "schedule/task.hpp"

namespace quorvel::schedule {

// Where a task document comes from. A task file is read from its text (a position is added to
// every message and only white space may follow the task); a document parsed whole first also
// takes a schedule "kind" given as its index 0..5; a value held by a caller takes neither.
enum class TaskSource { file_text, parsed_document, held_value };

// Messages as "missing field `title` at line 3 column 1"; invalid_data errors.
Result<ScheduleTask> read_task_json(std::string_view text);
Result<ScheduleTask> read_task_value(const nlohmann::ordered_json& value, TaskSource source);

// Pretty-printed with two spaces, members in record order, no line break after the last brace.
std::string write_task_json(const ScheduleTask& task);
nlohmann::ordered_json task_to_json(const ScheduleTask& task);

// The invalid-type message for a null, a boolean or a string met where `expected` was wanted:
// "invalid type: null, expected internally tagged enum Schedule".
std::string schedule_type_error_null(std::string_view expected);
std::string schedule_type_error_bool(bool value, std::string_view expected);
std::string schedule_type_error_string(std::string_view value, std::string_view expected);

// "manual", "daily", "weekly", "hourly", "interval", "cron".
std::string_view schedule_kind_name(const Schedule& schedule);

}  // namespace quorvel::schedule
