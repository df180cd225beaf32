// Text and path checks of the sensitive-location policy.
#include "capabilities/shell/sensitive_paths.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "capabilities/shell/path_prefix.hpp"
#include "config/product_dirs.hpp"

namespace quorvel::capabilities::shell::sensitive_path {

namespace detail {

// Searched as substrings of lowered text with "/" separators, so new entries must follow that
// form. A leading slash ties an entry to the start of a path component; a relative ".ssh/config"
// gains that slash once it is joined to a directory.
constexpr std::array<std::string_view, 20> kFragments = {
    "/.ssh", "id_rsa", "id_ed25519", "id_ecdsa", "id_dsa", "/.aws", "/.gnupg", "/.kube", "/.config/gcloud",
    ".netrc", ".git-credentials", "/.docker/config", ".npmrc", ".pypirc", ".pem", ".p12", ".pfx", ".keystore",
    "/secrets/", "/.terraform.d"};
constexpr std::array<std::string_view, 5> kAllowedEnvSuffixes = {"example", "sample", "template", "dist", "defaults"};
// Compared as prefixes of a path below the data directory and, joined to a directory, as
// substrings. The slash in "auth/" covers everything inside that directory without catching
// "author.txt".
constexpr std::array<std::string_view, 4> kCredentialNames = {"auth.toml", "auth/", "config.toml", "mcp_auth.toml"};

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// ".env" closed by a quote, or ".env." followed by anything but a template suffix.
bool names_env_file(std::string_view lowered) {
    // The closing quote marks the end of the name, so ".environment" is not taken for an
    // environment file.
    if (lowered.find(".env\"") != std::string_view::npos || lowered.find(".env'") != std::string_view::npos)
        return true;
    // Every occurrence is examined because a template may come first: in ".env.example .env.local"
    // the suffix "example" is allowed, and the search goes on to "local", which is not.
    for (auto at = lowered.find(".env."); at != std::string_view::npos; at = lowered.find(".env.", at + 1)) {
        // Five is the length of ".env.". The suffix runs over letters and digits only; an empty
        // suffix is not in the allowed list and therefore counts as an environment file.
        std::size_t end = at + 5;
        while (end < lowered.size() && is_alnum(lowered[end])) ++end;
        const std::string_view suffix = lowered.substr(at + 5, end - at - 5);
        if (std::find(kAllowedEnvSuffixes.begin(), kAllowedEnvSuffixes.end(), suffix) == kAllowedEnvSuffixes.end())
            return true;
    }
    return false;
}

// Removes quotes at the two ends only; quotes inside the word stay.
std::string strip_quote_chars(std::string_view word) {
    while (!word.empty() && (word.front() == '"' || word.front() == '\'')) word.remove_prefix(1);
    while (!word.empty() && (word.back() == '"' || word.back() == '\'')) word.remove_suffix(1);
    return std::string(word);
}

}  // namespace detail

// Brings the directory into the form has_fragment searches: "C:\Data\" becomes "c:/data", giving
// "c:/data/auth.toml" and so on.
std::vector<std::string> credential_files(const std::filesystem::path& dir) {
    std::string base = quorvel::text::ascii_lower(dir.string());
    for (char& c : base)
        if (c == '\\') c = '/';
    while (!base.empty() && base.back() == '/') base.pop_back();
    // A root directory is also trimmed to nothing. Going on would produce "/auth.toml", which
    // would match a file of that name in any directory.
    if (base.empty()) return {};
    std::vector<std::string> out;
    for (std::string_view name : detail::kCredentialNames) out.push_back(base + "/" + std::string(name));
    return out;
}

SensitivePaths::SensitivePaths(const config::ProductDirs& dirs) : data_dir_(dirs.user_data_dir) {
    std::vector<std::string> files = credential_files(dirs.user_data_dir);
    if (!dirs.project_dir_name.empty()) {
        // The leading slash makes the project directory match below any parent: for the name
        // ".proj", "/.proj/auth.toml" is found in "/home/u/repo/.proj/auth.toml".
        std::vector<std::string> project = credential_files("/" + dirs.project_dir_name);
        files.insert(files.end(), project.begin(), project.end());
    }
    // Copies of the policy share this one constant list instead of duplicating the strings.
    credential_files_ = std::make_shared<const std::vector<std::string>>(std::move(files));
}

// The caller must pass lower-case text; a backslash path matches the slashed entries only after
// its separators have been converted.
bool SensitivePaths::has_fragment(std::string_view lowered) const {
    for (std::string_view fragment : detail::kFragments)
        if (lowered.find(fragment) != std::string_view::npos) return true;
    for (const std::string& file : *credential_files_)
        if (lowered.find(file) != std::string_view::npos) return true;
    return false;
}

bool SensitivePaths::is_sensitive(std::string_view text) const {
    const std::string lowered = quorvel::text::ascii_lower(text);
    if (detail::names_env_file(lowered) || has_fragment(lowered)) return true;
    const nlohmann::json document = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (document.is_discarded()) return false;
    // An explicit stack keeps deep nesting off the call stack. Visiting order is irrelevant, since
    // one hit decides. Iterating an object yields its values; key names are seen by the raw pass
    // alone.
    std::vector<const nlohmann::json*> stack{&document};
    while (!stack.empty()) {
        const nlohmann::json* value = stack.back();
        stack.pop_back();
        if (value->is_string()) {
            std::string s = quorvel::text::ascii_lower(value->get_ref<const std::string&>());
            for (char& c : s)
                if (c == '\\') c = '/';
            if (has_fragment(s)) return true;
        } else if (value->is_structured()) {
            for (const auto& child : *value) stack.push_back(&child);
        }
    }
    return false;
}

bool SensitivePaths::is_sensitive_path_argument(const std::filesystem::path& path) const {
    // Quotes, backslashes and control characters are escaped in JSON, and invalid UTF-8 is
    // replaced, so a path with any such byte or any non-ASCII byte takes the full route. For the
    // rest, the path and its JSON form are the same characters, and the answers must stay equal.
    const std::string& text = path.native();
    for (const char c : text)
        if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x80)
            return is_sensitive(path_json(path));
    // The argument text is {"path":"<path>"}: the closing quote follows the path.
    std::string lowered = quorvel::text::ascii_lower(text);
    if (has_fragment(lowered)) return true;
    // Stands for the closing JSON quote: "/w/.env" is recognised only as "/w/.env" followed by a
    // quote.
    lowered += '"';
    return detail::names_env_file(lowered);
}

// The text test knows the listed fragments; the second test compares the path with the data
// directory as written, not resolved.
bool SensitivePaths::is_sensitive_path(const std::filesystem::path& path) const {
    return is_sensitive(path_json(path)) || is_product_credential_file(path, data_dir_);
}

bool is_product_credential_file(const std::filesystem::path& path, const std::filesystem::path& dir) {
    if (dir.empty()) return false;
    auto rest = strip_dir_prefix(path, dir);
    // An empty remainder is the data directory itself, which is not a credential file.
    if (!rest || rest->empty()) return false;
    std::string text = rest->string();
    for (char& c : text)
        if (c == '\\') c = '/';
    // The directory named without a trailing slash would miss the "auth/" prefix.
    if (text == "auth") return true;
    for (std::string_view name : detail::kCredentialNames)
        if (text.starts_with(name)) return true;
    return false;
}

// Input that is not a JSON object gives an empty list, and values of another type are skipped.
// Duplicates are kept.
std::vector<std::string> extract_target_paths(std::string_view arguments) {
    const nlohmann::json document = nlohmann::json::parse(arguments, nullptr, /*allow_exceptions=*/false);
    std::vector<std::string> out;
    if (!document.is_object()) return out;
    for (const char* key : {"file_path", "path"}) {
        auto it = document.find(key);
        if (it != document.end() && it->is_string()) out.push_back(it->get<std::string>());
    }
    if (auto list = document.find("file_paths"); list != document.end() && list->is_array()) {
        for (const auto& item : *list)
            if (item.is_string()) out.push_back(item.get<std::string>());
    }
    return out;
}

// Accepts words that can be read literally as a path. Options, assignments such as "A=b" and words
// with expansion characters are refused, as is the empty word. Quotes should be removed
// beforehand, since a quoted "-x" does not start with a dash.
bool is_plain_operand(std::string_view word) {
    return !word.empty() && word.find_first_of("?[`{=$*") == std::string_view::npos && !word.starts_with("-");
}

// Both separators count, so "/usr/bin/cat" in quotes gives "cat"; a word ending in a separator
// gives an empty name.
std::string command_basename(std::string_view word) {
    const std::string stripped = detail::strip_quote_chars(word);
    const auto slash = stripped.find_last_of("/\\");
    return slash == std::string::npos ? stripped : stripped.substr(slash + 1);
}

std::optional<std::vector<std::string>> input_redirect_targets(std::string_view command) {
    auto tree = bash_syntax::parse_bash(command);
    if (!tree) return std::nullopt;
    return input_redirect_targets(*tree);
}

std::optional<std::vector<std::string>> input_redirect_targets(const bash_syntax::SyntaxTree& tree) {
    // No value means the command could not be read, while an empty list means it has no input
    // redirection; callers must keep the two apart.
    if (tree.has_error()) return std::nullopt;
    std::vector<std::string> out;
    std::vector<TSNode> stack{tree.root()};
    while (!stack.empty()) {
        TSNode node = stack.back();
        stack.pop_back();
        if (bash_syntax::node_is(node, "file_redirect")) {
            bool after_input = false;
            for (TSNode child : bash_syntax::all_children(node)) {
                const std::string_view kind = bash_syntax::node_kind(child);
                // Words count only after the "<" operator. In "0< in.txt" the descriptor is passed
                // over and in.txt is recorded; in "2> err" no "<" appears, so nothing is.
                if (!after_input) {
                    after_input = kind == "<";
                    continue;
                }
                if (kind == "word" || kind == "raw_string" || kind == "concatenation" || kind == "string") {
                    std::string target = detail::strip_quote_chars(tree.text(child));
                    if (!target.starts_with("&")) out.push_back(std::move(target));
                    break;
                }
            }
        }
        const uint32_t count = ts_node_child_count(node);
        // Children are pushed from last to first so that the leftmost is popped first and targets
        // come out in source order. Redirections nested in substitutions are reached the same way.
        for (uint32_t i = count; i > 0; --i) stack.push_back(ts_node_child(node, i - 1));
    }
    return out;
}

std::string path_json(const std::filesystem::path& path) {
    nlohmann::json object;
    object["path"] = path.string();
    // Invalid UTF-8 in a file name is replaced instead of raising an exception, and other
    // non-ASCII letters stay unescaped. The compact form puts the closing quote directly after the
    // path, which the ".env" test relies on.
    return object.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
}

}  // namespace quorvel::capabilities::shell::sensitive_path
