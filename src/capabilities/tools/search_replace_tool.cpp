// The search_replace tool: arguments, the checks in their fixed order, the bounded scan, and each
// file changed in turn, written only if nobody changed it since it was read.
#include "capabilities/tools/search_replace_tool.hpp"

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/utf8.hpp"
#include "capabilities/tools/display_path.hpp"
#include "capabilities/tools/file_locks.hpp"
#include "capabilities/tools/search_replace_text.hpp"
#include "capabilities/tools/tool_args.hpp"
#include "capabilities/tools/tool_output.hpp"
#include "capabilities/tools/tool_paths.hpp"
#include "capabilities/tools/walk_setup.hpp"
#include "capabilities/world/detail/resolve.hpp"
#include "capabilities/world/glob.hpp"

// g++ 12 reports Asio's own coroutine frame allocator as mismatched; the pairing is Asio's and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvel::capabilities::tools {

namespace detail {

struct SearchReplaceArgs {
    std::string search;
    std::string replace;
    std::optional<std::string> glob;
    std::optional<std::string> path;
    bool regex = false;
};

Result<SearchReplaceArgs> search_replace_args(std::string_view text) {
    const auto value = QV_TRY(tool_args::parse(text));
    const auto r = QV_TRY(tool_args::RecordReader::open(value, "Args", {"search", "replace", "glob", "path", "regex"}, 2));
    SearchReplaceArgs args;
    args.search = QV_TRY(r.string("search"));
    args.replace = QV_TRY(r.string("replace"));
    if (!r.get("glob").is_null()) args.glob = QV_TRY(r.string("glob"));
    if (!r.get("path").is_null()) args.path = QV_TRY(r.string("path"));
    args.regex = QV_TRY(r.opt_bool("regex")).value_or(false);
    return args;
}

inline constexpr std::size_t kSearchReplaceSkipsListed = 5;

// Files the call passed over for one reason: how many, and the first few by name.
struct SearchReplaceSkips {
    std::uint64_t count = 0;
    std::vector<std::string> shown;

    void add(const std::filesystem::path& file) {
        if (count++ < kSearchReplaceSkipsListed) shown.push_back(display_path(file));
    }
    // A line break, the heading and the listed names; nothing when no file was passed over.
    std::string note(const std::string& heading) const {
        if (count == 0) return {};
        std::string out = "\n" + heading + " (" + std::to_string(count) + " files):";
        for (const std::string& name : shown) out += "\n  " + name;
        if (count > shown.size()) out += "\n  \xE2\x80\xA6 and " + std::to_string(count - shown.size()) + " more";
        return out;
    }
};

// What the call has done so far, for whichever answer ends it.
struct SearchReplaceReport {
    std::uint64_t scanned = 0;
    std::uint64_t total = 0;
    std::uint64_t files = 0;
    std::string lines;  // "  <path> (<n> replacements)" per written file
    SearchReplaceSkips changed;     // changed by someone else after the scan read them: not written
    SearchReplaceSkips unreadable;  // unreadable, or not UTF-8 text
    SearchReplaceSkips outside;     // links whose target lies outside the searched directory

    void written(const std::filesystem::path& file, std::uint64_t count) {
        total += count;
        ++files;
        if (!lines.empty()) lines += '\n';
        lines += "  " + display_path(file) + " (" + std::to_string(count) + " replacements)";
    }
    std::string notes(const std::string& shown_base) const {
        return outside.note("Skipped as links to files outside " + shown_base) +
               changed.note("Not written because they changed after they were read; run the replacement again for "
                            "them") +
               unreadable.note("Skipped as unreadable or not UTF-8 text");
    }
    // The files already written, after a failure or a cancellation.
    std::string already_written() const {
        if (files == 0) return {};
        return "\nAlready written, and left so (" + std::to_string(files) + " files, " + std::to_string(total) +
               " replacements):\n" + lines;
    }
};

// The glob with backslashes turned into "/", and whether it then holds a "/".
struct FileGlob {
    world::Glob glob;
    bool by_path = false;

    bool admits(const std::filesystem::path& file, const std::filesystem::path& base) const {
        if (!by_path) {
            const std::string name = file.filename().string();
            return utf8::is_valid(name) && glob.matches(name);
        }
        std::string rel = relative_display(file, base);
        std::replace(rel.begin(), rel.end(), '\\', '/');
        return glob.matches(rel);
    }
};

}  // namespace detail

std::string SearchReplaceTool::description() const {
    return "Find and replace text across MANY files at once — replaces every occurrence in every matching file. Use "
           "for project-wide renames (a CSS class, an import, a config key, a string literal). For a single file, "
           "prefer `edit_file`. `regex:true` enables regex (with `$1`/`$2` capture groups in `replace`); the default "
           "is literal matching. `glob` limits scope (e.g. \"*.rs\", \"src/**/*.ts\"); `path` sets the search root "
           "(default: working directory).";
}

nlohmann::ordered_json SearchReplaceTool::input_schema() const {
    using J = nlohmann::ordered_json;
    J properties{
        {"search", {{"type", "string"}, {"description", "Text or regex pattern to find"}}},
        {"replace", {{"type", "string"}, {"description", "Replacement text (use $1, $2 for regex captures)"}}},
        {"glob",
         {{"type", "string"},
          {"description", "File pattern to limit scope, e.g. \"*.rs\", \"src/**/*.ts\" (default: all files)"}}},
        {"path", {{"type", "string"}, {"description", "Directory to search in (default: working directory)"}}},
        {"regex", {{"type", "boolean"}, {"description", "Use regex matching (default: false = literal)"}}}};
    return {{"type", "object"}, {"properties", std::move(properties)}, {"required", J::array({"search", "replace"})}};
}

std::string SearchReplaceTool::permission_key(std::string_view arguments) const {
    auto args = detail::search_replace_args(arguments);
    if (!args) return "search_replace";
    std::string key = "search_replace " + display_path(resolve_tool_path(args->path.value_or("."), world()->root()));
    if (args->glob) key += " " + *args->glob;
    return key;
}

boost::asio::awaitable<kernel::ToolResult> SearchReplaceTool::execute(std::string arguments,
                                                                       const kernel::ToolContext& context) {
    const async::CancelToken cancel = context.cancel;
    auto parsed = detail::search_replace_args(arguments);
    if (!parsed)
        co_return tool_output("search_replace: invalid arguments: " + parsed.error().to_string() +
                                  ". Expected {\"search\":..., \"replace\":...}.",
                              /*is_error=*/true);
    const detail::SearchReplaceArgs args = std::move(parsed).value();
    if (args.search.empty())
        co_return tool_output("search_replace: search is empty — an empty pattern would corrupt every file.", true);

    std::filesystem::path base = resolve_tool_path(args.path.value_or("."), context.working_dir);
    // The working directory itself, not "<dir>/.", in every path shown.
    if (base.filename() == ".") base = base.parent_path();
    const std::string shown = display_path(base);
    auto stat = co_await world()->stat(base);
    if (!stat && stat.error().kind == world::WorldErrorKind::Refused)
        co_return tool_output("search_replace: " + stat.error().message, true);
    if (!stat || !stat->exists) co_return tool_output("search_replace: directory not found: " + shown, true);

    std::unique_ptr<re2::RE2> regex;
    if (args.regex) {
        regex = std::make_unique<re2::RE2>(args.search, re2::RE2::Quiet);
        if (!regex->ok())
            co_return tool_output("search_replace: invalid regex '" + args.search + "': " + regex->error(), true);
    }
    std::optional<detail::FileGlob> glob;
    if (args.glob) {
        std::string pattern = *args.glob;
        std::replace(pattern.begin(), pattern.end(), '\\', '/');
        auto compiled = world::Glob::compile(pattern, {.literal_separator = false, .syntax = world::GlobSyntax::Full});
        if (!compiled)
            co_return tool_output(
                "search_replace: invalid glob '" + *args.glob + "': " + compiled.error().message(), true);
        glob = detail::FileGlob{std::move(*compiled), pattern.find('/') != std::string::npos};
    }

    // The walk has the default budgets and the call's token: nothing is written unless it saw the
    // whole tree.
    std::vector<std::filesystem::path> files;
    detail::SearchReplaceReport report;
    if (stat->is_dir) {
        auto walked = co_await world()->walk(base, skip_dir_predicate(dirs_.project_dir_name, /*respect_gitignore=*/true),
                                             cancel, world::WalkOptions{});
        if (!walked) co_return tool_output("search_replace: " + walked.error().message, true);
        const world::ScanStats& stats = walked->stats;
        if (cancel.is_cancelled()) co_return tool_output("search_replace: cancelled before any file was written.", true);
        if (stats.entry_limit_hit || stats.timed_out)
            co_return tool_output("search_replace: nothing was replaced because the scan of " + shown +
                                      " did not finish. " + scan_summary(stats),
                                  true);
        // A write goes through a link to its target, so a link may only be followed to a file
        // inside the searched directory; the others are set aside before anything is written.
        auto inside = co_await world()->resolve(base);
        if (!inside) co_return tool_output("search_replace: " + inside.error().message, true);
        for (std::filesystem::path& file : walked->files) {
            if (cancel.is_cancelled()) break;
            if (glob && !glob->admits(file, base)) continue;
            auto target = co_await world()->resolve(file);
            if (!target && target.error().kind != world::WorldErrorKind::Refused) {
                report.unreadable.add(file);
            } else if (!target || !world::detail::starts_with_components(*target, *inside)) {
                report.outside.add(file);
            } else {
                files.push_back(std::move(file));
            }
        }
    } else if (!glob || glob->admits(base, base)) {
        files.push_back(base);
    }

    // Each file is read, changed and written before the next is read, so no text is held for
    // long and a change someone else made meanwhile is seen right before the write.
    for (const std::filesystem::path& file : files) {
        if (cancel.is_cancelled()) break;
        auto text = co_await world()->read_text(file);
        if (!text) {
            report.unreadable.add(file);
            continue;
        }
        ++report.scanned;
        auto replaced = regex ? replace_regex(*text, *regex, args.replace)
                              : replace_literal(*text, args.search, args.replace);
        if (!replaced || replaced->text == *text) continue;
        auto guard = co_await lock_file(file, cancel);
        if (!guard) break;
        auto again = co_await world()->read(file);
        if (!again || *again != *text) {
            report.changed.add(file);
            continue;
        }
        auto written = co_await world()->write_text(file, std::move(replaced->text));
        if (!written)
            co_return tool_output("search_replace: failed to write " + display_path(file) + ": " +
                                      written.error().message + report.already_written(),
                                  true);
        report.written(file, replaced->count);
    }
    if (cancel.is_cancelled()) {
        if (report.files == 0) co_return tool_output("search_replace: cancelled before any file was written.", true);
        co_return tool_output("search_replace: cancelled." + report.already_written(), true);
    }
    if (report.files == 0 && report.changed.count == 0)
        co_return tool_output("No matches for '" + args.search + "' in " + shown + " (" +
                                  std::to_string(report.scanned) + " files scanned)." + report.notes(shown),
                              false);
    co_return tool_output("Replaced '" + args.search + "' → '" + args.replace + "': " + std::to_string(report.total) +
                              " replacements across " + std::to_string(report.files) + " files." +
                              (report.lines.empty() ? "" : "\n" + report.lines) + report.notes(shown),
                          false);
}

}  // namespace quorvel::capabilities::tools

#pragma GCC diagnostic pop
