// The sensitive-location policy: environment files, SSH and cloud credentials, key stores and the
// product's own stored logins, tested on a tool call's argument text and on single paths.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capabilities/shell/syntax_tree.hpp"

namespace quorvel::config {
struct ProductDirs;
}

namespace quorvel::capabilities::shell::sensitive_path {

inline constexpr std::size_t kMaxFollowedDirs = 64;

// The credential files of a directory, lower-cased with "/" separators; empty for an empty directory.
std::vector<std::string> credential_files(const std::filesystem::path& dir);

// Immutable and shared wherever a tool set or a policy is assembled.
class SensitivePaths {
public:
    explicit SensitivePaths(const config::ProductDirs& dirs);

    const std::filesystem::path& data_dir() const { return data_dir_; }
    const std::vector<std::string>& credential_file_texts() const { return *credential_files_; }

    // A text, normally the JSON arguments of a tool call, names a sensitive location.
    bool is_sensitive(std::string_view text) const;
    bool is_sensitive_path(const std::filesystem::path& path) const;
    // `is_sensitive` of the argument text {"path": <path>}, without building and reading the JSON
    // text when the path needs no escaping there: a search asks it for every file it meets.
    bool is_sensitive_path_argument(const std::filesystem::path& path) const;

private:
    bool has_fragment(std::string_view lowered) const;

    std::filesystem::path data_dir_;
    std::shared_ptr<const std::vector<std::string>> credential_files_;
};

bool is_product_credential_file(const std::filesystem::path& path, const std::filesystem::path& dir);
// The path arguments of a tool call: "file_path", "path", then the texts of "file_paths".
std::vector<std::string> extract_target_paths(std::string_view arguments);
bool is_plain_operand(std::string_view word);
std::string command_basename(std::string_view word);
// The files read through "<"; none when the command does not parse.
std::optional<std::vector<std::string>> input_redirect_targets(std::string_view command);
std::optional<std::vector<std::string>> input_redirect_targets(const bash_syntax::SyntaxTree& tree);
// The compact JSON object {"path": <path>} the path checks test.
std::string path_json(const std::filesystem::path& path);

}  // namespace quorvel::capabilities::shell::sensitive_path
