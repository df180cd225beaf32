// Rules every launch applies to the parsed command line before anything is started.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "cli/cli.hpp"

namespace quorvel::cli {

// The value of the first "--lang X" or "--lang=X" among `args` (the words after the program
// path); a "--lang" with nothing after it gives none.
std::optional<std::string> early_language(const std::vector<std::string>& args);

// The largest prompt file: what one stored session event can hold.
inline constexpr std::size_t kPromptFileLimit = 16777216;

// A file's text, refused when it is not UTF-8 or longer than the limit. Pipes and process
// substitutions are read too.
Result<std::string> read_utf8_file(const std::filesystem::path& path);

// `text` when given (refused when blank), else the content of `file` when given (refused when it
// cannot be read or is blank), else none. Accepted texts come back untrimmed.
Result<std::optional<std::string>> resolve_system_prompt_override(const std::optional<std::string>& text,
                                                                  const std::optional<std::filesystem::path>& file);

// `dir` made absolute against the current directory (unchanged when that fails); without `dir`
// the current directory, or "." when it cannot be read.
std::filesystem::path resolve_project_dir(const std::optional<std::filesystem::path>& dir);

// The error for options that only the coding session takes, given together with a subcommand.
std::optional<Error> root_flags_error(const Cli& cli, bool has_prompt_override);

// Whether the process runs with administrator rights: its effective user is root.
bool running_as_administrator();

struct ResumeTarget {
    enum class Kind { none, most_recent, named };
    Kind kind = Kind::none;
    std::string query;  // the id or name, for `named`
    bool operator==(const ResumeTarget&) const = default;
};

// `--resume`, else the `resume` subcommand's session (the most recent one without), else the most
// recent one with `--continue`, else none.
ResumeTarget resume_target(const Cli& cli);

}  // namespace quorvel::cli
