// The grep tool.
#include "capabilities/tools/grep_tool.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/utf8.hpp"
#include "capabilities/shell/sensitive_call.hpp"
#include "capabilities/tools/display_path.hpp"
#include "capabilities/tools/grep_filter.hpp"
#include "capabilities/tools/search_envelope.hpp"
#include "capabilities/tools/tool_args.hpp"
#include "capabilities/tools/tool_output.hpp"
#include "capabilities/tools/tool_paths.hpp"
#include "capabilities/tools/walk_setup.hpp"
#include "capabilities/world/content_search.hpp"
#include "capabilities/world/filters_note.hpp"

namespace quorvel::capabilities::tools {

namespace fs = std::filesystem;

namespace {

// Turns one grep call into one search of the world and renders the result as text. execute parses
// the arguments, fixes defaults and limits into a GrepCall, and hands a starter to
// run_search_envelope, which reports whether the search finished, was cancelled or timed out.
// run_grep does the work in order: stat the path, settle case and pattern, build the file filter,
// search, then print. Failures come back as tool results flagged as errors, while a search without
// matches is a normal result.
constexpr std::string_view kGrepCancelled = "grep: cancelled before completion.";

struct GrepArgs {
    std::string pattern;
    std::string path;  // "." when absent
    std::optional<std::uint64_t> max_results;
    std::optional<std::uint64_t> context;
    WalkSwitches switches;
};

Result<GrepArgs> read_grep_args(std::string_view text) {
    const auto value = QV_TRY(tool_args::parse(text));
    if (!value.is_object()) return tool_args::invalid_type(value, "struct GrepArgs");
    const auto r =
        QV_TRY(tool_args::RecordReader::open(value, "GrepArgs", {"pattern", "path", "max_results", "context"}, 1));
    GrepArgs args;
    args.pattern = QV_TRY(r.string("pattern"));
    args.path = r.get("path").is_null() ? std::string(".") : QV_TRY(r.string("path"));
    args.max_results = QV_TRY(tool_args::lenient_count(r.get("max_results")));
    args.context = QV_TRY(tool_args::lenient_count(r.get("context")));
    args.switches = QV_TRY(tool_args::walk_switches(value));
    return args;
}

// The compiler's reason alone, without the world's "invalid pattern '...': " lead.
std::string grep_compile_reason(const std::string& message, const std::string& pattern) {
    const std::string lead = "invalid pattern '" + pattern + "': ";
    return message.rfind(lead, 0) == 0 ? message.substr(lead.size()) : message;
}

std::string shown_line(std::string_view text) {
    // The newline has to go first, or the carriage return of `abc\r\n` would not be at the end and
    // would stay.
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    // Counted in Unicode scalars, not bytes, so that the cut does not split a character: 1000
    // scalars pass whole, 1001 become the first 1000 and an ellipsis.
    if (utf8::scalar_count(text) <= kGrepShownLineCut) return std::string(text);
    return std::string(utf8::truncate_scalars(text, kGrepShownLineCut)) + "\xE2\x80\xA6";
}

// What run_grep needs, held by value or shared ownership, so that a running search does not depend
// on the lifetime of the arguments and context passed to execute.
struct GrepCall {
    world::WorldPtr world;
    config::ProductDirs dirs;
    std::string pattern;  // as the call gave it
    fs::path path;
    std::string display_path;
    std::string note;
    world::WalkOptions options;
    std::uint64_t match_cap = kGrepDefaultMatchCap;
    std::uint64_t context_lines = kGrepDefaultContext;
    fs::path working_dir;
};

async::Task<kernel::ToolResult> run_grep(GrepCall call, async::CancelToken cancel) {
    auto stat = co_await call.world->stat(call.path);
    if (!stat) co_return tool_output("grep: " + stat.error().message, /*is_error=*/true);
    if (!stat->exists) {
        const std::string hint = co_await nearest_existing_dir_hint(call.working_dir, call.path);
        co_return tool_output("grep: path not found: " + call.display_path + hint, /*is_error=*/true);
    }
    const bool directory = stat->is_dir;
    // Decided on the call's own pattern before any quoting: in `\S(` the S belongs to an escape
    // and does not count, but in the quoted form the backslash is itself escaped and the S would
    // count.
    const bool case_insensitive = grep::smart_case_insensitive(call.pattern);
    std::string pattern = call.pattern;
    // A pattern that does not compile is searched as plain text: `foo(` becomes `foo\(`. If even
    // that fails, the reason reported is the first one, since it concerns the pattern the caller
    // wrote.
    if (auto compiled = world::LineMatcher::compile(pattern, case_insensitive); !compiled) {
        pattern = re2::RE2::QuoteMeta(call.pattern);
        auto literal = world::LineMatcher::compile(pattern, case_insensitive);
        if (!literal)
            co_return tool_output("grep: invalid pattern '" + call.pattern +
                                      "': " + grep_compile_reason(compiled.error().message, call.pattern),
                                  /*is_error=*/true);
    }
    const shell::sensitive_path::SensitivePaths policy(call.dirs);
    nlohmann::ordered_json target;
    target["path"] = call.path.string();
    // The policy takes the path as JSON text. The replace handler matters because dump throws on
    // invalid UTF-8 by default, and a path may hold such bytes.
    const bool explicit_target = co_await shell::sensitive_path::call_touches_sensitive_path(
        policy, target.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace), call.working_dir,
        *call.world);
    grep::FileSkipFilter::Settings filter;
    // A .log file named directly is searched; logs are left out only when a directory is walked
    // with gitignore rules on.
    filter.skip_logs = call.options.respect_gitignore && directory;
    filter.sensitive_checks = directory;
    filter.explicit_target = explicit_target;
    filter.explicit_roots.push_back(call.path);
    // The resolved form is added so that files under a linked target count as being under the root
    // in either spelling; if resolving fails, the given path alone is used.
    if (auto resolved = co_await call.world->resolve(call.path)) filter.explicit_roots.push_back(*resolved);
    // Shared because FileSkipFilter holds a once_flag and cannot be copied; copies of the lambda
    // below then use one filter and one cached directory list.
    auto skip_file = std::make_shared<const grep::FileSkipFilter>(std::move(filter), policy);

    world::SearchRequest request;
    request.pattern = std::move(pattern);
    request.walk = call.options;
    request.skip_dir = skip_dir_predicate(call.dirs.project_dir_name, call.options.respect_gitignore);
    request.skip_file = [skip_file](const fs::path& file) { return (*skip_file)(file); };
    request.cancel = cancel;
    request.context = static_cast<std::size_t>(call.context_lines);
    request.match_cap = static_cast<std::size_t>(call.match_cap);
    request.case_insensitive = case_insensitive;
    auto searched = co_await call.world->search(call.path, std::move(request));
    if (!searched) co_return tool_output("grep: " + searched.error().message, /*is_error=*/true);
    // Checked after the search too, so whatever a cancelled search returned is dropped and not
    // shown as a full result.
    if (cancel.is_cancelled()) co_return tool_output(std::string(kGrepCancelled), /*is_error=*/true);
    const world::SearchResult& result = *searched;
    // The wording depends on the scan: only a complete one says that no matches were found, and
    // the summary and filter note are added so the reader can judge what was covered.
    if (result.items.empty()) {
        const std::string status = scan_complete(result.stats) ? "No matches found under the active filters"
                                                               : "No matches collected in the scanned portion";
        co_return tool_output(status + " for '" + call.pattern + "' in " + call.display_path + " (" +
                                  std::to_string(result.files_searched) + " files searched)\n" +
                                  scan_summary(result.stats) + "\n" + call.note,
                              /*is_error=*/false);
    }
    std::string out;
    // Points into result.items, which does not change during the loop, so the shown path is worked
    // out once per run of items from the same file.
    const fs::path* last_path = nullptr;
    std::string shown_path;
    for (const world::SearchItem& item : result.items) {
        if (!out.empty()) out += '\n';
        if (item.kind == world::SearchItemKind::Separator) {
            out += "--";
            continue;
        }
        if (!last_path || *last_path != item.path) {
            shown_path = shown_search_path(item.path, call.working_dir);
            last_path = &item.path;
        }
        // With `a.cpp` as the shown path, a match reads `a.cpp:12:text` and a context line
        // `a.cpp-11-text`, as in grep's own output.
        out += shown_path;
        out += item.kind == world::SearchItemKind::Match ? ':' : '-';
        out += std::to_string(item.line);
        out += item.kind == world::SearchItemKind::Match ? ':' : '-';
        out += shown_line(item.text);
    }
    // Reaching the cap is enough: with a cap of 50, exactly 50 matches print the note too, since
    // more may exist.
    if (result.matches >= call.match_cap)
        out += "\n\n[Results capped at " + std::to_string(call.match_cap) + " matches]";
    out += "\n" + scan_summary(result.stats);
    co_return tool_output(std::move(out), /*is_error=*/false);
}

}  // namespace

std::string GrepTool::description() const {
    return "Search file contents by regular expression under a directory (gitignore-aware; build/cache dirs and .log "
           "files are skipped by default). For known paths prefer read_file directly; discovery filters do not prove "
           "absence. respect_gitignore=false includes ignored/build content; include_hidden and follow_symlinks are "
           "independent. Retry empty filtered searches within the same path; do not expand to parent directories or "
           "an entire disk without the user's request. Prefer this over `bash grep`/`rg`. Use it to LOCATE code, "
           "then read the exact window with `read_file` (offset/limit/ranges) rather than dumping whole files or "
           "slicing them with a shell/`python` script. Smart-case: case-insensitive unless the pattern contains an "
           "uppercase letter. Escape regex metachars, e.g. `console\\.log\\(`. Relative paths resolve against the "
           "working directory.";
}

nlohmann::ordered_json GrepTool::input_schema() const {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    add_walk_switch_properties(properties);
    properties["pattern"] = {{"type", "string"}, {"description", "Regex to search for"}};
    properties["path"] = {{"type", "string"},
                          {"description", "Directory or file to search (default: the working directory)"}};
    // The 50 here and the 3 and 10 below repeat kGrepDefaultMatchCap, kGrepDefaultContext and
    // kGrepMaxContext as plain text, so text and constants must be changed together.
    properties["max_results"] = {{"type", "integer"}, {"description", "Max matching lines to return (default 50)"}};
    properties["context"] = {{"type", "integer"},
                             {"description", "Lines of context around each match (default 3, max 10)"}};
    nlohmann::ordered_json schema;
    schema["type"] = "object";
    schema["properties"] = std::move(properties);
    schema["required"] = {"pattern"};
    return schema;
}

boost::asio::awaitable<kernel::ToolResult> GrepTool::execute(std::string arguments, const kernel::ToolContext& context) {
    auto args = read_grep_args(arguments);
    if (!args)
        co_return tool_output("grep: invalid arguments: " + args.error().to_string() +
                                  ". Expected {\"pattern\":\"<regex>\"}.",
                              /*is_error=*/true);
    if (context.cancel.is_cancelled()) co_return tool_output(std::string(kGrepCancelled), /*is_error=*/true);
    GrepCall call;
    call.world = world();
    call.dirs = dirs();
    call.pattern = args->pattern;
    call.options = effective_walk_options(walk_defaults(), args->switches, context);
    call.path = resolve_search_path(args->path, context.working_dir);
    call.display_path = display_path(call.path);
    call.note = world::filters_note(call.options, call.display_path);
    // A request for 0 becomes 1 and one for 20000 becomes 10000; without a value the cap is 50.
    call.match_cap = std::clamp<std::uint64_t>(args->max_results.value_or(kGrepDefaultMatchCap), 1, kGrepMaxMatchCap);
    // There is no lower bound: 0 is kept and asks for matches without context, while 25 is cut to
    // 10.
    call.context_lines = std::min(args->context.value_or(kGrepDefaultContext), kGrepMaxContext);
    call.working_dir = context.working_dir;
    // Copied out before call is moved into the starter, because the timeout message still needs
    // these values.
    const std::uint64_t timeout = call.options.timeout_secs;
    const std::string display = call.display_path;
    const std::string note = call.note;
    // The lambda is not mutable, so call is const inside it and run_grep receives a copy; that
    // copy lives in the coroutine's frame and stays valid across its awaits, whatever happens to
    // the starter.
    std::function<async::Task<kernel::ToolResult>(async::CancelToken)> start =
        [call = std::move(call)](async::CancelToken token) { return run_grep(call, std::move(token)); };
    auto enveloped = co_await run_search_envelope<kernel::ToolResult>(std::move(start), timeout, display, context);
    switch (enveloped.end) {
        case SearchEnd::Finished: co_return std::move(*enveloped.value);
        case SearchEnd::Cancelled: co_return tool_output(std::string(kGrepCancelled), /*is_error=*/true);
        case SearchEnd::TimedOut: break;
    }
    co_return tool_output("grep: search timed out after " + std::to_string(timeout) + "s in " + display +
                              "; scan incomplete. Narrow the path. " + note,
                          /*is_error=*/true);
}

}  // namespace quorvel::capabilities::tools
