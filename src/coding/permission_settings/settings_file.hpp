// One permission settings file (`settings.json`, `settings.local.json`): checked, parsed, its rules.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "capabilities/shell/permission_rule.hpp"

namespace quorvel::coding::permission_settings {

// The `allow` and `deny` lists of a settings file's `permissions` object, parsed, each rule
// carrying the file as its source.
struct FileRules {
    std::vector<capabilities::shell::permission_rules::PermissionRule> allow;
    std::vector<capabilities::shell::permission_rules::PermissionRule> deny;
};

// The rule texts of a `permissions` object, other members ignored; the reader's own error when it
// is not an object or a list holds anything but strings.
struct RuleTexts {
    std::vector<std::string> allow;
    std::vector<std::string> deny;
};
Result<RuleTexts> permission_rule_texts(const nlohmann::ordered_json& permissions);

// The file's rules; nothing when there is no file at `path`. Links are not followed: a link, a
// directory or any other file that is not a regular file is refused, and so is every malformed
// file or rule, each with a text naming the path.
Result<std::optional<FileRules>> read_settings_file(const std::filesystem::path& path);

}  // namespace quorvel::coding::permission_settings
