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
#include "platform/path_search.hpp"

// g++ 12 reports Asio's own coroutine frame allocator as mismatched; the pairing is Asio's and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvel::capabilities::tools {

namespace detail {

inline constexpr std::size_t kAstGrepListed = 100;

struct AstGrepArgs {
    std::string pattern;
    std::vector<std::string> paths;
    std::optional<std::string> lang;
};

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
    const tool_args::Json* pattern = nullptr;
    const tool_args::Json* paths = nullptr;
    const tool_args::Json* lang = nullptr;
    if (value.is_object()) {
        const auto full = value.find("pattern");
        const auto shorter = value.find("pat");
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
    if (lang && !lang->is_null()) {
        if (!lang->is_string()) return tool_args::invalid_type(*lang, "a string");
        args.lang = lang->get<std::string>();
    }
    return args;
}

std::string ast_grep_first_line(std::string text) {
    if (auto feed = text.find('\n'); feed != std::string::npos) {
        text.resize(feed);
        if (!text.empty() && text.back() == '\r') text.pop_back();
    }
    return std::string(text::trim_end(text));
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
    const std::chrono::seconds version_limit(5);
    auto collected = co_await shell::collect_output_limited(**started, version_limit);
    if (!collected || !*collected) {
        co_await (*started)->kill();
        co_return false;
    }
    const bool names_ast_grep = (**collected).out.starts_with(std::string_view("ast-grep "));
    co_return names_ast_grep;
}

}  // namespace detail

std::vector<AstGrepMatch> ast_grep_matches(std::string_view json_text) {
    std::vector<AstGrepMatch> matches;
    const std::string decoded = utf8::decode_lossy(json_text);
    auto parsed = nlohmann::json::parse(text::trim(decoded), nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_array()) return matches;
    for (const auto& element : parsed) {
        if (!element.is_object()) continue;
        AstGrepMatch match;
        if (auto file = element.find("file"); file != element.end() && file->is_string())
            match.file = file->get<std::string>();
        if (match.file.empty()) continue;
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
        if (i == 0 || m.file != matches[i - 1].file) {
            if (!out.empty()) out += '\n';
            out += m.file + '\n';
        }
        out += "  " + std::to_string(m.line) + ": " + m.text + '\n';
    }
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
    return {{"type", "object"}, {"properties", std::move(properties)}, {"required", J::array({"pattern"})}};
}

boost::asio::awaitable<kernel::ToolResult> AstGrepTool::execute(std::string arguments,
                                                                 const kernel::ToolContext& context) {
    const async::CancelToken cancel = context.cancel;
    auto parsed = detail::ast_grep_args(arguments);
    if (!parsed)
        co_return tool_output("ast_grep: invalid arguments: " + parsed.error().to_string() +
                                  ". Expected {\"pattern\":\"<pat>\"}.",
                              /*is_error=*/true);
    const detail::AstGrepArgs args = std::move(parsed).value();
    if (text::trim(args.pattern).empty()) co_return tool_output("ast_grep: `pattern` must be non-empty.", true);

    std::vector<std::string> command{"run", "--pattern", args.pattern, "--json=compact"};
    if (args.lang && !text::trim(*args.lang).empty()) {
        command.push_back("--lang");
        command.push_back(*args.lang);
    }
    std::vector<std::string> paths = resolved_path_list(args.paths, context.working_dir);
    if (paths.empty()) paths.push_back(utf8::decode_lossy(context.working_dir.native()));
    command.insert(command.end(), paths.begin(), paths.end());

    // Only programs from absolute PATH entries outside the project: a checkout could plant one.
    const EnvSnapshot env = options_.env ? *options_.env : process_env();
    const std::string path_value(env.get("PATH").value_or(""));
    std::optional<detail::AstGrepProgram> program;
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

    shell::SpawnOptions options;
    if (!context.working_dir.empty()) options.cwd = context.working_dir;
    auto started = co_await shell::bash::spawn_shell_process(program->path.string(), std::move(command), options);
    if (!started) {
        std::string why = started.error().message();
        if (constexpr std::string_view prefix = "failed to spawn shell: "; why.starts_with(prefix))
            why.erase(0, prefix.size());
        co_return tool_output("ast_grep: failed to run `" + program->name + "`: " + why, /*is_error=*/true);
    }
    const std::shared_ptr<shell::ShellProcess> process = std::move(started).value();
    auto collected = co_await async::with_cancel(cancel, shell::collect_output_limited(*process, options_.time_limit));
    if (cancel.is_cancelled()) {
        co_await process->kill();
        co_return tool_output("ast_grep: cancelled before completion.", /*is_error=*/true);
    }
    if (!collected) co_return tool_output("ast_grep: search failed: " + collected.error().message(), true);
    if (!*collected) {
        co_await process->kill();
        co_return tool_output(
            "ast_grep: search failed: timed out after " + std::to_string(options_.time_limit.count()) + "s", true);
    }
    const shell::CollectedOutput& output = **collected;
    const std::string err = utf8::decode_lossy(output.err);
    const std::string_view err_text = text::trim(err);
    // ast-grep exits 1 when nothing matched, with an empty array and nothing on standard error.
    const bool no_match_exit =
        output.exit.code == 1 && err_text.empty() &&
        nlohmann::json::parse(text::trim(utf8::decode_lossy(output.out)), nullptr, false).is_array();
    if (output.exit.code != 0 && !no_match_exit)
        co_return tool_output("ast_grep: search failed" + (err_text.empty() ? std::string() : ": " + std::string(err_text)),
                              /*is_error=*/true);
    const auto matches = ast_grep_matches(output.out);
    if (matches.empty()) co_return tool_output("No matches for pattern: " + args.pattern, /*is_error=*/false);
    co_return tool_output(ast_grep_listing(matches), /*is_error=*/false);
}

}  // namespace quorvel::capabilities::tools

#pragma GCC diagnostic pop
