// The ast_grep tool: arguments, finding a trustworthy ast-grep, running it under a time limit and
// rendering its JSON matches.
#include "capabilities/tools/ast_grep_tool.hpp"

#include <nlohmann/json.hpp>

#include "base/async/timeout.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "capabilities/shell/shell_child.hpp"
#include "capabilities/tools/tool_args.hpp"
#include "capabilities/tools/tool_output.hpp"
#include "capabilities/tools/tool_paths.hpp"
#include "capabilities/world/glob.hpp"
#include "platform/path_search.hpp"

// g++ 12 reports Asio's own coroutine frame allocator as mismatched; the pairing is Asio's and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvel::capabilities::tools {

namespace detail {

// Runs ast-grep as a child process for one syntax pattern and turns its JSON output into a listing
// grouped by file. execute reads the arguments, sorts the search entries into paths or globs,
// builds the command line, looks the program up on PATH, and collects its output under a time
// limit and the call's cancel token. The outcome is then judged in a fixed order: cancellation, a
// failed collection, a timeout, the exit status, dropped output, unreadable JSON, and no matches.
// What remains is parsed matches, of which the listing shows at most the number set here.
inline constexpr std::size_t kAstGrepListed = 100;

struct AstGrepArgs {
    std::string pattern;
    std::vector<std::string> paths;
    std::optional<std::string> lang;
};

// Null counts as an empty list, so "paths": null means the same as leaving it out. One item that
// is not a string fails the whole list.
Result<std::vector<std::string>> ast_grep_string_list(const tool_args::Json& value) {
    std::vector<std::string> out;
    if (value.is_null()) return out;
    if (!value.is_array()) return tool_args::invalid_type(value, "a sequence");
    for (const auto& item : value) {
        if (!item.is_string()) return tool_args::invalid_type(item, "a string");
        out.push_back(item.get<std::string>());
    }
    return out;
}

Result<AstGrepArgs> ast_grep_args(std::string_view text) {
    const auto value = QV_TRY(tool_args::parse(text));
    AstGrepArgs args;
    // These point into the parsed value and are read after the reader below has gone out of scope,
    // so they must refer to value itself, which lives until the function returns. The strings are
    // copied out before that.
    const tool_args::Json* pattern = nullptr;
    const tool_args::Json* paths = nullptr;
    const tool_args::Json* lang = nullptr;
    if (value.is_object()) {
        const auto full = value.find("pattern");
        const auto shorter = value.find("pat");
        // Both spellings together are refused even when their values are equal, so neither
        // silently wins.
        if (full != value.end() && shorter != value.end())
            return Error(ErrorKind::invalid_data, "duplicate field `pattern`");
        if (full != value.end()) pattern = &*full;
        if (shorter != value.end()) pattern = &*shorter;
        if (auto it = value.find("paths"); it != value.end()) paths = &*it;
        if (auto it = value.find("lang"); it != value.end()) lang = &*it;
        if (!pattern) return tool_args::missing_field("pattern");
    } else {
        const auto r = QV_TRY(tool_args::RecordReader::open(value, "Args", {"pattern", "paths", "lang"}, 1));
        pattern = &r.get("pattern");
        if (r.present("paths")) paths = &r.get("paths");
        if (r.present("lang")) lang = &r.get("lang");
    }
    if (!pattern->is_string()) return tool_args::invalid_type(*pattern, "a string");
    args.pattern = pattern->get<std::string>();
    if (paths) args.paths = QV_TRY(ast_grep_string_list(*paths));
    // A null lang is treated as absent.
    if (lang && !lang->is_null()) {
        if (!lang->is_string()) return tool_args::invalid_type(*lang, "a string");
        args.lang = lang->get<std::string>();
    }
    return args;
}

// What ast-grep is given to search: paths, or globs matched below the working directory.
struct AstGrepTargets {
    std::vector<std::string> paths;
    // Written relative to the working directory, with its prefix already cut off.
    std::vector<std::string> globs;
};

// An entry naming something that exists is a path even with glob characters in it (a route
// folder such as `app/[id]`); any other with them is a glob, passed as `--globs` relative to the
// working directory, where ast-grep matches it as a gitignore-style pattern. Globs and paths do
// not mix: ast-grep would apply the globs below every path as well.
Result<AstGrepTargets> ast_grep_targets(const std::vector<std::string>& entries, const std::filesystem::path& cwd) {
    AstGrepTargets targets;
    const std::filesystem::path base = cwd.lexically_normal();
    std::string base_text = base.native();
    if (!base_text.empty() && base_text.back() != '/') base_text += '/';
    for (const std::string& entry : entries) {
        // Blank entries are skipped; a list holding nothing else searches the working directory,
        // as an empty list does.
        if (text::trim(entry).empty()) continue;
        const std::filesystem::path resolved = resolve_tool_path(entry, cwd);
        std::error_code ec;
        // symlink_status does not follow links, so a dangling link counts as existing. A lookup
        // that fails for another reason, such as a denied folder, also gives a type other than
        // not_found, and the entry is kept as a path. Entries without glob characters are not
        // looked up at all.
        if (!world::has_glob_meta(entry) || std::filesystem::symlink_status(resolved, ec).type() !=
                                                std::filesystem::file_type::not_found) {
            targets.paths.push_back(utf8::decode_lossy(resolved.native()));
            continue;
        }
        const std::string normal = resolved.lexically_normal().native();
        if (!normal.starts_with(base_text) || normal.size() == base_text.size())
            return Error(ErrorKind::invalid_data, "the glob `" + entry +
                                                      "` lies outside the working directory; give its directory "
                                                      "instead");
        targets.globs.push_back(utf8::decode_lossy(std::string_view(normal).substr(base_text.size())));
    }
    if (!targets.globs.empty() && !targets.paths.empty())
        return Error(ErrorKind::invalid_data,
                     "`paths` mixes globs with files or directories; give globs only (matched below the working "
                     "directory, e.g. `src/**/*.ts`) or no globs");
    // On success there is at least one path: globs travel with the working directory as their
    // search root, and so does a call that named nothing.
    if (targets.paths.empty()) targets.paths.push_back(utf8::decode_lossy(cwd.native()));
    return targets;
}

// An option and its value: two arguments, or one `--name=value` when the value starts with "-",
// which ast-grep would otherwise read as an option of its own (a unary-minus pattern `-$X`).
void push_ast_grep_option(std::vector<std::string>& command, std::string_view name, const std::string& value) {
    if (value.starts_with('-')) {
        command.push_back(std::string(name) + "=" + value);
        return;
    }
    command.emplace_back(name);
    command.push_back(value);
}

// Keeps a match to one row of the listing: "foo {\r\n  bar" becomes "foo {".
std::string ast_grep_first_line(std::string text) {
    if (auto feed = text.find('\n'); feed != std::string::npos) {
        text.resize(feed);
        if (!text.empty() && text.back() == '\r') text.pop_back();
    }
    return std::string(text::trim_end(text));
}

// Why a run that said nothing on standard error failed.
std::string ast_grep_exit_text(const std::string& name, const platform::ProcessExit& exit) {
    if (exit.code) return "`" + name + "` exited with code " + std::to_string(*exit.code);
    if (exit.signal) return "`" + name + "` was ended by signal " + std::to_string(*exit.signal);
    return "`" + name + "` ended abnormally";
}

// What ran: the program's path, and the name it was found by.
struct AstGrepProgram {
    std::string name;
    std::filesystem::path path;
};

// Debian's `sg` is newgrp: an `sg` counts only when its version line names ast-grep.
async::Task<bool> ast_grep_is_sg_ast_grep(std::filesystem::path path) {
    std::vector<std::string> version_args{"--version"};
    shell::SpawnOptions version_options;
    auto started = co_await shell::bash::spawn_shell_process(path.string(), std::move(version_args),
                                                             std::move(version_options));
    if (!started) co_return false;
    // A short limit of its own, so that a program that hangs on --version cannot use up the
    // search's time.
    const std::chrono::seconds version_limit(5);
    auto collected = co_await shell::collect_output_limited(**started, version_limit);
    // The outer value is empty when collecting failed, the inner one when the time ran out. The
    // child may still be running in either case, so it is killed before the program is ruled out.
    if (!collected || !*collected) {
        co_await (*started)->kill();
        co_return false;
    }
    // Looks at how standard output begins, including the space after the name. The exit code plays
    // no part.
    const bool names_ast_grep = (**collected).out.starts_with(std::string_view("ast-grep "));
    co_return names_ast_grep;
}

}  // namespace detail

// An empty list and no value mean different things: blank output or an empty array is a search
// without matches, while no value means the text was not a JSON array, which execute reports as a
// failure.
std::optional<std::vector<AstGrepMatch>> ast_grep_matches(std::string_view json_text) {
    std::vector<AstGrepMatch> matches;
    const std::string decoded = utf8::decode_lossy(json_text);
    const std::string_view trimmed = text::trim(decoded);
    if (trimmed.empty()) return matches;
    // With exceptions off, broken JSON gives a discarded value, which is not an array and so takes
    // the same way out as JSON of another shape.
    auto parsed = nlohmann::json::parse(trimmed, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_array()) return std::nullopt;
    for (const auto& element : parsed) {
        if (!element.is_object()) continue;
        AstGrepMatch match;
        if (auto file = element.find("file"); file != element.end() && file->is_string())
            match.file = file->get<std::string>();
        // An element without a file name could not be listed under a heading, so it is dropped and
        // the others are kept.
        if (match.file.empty()) continue;
        // The pointer lookup gives null when a level is missing, and the line then keeps its
        // default. ast-grep counts lines from 0, so a start line of 0 is shown as 1.
        const auto line = element.value(nlohmann::json::json_pointer("/range/start/line"), nlohmann::json());
        if (line.is_number_unsigned()) match.line = line.get<std::uint64_t>() + 1;
        if (auto text = element.find("text"); text != element.end() && text->is_string())
            match.text = detail::ast_grep_first_line(text->get<std::string>());
        matches.push_back(std::move(match));
    }
    return matches;
}

std::string ast_grep_listing(const std::vector<AstGrepMatch>& matches) {
    std::string out;
    const std::size_t shown = std::min(matches.size(), detail::kAstGrepListed);
    for (std::size_t i = 0; i < shown; ++i) {
        const AstGrepMatch& m = matches[i];
        // A heading is written whenever the file differs from the previous match's. Matches are
        // not sorted here, so a file whose matches are not next to each other gets its heading
        // again.
        if (i == 0 || m.file != matches[i - 1].file) {
            if (!out.empty()) out += '\n';
            out += m.file + '\n';
        }
        out += "  " + std::to_string(m.line) + ": " + m.text + '\n';
    }
    // The test uses the full count, not the shown one: 100 matches end with "[100 match(es)]",
    // while 101 end with "showing 100 of 101" and the advice to narrow the search.
    if (matches.size() <= detail::kAstGrepListed)
        out += "\n[" + std::to_string(matches.size()) + " match(es)]";
    else
        out += "\n\n[showing " + std::to_string(detail::kAstGrepListed) + " of " + std::to_string(matches.size()) +
               " matches; narrow the pattern or paths]";
    return out;
}

std::string AstGrepTool::description() const {
    return "Structural code search by AST pattern (native ast-grep) — finds syntax, not text. Use when a regex would "
           "be imprecise: locating a specific call shape, declaration, or construct. Metavariables: `$NAME` captures "
           "one node, `$_` matches one node unbound, `$$$` matches zero or more nodes (uppercase names; each must be "
           "a whole AST node). The pattern must parse as one valid node in the target language. `paths` defaults to "
           "the working directory; pass `lang` to force a language.";
}

nlohmann::ordered_json AstGrepTool::input_schema() const {
    using J = nlohmann::ordered_json;
    J properties{
        {"pattern",
         {{"type", "string"}, {"description", "Single AST pattern, e.g. \"$X.unwrap()\" or \"fn $NAME($$$) { $$$ }\""}}},
        {"paths",
         {{"type", "array"},
          {"items", {{"type", "string"}}},
          {"description", "Files/dirs/globs to search (default: working directory)"}}},
        {"lang",
         {{"type", "string"},
          {"description", "Force a language (e.g. rust, typescript); omit to infer from file extensions"}}}};
    // Only pattern is required. The short name "pat", which ast_grep_args also accepts, is not
    // offered here.
    return {{"type", "object"}, {"properties", std::move(properties)}, {"required", J::array({"pattern"})}};
}

boost::asio::awaitable<kernel::ToolResult> AstGrepTool::execute(std::string arguments,
                                                                 const kernel::ToolContext& context) {
    // The token is copied, but context itself is read again after the coroutine has suspended, for
    // the working directory, so the caller must keep it alive until the call ends.
    const async::CancelToken cancel = context.cancel;
    auto parsed = detail::ast_grep_args(arguments);
    if (!parsed)
        co_return tool_output("ast_grep: invalid arguments: " + parsed.error().to_string() +
                                  ". Expected {\"pattern\":\"<pat>\"}.",
                              /*is_error=*/true);
    const detail::AstGrepArgs args = std::move(parsed).value();
    if (text::trim(args.pattern).empty()) co_return tool_output("ast_grep: `pattern` must be non-empty.", true);

    auto targets = detail::ast_grep_targets(args.paths, context.working_dir);
    if (!targets) co_return tool_output("ast_grep: " + targets.error().message(), /*is_error=*/true);
    // An empty configuration: a checkout's own sgconfig.yml can name native libraries to load.
    std::vector<std::string> command{"run", "--config", "/dev/null"};
    detail::push_ast_grep_option(command, "--pattern", args.pattern);
    // The compact form prints one JSON array, which is what ast_grep_matches parses; a stream of
    // separate objects would be rejected there.
    command.push_back("--json=compact");
    // A blank lang counts as left out, so ast-grep goes by the file extensions.
    if (args.lang && !text::trim(*args.lang).empty()) detail::push_ast_grep_option(command, "--lang", *args.lang);
    for (const std::string& glob : targets->globs) detail::push_ast_grep_option(command, "--globs", glob);
    command.insert(command.end(), targets->paths.begin(), targets->paths.end());

    // Only programs from absolute PATH entries outside the project: a checkout could plant one.
    const EnvSnapshot env = options_.env ? *options_.env : process_env();
    const std::string path_value(env.get("PATH").value_or(""));
    std::optional<detail::AstGrepProgram> program;
    // The full name is tried first. A program found as sg must also pass the version probe; if it
    // does not, the search ends with no program and the call reports that ast-grep is not
    // installed.
    for (std::string_view name : {"ast-grep", "sg"}) {
        auto found = platform::find_in_path_outside(name, path_value, context.working_dir);
        if (!found) continue;
        if (name == "sg") {
            const bool is_ast_grep = co_await detail::ast_grep_is_sg_ast_grep(*found);
            if (!is_ast_grep) continue;
        }
        program = detail::AstGrepProgram{std::string(name), std::move(*found)};
        break;
    }
    if (!program)
        co_return tool_output(
            "ast_grep: the `ast-grep` binary is not installed (tried `ast-grep`, `sg`). Install it (e.g. `cargo "
            "install ast-grep`, `brew install ast-grep`, or `npm i -g @ast-grep/cli`), or use `grep` for a text search.",
            /*is_error=*/true);

    // Only the working directory is set. The environment in options_.env served for the PATH
    // lookup and is not handed to the child here.
    shell::SpawnOptions options;
    if (!context.working_dir.empty()) options.cwd = context.working_dir;
    auto started = co_await shell::bash::spawn_shell_process(program->path.string(), std::move(command), options);
    if (!started) {
        std::string why = started.error().message();
        // The spawn helper words its errors for a shell, and here the program is ast-grep. "failed
        // to spawn shell: X" is reported as "failed to run `ast-grep`: X".
        if (constexpr std::string_view prefix = "failed to spawn shell: "; why.starts_with(prefix))
            why.erase(0, prefix.size());
        co_return tool_output("ast_grep: failed to run `" + program->name + "`: " + why, /*is_error=*/true);
    }
    // Collecting works on a reference to the process, so this owner has to outlive the wait; it is
    // also what the kill calls below act on.
    const std::shared_ptr<shell::ShellProcess> process = std::move(started).value();
    auto collected = co_await async::with_cancel(
        cancel, shell::collect_output_limited(*process, options_.time_limit, options_.output_cap));
    // Asked before collected is looked at, so a cancelled call is reported as cancelled whatever
    // the wait returned. The child is killed first, so it does not go on searching for an answer
    // nobody reads.
    if (cancel.is_cancelled()) {
        co_await process->kill();
        co_return tool_output("ast_grep: cancelled before completion.", /*is_error=*/true);
    }
    if (!collected) co_return tool_output("ast_grep: search failed: " + collected.error().message(), true);
    // Collecting itself worked, but an empty inner value means the time limit passed. The child is
    // still there and has to be ended here.
    if (!*collected) {
        co_await process->kill();
        co_return tool_output(
            "ast_grep: search failed: timed out after " + std::to_string(options_.time_limit.count()) + "s", true);
    }
    const shell::CollectedOutput& output = **collected;
    const std::string err = utf8::decode_lossy(output.err);
    const std::string_view err_text = text::trim(err);
    // Dropped output means the JSON array is incomplete, so it is not parsed at all.
    const auto matches = output.out_dropped ? std::nullopt : ast_grep_matches(output.out);
    // ast-grep exits 1 when nothing matched, with an empty array and nothing on standard error.
    const bool no_match_exit = output.exit.code == 1 && err_text.empty() && matches && matches->empty();
    // A child ended by a signal has no exit code, and an empty code also differs from 0, so it
    // counts as a failure. Its standard error is quoted when there is any; otherwise the exit is
    // described in words.
    if (output.exit.code != 0 && !no_match_exit)
        co_return tool_output("ast_grep: search failed: " + (err_text.empty()
                                                                  ? detail::ast_grep_exit_text(program->name, output.exit)
                                                                  : std::string(err_text)),
                              /*is_error=*/true);
    // Must come before the test for missing matches: dropped output leaves matches empty too, and
    // would otherwise be reported as an answer that is not JSON.
    if (output.out_dropped)
        co_return tool_output("ast_grep: too many results to read; narrow the pattern or paths.", /*is_error=*/true);
    if (!matches) {
        const std::string out = utf8::decode_lossy(output.out);
        std::string head = detail::ast_grep_first_line(std::string(text::trim(out)));
        // Limits the quoted line to 200 bytes plus the dots, so that unexpected output cannot
        // flood the result.
        if (head.size() > 200) head = std::string(utf8::truncate_bytes(head, 200)) + "...";
        co_return tool_output("ast_grep: search failed: `" + program->name + "` did not answer with JSON matches: " + head,
                              /*is_error=*/true);
    }
    // Finding nothing is a successful search, so this is not marked as an error.
    if (matches->empty()) co_return tool_output("No matches for pattern: " + args.pattern, /*is_error=*/false);
    co_return tool_output(ast_grep_listing(*matches), /*is_error=*/false);
}

}  // namespace quorvel::capabilities::tools

#pragma GCC diagnostic pop
