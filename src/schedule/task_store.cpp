// Loading and saving scheduled-task files.
#include "schedule/task_store.hpp"

#include "base/atomic_file.hpp"
#include "base/lock_file.hpp"
#include "base/read_file.hpp"
#include "base/utf8.hpp"
#include "config/home.hpp"
#include "schedule/task_json.hpp"
#include "schedule/task_rules.hpp"

namespace quorvel::schedule {
namespace fs = std::filesystem;

// Keeps each scheduled task in its own JSON file and uses a digest of the file's bytes as its
// revision. Loading and saving both take their path from task_path, so an id that breaks the
// identifier rule stops there. A save checks the task, takes the store's lock, compares with what
// is on disk and only then writes. The revision returned by a load or a save is what the caller
// passes back as expected_revision for the next update.
Result<fs::path> task_path(const fs::path& root, std::string_view id) {
    if (!valid_id(id)) return Error(ErrorKind::invalid_data, "invalid task id");
    return root / (std::string(id) + ".json");
}

// Taken over the raw bytes, so reformatting a file by hand changes its revision even when the task
// stays equal.
std::string revision_of(std::string_view bytes) { return config::text_digest(bytes); }

namespace task_store_detail {

// JSON holds only UTF-8: the first text member that is not, by its key (times and the other
// words are checked by the rules already).
std::optional<std::string_view> non_utf8_member(const ScheduleTask& task) {
    // A null pointer marks an absent optional member and is skipped below. The returned key views
    // a string literal, so it outlives this table.
    const std::pair<std::string_view, const std::string*> texts[] = {
        {"title", &task.title}, {"prompt", &task.prompt}, {"cwd", &task.cwd},
        {"source_session", task.follow_up ? &task.follow_up->source_session : nullptr},
        {"model", task.follow_up ? &task.follow_up->model : nullptr},
        {"context", task.follow_up && task.follow_up->context ? &*task.follow_up->context : nullptr},
        {"last_status", task.last_status ? &*task.last_status : nullptr},
    };
    for (const auto& [key, text] : texts) {
        if (text && !utf8::is_valid(*text)) return key;
    }
    return std::nullopt;
}

}  // namespace task_store_detail

Result<StoredTask> load_task(const fs::path& root, std::string_view id) {
    fs::path path = QV_TRY(task_path(root, id));
    auto read = read_regular_file(path);
    if (!read) return std::move(read).error().context("cannot read scheduled task");
    std::string bytes = std::move(read).value();
    auto task = read_task_json(bytes);
    if (!task) return std::move(task).error().context("invalid scheduled task data");
    // A copy of "a.json" named "b.json" still holds id "a"; accepting it would make a later save
    // go to "a.json", because save_task builds its path from the task's id.
    if (task->id != id) return Error(ErrorKind::invalid_data, "task identity does not match its filename");
    return StoredTask{std::move(task).value(), revision_of(bytes)};
}

Result<StoredTask> save_task(const fs::path& root, const ScheduleTask& task,
                             const std::optional<std::string>& expected_revision) {
    if (auto fault = validate_task(task)) return Error(ErrorKind::invalid_data, std::move(*fault));
    // Written out, such a text would be stored altered while the caller is told it was saved.
    if (auto key = task_store_detail::non_utf8_member(task))
        return Error(ErrorKind::invalid_data, "task field `" + std::string(*key) + "` is not valid UTF-8");
    fs::path path = QV_TRY(task_path(root, task.id));
    // The lock file lives in root, so the directory has to exist before the lock is taken. The
    // path was built first, so a bad id creates nothing.
    QV_TRY(create_directories(root, /*private_dirs=*/true));
    // Held until return, covering both the comparison and the write; otherwise two savers with the
    // same revision could both pass the check and one edit would be lost. load_task takes no lock
    // itself, so it can be called under this one.
    auto lock = QV_TRY(LockFile::acquire(root / ".catalog.lock"));
    if (expected_revision) {
        StoredTask current = QV_TRY(load_task(root, task.id));
        // Tested before equality, so a stale caller gets the error even if its task matches the
        // disk.
        if (current.revision != *expected_revision)
            return Error(ErrorKind::invalid_data, "task changed; reload before editing");
        if (current.task == task) return current;
    } else {
        std::error_code ec;
        // symlink_status does not follow links, so a dangling link also counts as existing. A
        // status error other than a missing file refuses the creation too.
        if (fs::symlink_status(path, ec).type() != fs::file_type::not_found || (ec && ec != std::errc::no_such_file_or_directory))
            return Error(ErrorKind::invalid_data, "task already exists");
    }
    std::string bytes = write_task_json(task);
    AtomicWriteOptions options;
    options.private_file = true;
    QV_TRY(write_file_atomic(path, bytes, options));
    (void)lock;
    return StoredTask{task, revision_of(bytes)};
}

}  // namespace quorvel::schedule
