// The standard skill and command folders of a project and of the user's home.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvel::capabilities::skills {

// The project's `.claude/commands`, `<product dir>/commands`, `.claude/skills`, `.agents/skills`,
// `<product dir>/skills`, then the same five under the user's home (when there is one).
std::vector<std::filesystem::path> default_skill_dirs(const std::optional<std::filesystem::path>& home,
                                                      const std::filesystem::path& working_dir,
                                                      std::string_view product_dir_name);

}  // namespace quorvel::capabilities::skills
