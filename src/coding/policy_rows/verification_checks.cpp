// The command and path tests of the verification cadence.
#include "coding/policy_rows/verification_checks.hpp"

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "base/text.hpp"

namespace quorvel::coding::policy_rows {

namespace verification_detail {

constexpr std::array<std::string_view, 38> kReadOnlyPrograms{
    "ls",   "cat",   "pwd",  "echo", "cd",   "which", "whoami",   "head",    "tail",     "find",
    "grep", "rg",    "fd",   "tree", "stat", "file",  "printf",   "true",    "clear",    "date",
    "sleep", "type", "git",  "wc",   "sort", "uniq",  "awk",      "sed",     "cut",      "diff",
    "less", "more",  "tee",  "basename", "dirname", "realpath", "readlink", ":",
};
constexpr std::array<std::string_view, 16> kChangingPrograms{
    "mkdir", "rmdir", "touch", "cp", "mv", "rm", "ln", "chmod", "chown",
    "curl",  "wget",  "download", "install", "brew", "apt", "apt-get",
};
constexpr std::array<std::string_view, 6> kWrappers{"sudo", "env", "time", "nice", "command", "exec"};
constexpr std::array<std::string_view, 10> kPackageManagerChanges{"install", "i", "ci", "add", "update",
                                                                  "upgrade", "remove", "uninstall", "init", "create"};
constexpr std::array<std::string_view, 8> kCargoChanges{"fetch", "install", "add", "remove",
                                                        "update", "clean", "new", "init"};
constexpr std::array<std::string_view, 12> kDocExtensions{"md", "markdown", "mdx", "txt", "text", "rst",
                                                          "adoc", "asciidoc", "org", "csv", "tsv", "log"};

template <std::size_t N>
bool listed(std::string_view word, const std::array<std::string_view, N>& words) {
    for (std::string_view w : words)
        if (w == word) return true;
    return false;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string_view> words_of(std::string_view piece) {
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < piece.size()) {
        while (at < piece.size() && blank(piece[at])) ++at;
        const std::size_t start = at;
        while (at < piece.size() && !blank(piece[at])) ++at;
        if (at > start) words.push_back(piece.substr(start, at - start));
    }
    return words;
}

std::string_view program_name(std::string_view word) {
    const std::size_t sep = word.find_last_of("/\\");
    if (sep != std::string_view::npos) word.remove_prefix(sep + 1);
    if (word.ends_with(".cmd")) word.remove_suffix(4);
    else if (word.ends_with(".exe")) word.remove_suffix(4);
    return word;
}

bool piece_verifies(std::string_view piece) {
    const std::vector<std::string_view> words = words_of(piece);
    std::size_t at = 0;
    while (at < words.size() && words[at].find('=') != std::string_view::npos && !words[at].starts_with('-')) ++at;
    if (at >= words.size()) return false;
    std::string_view program = program_name(words[at]);
    while (listed(program, kWrappers)) {
        if (++at >= words.size()) return false;
        program = program_name(words[at]);
    }
    if (listed(program, kReadOnlyPrograms) || listed(program, kChangingPrograms)) return false;
    const std::string_view sub = at + 1 < words.size() ? words[at + 1] : std::string_view();
    if ((program == "npm" || program == "pnpm" || program == "yarn" || program == "bun") &&
        listed(sub, kPackageManagerChanges))
        return false;
    if ((program == "pip" || program == "pip3") && (sub == "install" || sub == "uninstall" || sub == "download"))
        return false;
    if ((program == "python" || program == "python3") && sub == "-m" && at + 2 < words.size() &&
        words[at + 2] == "pip")
        return false;
    if (program == "uv" && (sub == "sync" || sub == "add" || sub == "remove" || sub == "pip" || sub == "venv"))
        return false;
    if (program == "cargo") return !listed(sub, kCargoChanges);
    return true;
}

// "." components dropped, ".." taking back the previous normal component (kept when there is
// none), root and prefix kept.
std::filesystem::path lexical(const std::filesystem::path& path) {
    std::filesystem::path out = path.root_path();
    std::vector<std::filesystem::path> parts;
    for (const auto& part : path.relative_path()) {
        if (part.empty() || part == ".") continue;
        if (part == ".." && !parts.empty() && parts.back() != "..") {
            parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    for (const auto& part : parts) out /= part;
    return out;
}

}  // namespace verification_detail

bool is_verification_command(std::string_view command) {
    std::size_t start = 0;
    while (start <= command.size()) {
        std::size_t end = command.find_first_of("&;|", start);
        if (end == std::string_view::npos) end = command.size();
        const std::string_view piece = text::trim(command.substr(start, end - start));
        if (!piece.empty() && verification_detail::piece_verifies(piece)) return true;
        start = end + 1;
    }
    return false;
}

bool is_in_workspace(std::string_view path, std::string_view working_dir, std::optional<std::string_view> home) {
    namespace fs = std::filesystem;
    using verification_detail::lexical;
    const std::string_view trimmed = text::trim(path);
    if (trimmed.empty()) return true;
    const fs::path root = lexical(fs::path(working_dir));
    if (!root.is_absolute()) return true;
    fs::path target;
    if (trimmed == "~" || trimmed.starts_with("~/")) {
        if (!home) return true;
        target = trimmed == "~" ? fs::path(*home) : fs::path(*home) / fs::path(trimmed.substr(2));
    } else {
        target = fs::path(trimmed);
    }
    if (!target.is_absolute()) target = root / target;
    target = lexical(target);
    auto r = root.begin();
    auto t = target.begin();
    for (; r != root.end(); ++r, ++t) {
        if (r->empty()) continue;  // the trailing empty part of "/a/b/"
        if (t == target.end() || *t != *r) return false;
    }
    return true;
}

bool is_doc_path(std::string_view path) {
    const std::filesystem::path trimmed(text::trim(path));
    const std::string ext = trimmed.extension().string();
    if (ext.size() < 2) return false;
    return verification_detail::listed(std::string_view(text::ascii_lower(ext.substr(1))),
                                       verification_detail::kDocExtensions);
}

}  // namespace quorvel::coding::policy_rows
