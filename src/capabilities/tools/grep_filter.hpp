// The grep tool's per-file skip filter and its smart-case rule.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "capabilities/shell/sensitive_paths.hpp"

namespace quorvel::capabilities::tools::grep {

// Case-insensitive unless the pattern holds an uppercase letter of its own: A to Z, or from
// U+00C0 on any Unicode uppercase character. Escapes (\S, \W, \D, \p{Lu}, \x{C9}) and group
// names are not letters of the text searched, so they never count.
bool smart_case_insensitive(std::string_view pattern);

// True for a file the search must skip: .log files, sensitive files unless the call named
// their location explicitly, and the product's own credential files.
class FileSkipFilter {
public:
    struct Settings {
        bool skip_logs = false;
        bool sensitive_checks = false;
        bool explicit_target = false;
        std::vector<std::filesystem::path> explicit_roots;
    };
    FileSkipFilter(Settings settings, shell::sensitive_path::SensitivePaths policy);

    bool operator()(const std::filesystem::path& file) const;

private:
    const std::vector<std::filesystem::path>& data_dirs() const;

    Settings settings_;
    shell::sensitive_path::SensitivePaths policy_;
    mutable std::once_flag data_dirs_once_;
    mutable std::vector<std::filesystem::path> data_dirs_;
};

}  // namespace quorvel::capabilities::tools::grep
