// Saving one exact `Bash(<command>)` allow rule into a project's permission settings file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/async/task.hpp"
#include "base/result.hpp"
#include "capabilities/shell/sensitive_paths.hpp"

namespace quorvel::coding::permission_settings {

inline constexpr std::string_view kWriterLockName = "permission-rules.lock";
// Larger files are refused rather than read whole.
inline constexpr std::uint64_t kMaxSettingsBytes = 2'097'152;

// Appends `rule` to `permissions.allow` of the JSON file at `settings_path`, keeping every other
// member in its place, and replaces the file in one rename; a rule already there leaves the file
// byte for byte as it was. Writers serialise on `permission-rules.lock` beside the file: one that
// finds it held fails at once. Refused, with nothing written: a linked settings folder or file, a
// file over 2 MiB, a file with malformed rules, anything but an exact Bash rule without
// wildcards, and a command the file's deny rules block (judged as a `bash` call in `working_dir`).
// Blocking: callers on the runtime use append_allow_rule.
Result<void> write_allow_rule(const std::filesystem::path& settings_path, std::string_view rule,
                              const capabilities::shell::sensitive_path::SensitivePaths& sensitive,
                              const std::filesystem::path& working_dir);

// write_allow_rule on the blocking pool.
async::Task<Result<void>> append_allow_rule(std::filesystem::path settings_path, std::string rule,
                                            capabilities::shell::sensitive_path::SensitivePaths sensitive,
                                            std::filesystem::path working_dir);

}  // namespace quorvel::coding::permission_settings
