// Task files of a schedule store: one "<id>.json" per task, loaded with a revision and written
// atomically under the store's lock with an optimistic revision check.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "schedule/task.hpp"

namespace quorvel::schedule {

struct StoredTask {
    ScheduleTask task;
    std::string revision;  // lower-case hex SHA-256 of the file's bytes
};

// "invalid task id" unless `id` passes the identifier rule; then root/"<id>.json".
Result<std::filesystem::path> task_path(const std::filesystem::path& root, std::string_view id);
std::string revision_of(std::string_view bytes);

// Errors: "invalid task id" (before any file access), "cannot read scheduled task",
// "invalid scheduled task data" (each over its cause), "task identity does not match its filename".
Result<StoredTask> load_task(const std::filesystem::path& root, std::string_view id);

// Validates, then creates (no expected revision: "task already exists" when the file exists) or
// updates ("task changed; reload before editing" on a stale revision; an equal task is not
// rewritten). The file is written 0600 through the atomic writer under ".catalog.lock".
Result<StoredTask> save_task(const std::filesystem::path& root, const ScheduleTask& task,
                             const std::optional<std::string>& expected_revision);

}  // namespace quorvel::schedule
