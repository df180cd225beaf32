// Match arguments of a tool call.
#include "capabilities/shell/match_arguments.hpp"

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "capabilities/shell/permission_rule.hpp"
#include "capabilities/shell/shell_commands.hpp"
#include "capabilities/tools/tool_paths.hpp"

namespace quorvel::capabilities::shell::permission_rules {

namespace detail {

std::string with_separator(std::string text, char from, char to) {
    std::replace(text.begin(), text.end(), from, to);
    return text;
}

// `s` with "\" and with "/" as its separators, where they differ from `s` and are new, then `s`.
void add_separator_variants(std::vector<std::string>& out, const std::string& s) {
    // For a mixed `a/b\c` this adds `a\b\c`, then `a/b/c`, and the caller's own spelling follows
    // last; for `a/b` the second variant equals the input and is skipped.
    for (std::string variant : {with_separator(s, '/', '\\'), with_separator(s, '\\', '/')})
        if (variant != s && std::find(out.begin(), out.end(), variant) == out.end()) out.push_back(std::move(variant));
    out.push_back(s);
}

// The path with "." and ".." steps and doubled separators folded away, so `src/../../etc/x` is
// judged as `../etc/x` (an allow rule for `src/*` must not cover it) and `/etc/./x` as `/etc/x`.
std::string folded_path(const std::string& path) {
    // Normalizing an empty path leaves it empty, and the fallback below would then turn it into
    // ".", which names a real folder.
    if (path.empty()) return path;
    const std::string forward = with_separator(path, '\\', '/');
    std::string folded = std::filesystem::path(forward).lexically_normal().generic_string();
    if (folded.empty()) folded = ".";
    // Compared with the forward-slash form, so a path with nothing to fold comes back exactly as
    // it was written, whichever separators it uses.
    if (folded == forward) return path;
    // Only a path written purely with backslashes gets them back: `a\.\b` becomes `a\b`, while the
    // mixed `a\./b` becomes `a/b`.
    return path.find('\\') != std::string::npos && path.find('/') == std::string::npos
               ? with_separator(std::move(folded), '/', '\\')
               : folded;
}

// `~/rest` for a path under the home folder, so rules written with "~" see absolute paths too.
std::optional<std::string> home_form(const std::string& resolved) {
    const auto home = tools::home_dir();
    if (!home) return std::nullopt;
    const std::string prefix = folded_path(with_separator(home->string(), '\\', '/'));
    const std::string path = with_separator(resolved, '\\', '/');
    // With "/" as the home folder, every absolute path would count as lying under it, so no home
    // form is given then.
    if (prefix.empty() || prefix == "/" || !path.starts_with(prefix)) return std::nullopt;
    if (path.size() == prefix.size()) return std::string("~");
    // The prefix has to end at a whole path step: with the home `/home/al`, `/home/alan/x` is
    // refused here, while `/home/al/x` goes on to become `~/x`.
    if (path[prefix.size()] != '/') return std::nullopt;
    return "~" + path.substr(prefix.size());
}

// Adds up to three forms of one value, each with its separator variants: resolved against `cwd`,
// as given but folded, and relative to the home folder. If `src/../a.txt` resolves to `/w/a.txt`,
// the list gains `\w\a.txt`, `/w/a.txt` and `a.txt`. Folding runs again after resolving, because
// leading ".." steps can only be folded once the folder before them is known.
void add_path_value(std::vector<std::string>& out, const std::string& raw, const std::filesystem::path& cwd) {
    const std::string value = folded_path(raw);
    // Drive and UNC texts are matched as written: rules name them that way.
    const std::string resolved =
        tools::is_absolute_path(value) ? value : folded_path(tools::resolve_tool_path(value, cwd).string());
    if (resolved != value) add_separator_variants(out, resolved);
    add_separator_variants(out, value);
    // The home form is taken from the resolved path, so a relative value gets one too; it is left
    // out when the value was already written that way.
    if (auto home = home_form(resolved); home && *home != value) add_separator_variants(out, *home);
}

// The pointer refers to the string inside `object`, so it must not be used after the object is
// changed or destroyed. It is null when the key is missing or its value is not a string.
const std::string* string_member(const nlohmann::ordered_json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace detail

// Arguments of an unexpected shape are not an error: without a `files` array the list is empty,
// and entries that are not objects are skipped.
std::vector<std::string> listed_file_paths(const nlohmann::ordered_json& arguments) {
    std::vector<std::string> out;
    if (!arguments.is_object()) return out;
    auto files = arguments.find("files");
    if (files == arguments.end() || !files->is_array()) return out;
    for (const auto& file : *files) {
        if (!file.is_object()) continue;
        for (const char* key : {"path", "file_path"})
            if (const std::string* value = detail::string_member(file, key)) out.push_back(*value);
    }
    return out;
}

std::vector<std::string> match_arguments(std::string_view tool, std::string_view arguments,
                                         const std::filesystem::path& cwd) {
    auto parsed = json::parse(arguments);
    if (!parsed) return {};
    return match_arguments_of(tool, *parsed, cwd);
}

// A shell call yields at most one text, its command. Other calls collect values in a fixed order:
// the single keys, then the `file_paths` list, then the paths inside `files`. Arguments that are
// not an object give an empty list.
std::vector<std::string> match_arguments_of(std::string_view tool, const nlohmann::ordered_json& arguments,
                                            const std::filesystem::path& cwd) {
    std::vector<std::string> out;
    if (!arguments.is_object()) return out;
    const std::string normalized = normalize_tool_name(tool);
    // This branch returns on every way through, so a `path` or `query` member sent along with a
    // shell command adds nothing to match against.
    if (normalized == "bash" || normalized == "bashstart" || normalized == "pwsh" || normalized == "pwshstart") {
        const std::string* command = detail::string_member(arguments, "command");
        if (!command) return out;
        if (is_powershell_tool(tool)) {
            out.emplace_back(quorvel::text::trim(*command));
        } else {
            out.push_back(normalize_command(*command));
        }
        return out;
    }
    for (const char* key : {"file_path", "path", "pattern", "url", "query"})
        if (const std::string* value = detail::string_member(arguments, key)) detail::add_path_value(out, *value, cwd);
    if (auto list = arguments.find("file_paths"); list != arguments.end() && list->is_array())
        for (const auto& item : *list)
            if (item.is_string()) detail::add_path_value(out, item.get_ref<const std::string&>(), cwd);
    for (const std::string& value : listed_file_paths(arguments)) detail::add_path_value(out, value, cwd);
    return out;
}

}  // namespace quorvel::capabilities::shell::permission_rules
