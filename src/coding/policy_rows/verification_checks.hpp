// What the verification cadence counts: a command that checks code, an edit inside the
// workspace, and a documentation file whose edit needs no check.
#pragma once

#include <optional>
#include <string_view>

namespace quorvel::coding::policy_rows {

// Whether some piece of the command line (split at '&', ';' and '|') runs a checker: anything but
// read-only inspection, file changes, downloads and package installation. Case-sensitive.
bool is_verification_command(std::string_view command);

// Whether `path` lies in `working_dir`, both normalised lexically; a relative path is taken from
// `working_dir`, "~" and "~/..." from `home`. Counts as inside: an empty path, a relative working
// directory, and a "~" path when `home` is absent.
bool is_in_workspace(std::string_view path, std::string_view working_dir, std::optional<std::string_view> home);

// Prose and data files (Markdown, plain text, reStructuredText, AsciiDoc, Org, CSV, TSV, logs).
bool is_doc_path(std::string_view path);

}  // namespace quorvel::coding::policy_rows
