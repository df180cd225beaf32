// What a shell command writes or removes, read from its text alone: the targets of output
// redirections and the operands of the file commands, or that they cannot be known statically.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::capabilities::shell::bash_workspace_gate {

struct WriteTargets {
    enum class Kind { NoWrites, Undetermined, Paths };
    Kind kind = Kind::NoWrites;
    std::vector<std::string> paths;  // for Paths: as written, quoting removed

    bool operator==(const WriteTargets&) const = default;
};

struct CommandIndex {
    bool found = false;
    std::size_t index = 0;
};

struct Operands {
    std::vector<std::string> operands;
    std::optional<std::string> target_dir;
};

WriteTargets write_targets(std::string_view command);
// None when some redirection target holds an expansion.
std::optional<std::vector<std::string>> redirect_targets(std::string_view command);
std::vector<std::string> split_segments(std::string_view command);
std::vector<std::string> tokenize(std::string_view segment);
CommandIndex command_index(const std::vector<std::string>& tokens);
std::string program_of(std::string_view token);
std::string unquote(std::string_view token);
// The word as the shell reads it: quotes removed and escaped characters taken literally.
std::string dequote(std::string_view token);
bool has_expansion(std::string_view text);
// None when an operand or the target directory holds an expansion.
std::optional<Operands> operands(const std::vector<std::string>& args);
// Some target (resolved against `base` when given) is a protected path.
bool any_protected(const std::vector<std::string>& targets, const std::optional<std::filesystem::path>& base,
                   const std::filesystem::path& user_data_dir);

}  // namespace quorvel::capabilities::shell::bash_workspace_gate
