// The whole-call sensitive-path check; unparseable commands and untrackable directory changes
// count as sensitive.
#include "capabilities/shell/sensitive_call.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "capabilities/shell/shell_commands.hpp"
#include "capabilities/shell/write_targets.hpp"
#include "capabilities/tools/tool_paths.hpp"

namespace quorvel::capabilities::shell::sensitive_path {

namespace fs = std::filesystem;

namespace detail {

// The file name the shell opens: quoting anywhere in the word removed (`.e'n'v`, `.en\v` are .env).
std::string strip_surrounding_quotes(std::string_view word) { return bash_workspace_gate::dequote(word); }

// Returns a pointer into the caller's cache, so the cache must outlive every use of the result.
// The pointer itself is not null; the optional behind it is empty when the directory could not be
// resolved.
async::Task<const std::optional<fs::path>*> resolved_data_dir(const SensitivePaths& policy, const world::World& world,
                                                              DataDirCache& cache) {
    if (!cache.looked_up) {
        // Set before the lookup, so a failed resolution is remembered too and is not tried again
        // during the same check.
        cache.looked_up = true;
        auto resolved = co_await world.resolve(policy.data_dir());
        if (resolved) cache.resolved = *resolved;
    }
    co_return &cache.resolved;
}

// Earlier cd commands can leave several possible working directories, so one sensitive reading of
// the operand is enough. With no directories the answer is false.
async::Task<bool> any_target_sensitive(const SensitivePaths& policy, std::string_view operand,
                                       const std::vector<fs::path>& dirs, const world::World& world,
                                       DataDirCache& cache) {
    for (const fs::path& dir : dirs) {
        const bool hit = co_await is_sensitive_target(policy, tools::resolve_tool_path(operand, dir), world, cache);
        if (hit) co_return true;
    }
    co_return false;
}

// A directory written with these characters, such as "$HOME/x" or "a*", is known only after the
// shell expands it.
bool has_pattern_chars(std::string_view word) { return word.find_first_of("?[`{$*") != std::string_view::npos; }

}  // namespace detail

async::Task<bool> is_sensitive_target(const SensitivePaths& policy, fs::path path, const world::World& world,
                                      DataDirCache& cache) {
    // The path as written is tested first, then the place it leads to. A link called notes that
    // points at /home/u/.ssh/id_rsa passes this test and is caught by the second one.
    if (policy.is_sensitive_path(path)) co_return true;
    auto resolved = co_await world.resolve(path);
    if (!resolved) co_return false;
    if (policy.is_sensitive_path(*resolved)) co_return true;
    // The data directory may itself lie behind a link, so a resolved path is compared with the
    // resolved directory; the unresolved prefix might not fit it.
    const std::optional<fs::path>* data_dir = co_await detail::resolved_data_dir(policy, world, cache);
    if (!*data_dir) co_return false;
    co_return is_product_credential_file(*resolved, **data_dir);
}

// Runs from the cheapest test to the costliest and stops at the first hit. The text and cwd are
// taken by value so that the coroutine owns them across suspensions; policy and world are
// references and must outlive the task.
async::Task<bool> call_touches_sensitive_path(const SensitivePaths& policy, std::string arguments,
                                              fs::path cwd, const world::World& world) {
    if (policy.is_sensitive(arguments)) co_return true;
    const nlohmann::json document = nlohmann::json::parse(arguments, nullptr, /*allow_exceptions=*/false);
    if (document.is_discarded()) co_return false;
    DataDirCache cache;

    for (const std::string& target : extract_target_paths(arguments)) {
        const fs::path resolved = tools::resolve_tool_path(target, cwd);
        // Joining with cwd exposes what a relative name hides: "config" in /home/u/.ssh becomes
        // /home/u/.ssh/config, which contains "/.ssh".
        if (policy.is_sensitive(path_json(resolved))) co_return true;
        auto in_world = co_await world.resolve(resolved);
        // An unresolvable path ends only its own check; the remaining targets and the command are
        // still examined.
        if (!in_world) continue;
        if (policy.is_sensitive(path_json(*in_world))) co_return true;
        const std::optional<fs::path>* data_dir = co_await detail::resolved_data_dir(policy, world, cache);
        if (*data_dir && is_product_credential_file(*in_world, **data_dir)) co_return true;
    }

    if (!document.is_object()) co_return false;
    auto command_it = document.find("command");
    if (command_it == document.end() || !command_it->is_string()) co_return false;
    const std::string command = command_it->get<std::string>();

    // One parse answers the simple commands, the directory changes and the input redirections.
    const auto first = command.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string::npos) co_return true;
    const auto last = command.find_last_not_of(" \t\r\n\v\f");
    // Only surrounding white space is cut: for "  ls \n" first is 2 and last is 3, so two
    // characters are parsed.
    auto tree = bash_syntax::parse_bash(std::string_view(command).substr(first, last - first + 1));
    if (!tree) co_return true;
    auto commands = permission_rules::parse_shell_commands(*tree);
    if (!commands) co_return true;

    // Holds every directory a command might run in. It only grows, because a cd may fail or be
    // skipped, so the earlier directories stay possible.
    std::vector<fs::path> dirs{cwd};
    for (const permission_rules::SimpleCommand& simple : *commands) {
        if (command_basename(simple.name) != "cd") {
            for (const std::string& arg : simple.args) {
                const std::string operand = detail::strip_surrounding_quotes(arg);
                if (!is_plain_operand(operand)) continue;
                const bool hit = co_await detail::any_target_sensitive(policy, operand, dirs, world, cache);
                if (hit) co_return true;
            }
            continue;
        }
        if (permission_rules::cd_untrackable(*tree)) co_return true;
        // Options are passed over, so "cd -P sub" yields sub. A bare "cd" or "cd -" has no such
        // word and leads to a directory not known here, hence sensitive.
        auto target_it = std::find_if(simple.args.begin(), simple.args.end(),
                                      [](const std::string& a) { return !a.starts_with("-"); });
        if (target_it == simple.args.end()) co_return true;
        const std::string target = detail::strip_surrounding_quotes(*target_it);
        if (target.empty() || detail::has_pattern_chars(target)) co_return true;
        // Iterates over a copy because push_back can invalidate iterators into dirs, and because
        // the target must not be applied to directories it has just added. From /w, "cd a" gives
        // /w and /w/a; a following "cd b" adds /w/b and /w/a/b.
        const std::vector<fs::path> current = dirs;
        for (const fs::path& dir : current) {
            const fs::path next = tools::resolve_tool_path(target, dir);
            const bool hit = co_await is_sensitive_target(policy, next, world, cache);
            if (hit) co_return true;
            if (std::find(dirs.begin(), dirs.end(), next) == dirs.end()) dirs.push_back(next);
            // The link's destination is kept beside the written path because "../x" opened after
            // entering a link starts from the destination's parent.
            auto in_world = co_await world.resolve(next);
            if (in_world && std::find(dirs.begin(), dirs.end(), *in_world) == dirs.end()) dirs.push_back(*in_world);
        }
        // Each cd can triple the list, so the limit stops exponential growth. It is tested after a
        // whole cd, so at most 192 entries exist briefly.
        if (dirs.size() > kMaxFollowedDirs) co_return true;
    }

    auto inputs = input_redirect_targets(*tree);
    // Without a readable list of redirections, any "<" in the command is enough to count as
    // sensitive.
    if (!inputs) co_return command.find('<') != std::string::npos;
    for (const std::string& raw_target : *inputs) {
        const std::string target = detail::strip_surrounding_quotes(raw_target);
        if (!is_plain_operand(target)) continue;
        const bool hit = co_await detail::any_target_sensitive(policy, target, dirs, world, cache);
        if (hit) co_return true;
    }
    co_return false;
}

}  // namespace quorvel::capabilities::shell::sensitive_path
