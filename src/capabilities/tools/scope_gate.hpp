// Path arithmetic for a delegated agent's declared scope: a tool's path argument made relative to
// the working directory (lexically and through links), `.git` detection, scope tests, and the
// check of a call whose target is `file_path`, each answering nothing or a refusal text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capabilities/world/glob.hpp"

namespace quorvel::capabilities::tools::scope_gate {

// The declared scope: path patterns relative to the working directory. A pattern that does not
// compile is left out; "**" matches every path.
class ScopeMatcher {
public:
    // No patterns means the whole working directory ("**").
    static ScopeMatcher from_patterns(const std::vector<std::string>& patterns);

    bool matches(std::string_view relative) const;
    // For each "<dir>/**" pattern whose <dir> holds no glob character, <dir>; "**" gives "".
    const std::vector<std::string>& directories() const { return directories_; }
    // The patterns joined with ", ", shown inside square brackets in refusals.
    const std::string& text() const { return text_; }

private:
    std::vector<world::Glob> globs_;
    std::vector<std::string> directories_;
    std::string text_;
};

struct CheckContext {
    std::filesystem::path working_dir;
    ScopeMatcher matcher;
};

// "." components dropped, each ".." removing the component before it (never above the root).
std::filesystem::path normalize_lexically(const std::filesystem::path& path);
// The path with every existing link followed (also a dangling one, which a write would follow),
// missing components kept as written; unchanged when it cannot be resolved (a loop of links).
std::filesystem::path canonicalize_lenient(const std::filesystem::path& path);
// The path below the working directory with "/" separators, or none when it leaves it lexically or
// through a link. A leading "~" is the home directory, as the file tools read it.
std::optional<std::string> relative_to_workdir(const std::filesystem::path& working_dir, std::string_view path);
bool touches_git_dir(std::string_view relative);
// Some entry is empty, equals the path, or is a leading run of its whole components.
bool within_scope_prefixes(const std::vector<std::string>& entries, std::string_view relative);

std::string no_usable_path_message(std::string_view tool, std::string_view argument);
std::string outside_workdir_message(std::string_view tool, std::string_view path);
std::string git_denied_message(std::string_view tool, std::string_view relative);
std::string worker_out_of_scope_message(std::string_view relative, std::string_view scope);
std::string member_out_of_scope_message(std::string_view tool, std::string_view relative, std::string_view scope);

// Touches the disk (canonicalisation only). Nothing: the call may run.
std::optional<std::string> check_file_path_call(const CheckContext& context, std::string_view tool,
                                                std::string_view arguments);

}  // namespace quorvel::capabilities::tools::scope_gate
