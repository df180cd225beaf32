// Whether a pinned project id that differs from the path key may be trusted: pins this program
// writes are never tracked by git, so a tracked one came with a cloned repository.
#pragma once

#include <filesystem>

namespace quorvel::capabilities::session {

// True when a folder between `working_dir` and `id_file` is a link: a repository can commit a
// link in the pin folder's place to a pin the index lists under another name, to another
// checkout's pin, or to a folder it wants files written into.
bool pin_folder_has_link(const std::filesystem::path& working_dir, const std::filesystem::path& id_file);

// False (with a warning logged) when `id_file` is tracked by the git repository around
// `working_dir` or a folder on the way to it from `working_dir` is a link; the answer is kept per working directory for the life of the process.
bool pin_is_trusted(const std::filesystem::path& working_dir, const std::filesystem::path& id_file);

}  // namespace quorvel::capabilities::session
