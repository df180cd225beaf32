// Session folder layout and file paths.
#include "capabilities/session/paths.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/atomic_file.hpp"
#include "base/unique_fd.hpp"
#include "capabilities/session/files.hpp"
#include "capabilities/session/ids.hpp"
#include "capabilities/session/pin_trust.hpp"
#include "config/project_key.hpp"

namespace quorvel::capabilities::session {

namespace fs = std::filesystem;

namespace {

// Turns a working directory and a session id into the places where session data is kept.
// project_sessions_dir chooses a bucket, which is the project key unless project_bucket accepts a
// different id from the pin file. Session file paths all pass through sidecar_path, which
// validates the id before it becomes part of a file name. layout_path probes for the index on each
// call, so the same function yields a legacy path before a cut-over and a native one after it. Of
// these functions only pin_project_id, through its helper, creates files or folders.
std::string_view trim_space(std::string_view text) {
    constexpr std::string_view kSpace = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(kSpace);
    return text.substr(first, last - first + 1);
}

// Creates `path` with `contents` unless an entry of that name exists; links are never followed.
void write_new_file(const fs::path& path, std::string_view contents) {
    // Exclusive creation makes the existence test and the creation one step, so if another process
    // gets there first its file is kept and this call does nothing.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return;
    std::size_t done = 0;
    while (done < contents.size()) {
        // A write may take only part of the data, so the loop resumes at `done`; an interrupted
        // call is simply repeated.
        const ssize_t n = ::write(fd.get(), contents.data() + done, contents.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

bool is_project_hash(std::string_view text) {
    // Only hex digits pass, so accepted text holds no slash or dot and is always a single path
    // component.
    if (text.size() != 16) return false;
    for (char c : text) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

fs::path sessions_dir(const fs::path& user_data_dir) { return user_data_dir / "sessions"; }

fs::path project_id_file(const fs::path& working_dir, std::string_view project_dir_name) {
    return working_dir / fs::path(std::string(project_dir_name)) / "local" / "id";
}

std::string project_bucket(const fs::path& working_dir, std::string_view project_dir_name) {
    std::string key = config::project_key(working_dir);
    const fs::path file = project_id_file(working_dir, project_dir_name);
    auto text = read_file_limited(file, "project id", 4096);
    // A missing or unreadable pin is not an error; the computed key serves instead.
    if (!text) return key;
    const std::string_view pinned = trim_space(*text);
    if (!is_project_hash(pinned)) return key;
    // When the pin equals the key the result is the same either way, so the trust check and its
    // reading of the git index are skipped.
    if (pinned != key && !pin_is_trusted(working_dir, file)) return key;
    return std::string(pinned);
}

fs::path project_sessions_dir(const config::ProductDirs& dirs, const fs::path& working_dir) {
    return sessions_dir(dirs.user_data_dir) / project_bucket(working_dir, dirs.project_dir_name);
}

void pin_project_id(const fs::path& working_dir, std::string_view project_dir_name) {
    const std::string key = config::project_key(working_dir);
    const fs::path file = project_id_file(working_dir, project_dir_name);
    struct stat st {};
    // lstat looks at the entry itself, so even a dangling link counts as an existing pin and is
    // left alone.
    if (::lstat(file.c_str(), &st) == 0) return;
    // This must come before the folders are created, or they could be made on the far side of a
    // link.
    if (pin_folder_has_link(working_dir, file)) return;
    if (!create_directories(file.parent_path(), /*private_dirs=*/false)) return;
    // Written before the id file, so git already ignores the folder's contents when the id
    // appears.
    write_new_file(file.parent_path() / ".gitignore", "*\n");
    // The trailing newline is harmless because project_bucket trims the text before checking its
    // length.
    write_new_file(file, key + "\n");
}

Result<fs::path> sidecar_path(const fs::path& dir, std::string_view id, std::string_view extension) {
    QV_TRY(validate_session_id(id));
    return dir / (std::string(id) + "." + std::string(extension));
}

bool has_index(const fs::path& dir, std::string_view id) {
    auto path = sidecar_path(dir, id, "index");
    if (!path) return false;
    // Any lstat failure counts as no index, while a dangling link counts as one.
    struct stat st {};
    return ::lstat(path->c_str(), &st) == 0;
}

Result<fs::path> layout_path(const fs::path& dir, std::string_view id, std::string_view native_ext,
                             std::string_view legacy_ext) {
    // For id "abc", events_path gives abc.events if abc.index exists and abc.jsonl otherwise. An
    // invalid id has no index, and sidecar_path then returns the error.
    return sidecar_path(dir, id, has_index(dir, id) ? native_ext : legacy_ext);
}

// The native metadata file is the index itself, the very entry has_index tests, so creating it
// switches all the paths below to the native layout.
Result<fs::path> meta_path(const fs::path& dir, std::string_view id) { return layout_path(dir, id, "index", "meta"); }
Result<fs::path> events_path(const fs::path& dir, std::string_view id) { return layout_path(dir, id, "events", "jsonl"); }
Result<fs::path> ui_path(const fs::path& dir, std::string_view id) { return layout_path(dir, id, "ui", "ui.json"); }
Result<fs::path> todos_path(const fs::path& dir, std::string_view id) { return layout_path(dir, id, "todos", "todos.json"); }
Result<fs::path> rewind_path(const fs::path& dir, std::string_view id) { return layout_path(dir, id, "rewind", "rewind.json"); }
Result<fs::path> rewind_txn_path(const fs::path& dir, std::string_view id) {
    return layout_path(dir, id, "rewind.txn", "rewind.txn.json");
}

// These names do not depend on the layout, so native files can be addressed before an index
// exists.
Result<fs::path> index_path(const fs::path& dir, std::string_view id) { return sidecar_path(dir, id, "index"); }
Result<fs::path> native_events_path(const fs::path& dir, std::string_view id) { return sidecar_path(dir, id, "events"); }
Result<fs::path> snapshot_path(const fs::path& dir, std::string_view id) { return sidecar_path(dir, id, "snapshot"); }
// The lease and the lock below keep their paths across a cut-over, so holders before and after it
// meet on the same file.
Result<fs::path> lease_path(const fs::path& dir, std::string_view id) { return sidecar_path(dir, id, "lease"); }
Result<fs::path> meta_lock_path(const fs::path& dir, std::string_view id) { return sidecar_path(dir, id, "meta.lock"); }
Result<fs::path> legacy_json_path(const fs::path& dir, std::string_view id) { return sidecar_path(dir, id, "json"); }

}  // namespace quorvel::capabilities::session
