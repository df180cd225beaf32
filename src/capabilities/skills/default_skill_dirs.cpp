// The standard skill and command folders of a project and of the user's home.
#include "capabilities/skills/default_skill_dirs.hpp"

namespace quorvel::capabilities::skills {

// Joins fixed folder names to each base path without looking at the disk, so a returned folder may
// not exist.
std::vector<std::filesystem::path> default_skill_dirs(const std::optional<std::filesystem::path>& home,
                                                      const std::filesystem::path& working_dir,
                                                      std::string_view product_dir_name) {
    std::vector<std::filesystem::path> out;
    auto add_five = [&](const std::filesystem::path& base) {
        out.push_back(base / ".claude" / "commands");
        // The product name must be relative, because joining an absolute path drops the base.
        out.push_back(base / product_dir_name / "commands");
        out.push_back(base / ".claude" / "skills");
        out.push_back(base / ".agents" / "skills");
        out.push_back(base / product_dir_name / "skills");
    };
    add_five(working_dir);
    // When home equals the working folder, the same five paths appear twice in the list.
    if (home) add_five(*home);
    return out;
}

}  // namespace quorvel::capabilities::skills
