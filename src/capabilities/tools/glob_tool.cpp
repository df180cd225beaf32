// The glob tool.
#include "capabilities/tools/glob_tool.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "capabilities/tools/display_path.hpp"
#include "capabilities/tools/search_envelope.hpp"
#include "capabilities/tools/tool_args.hpp"
#include "capabilities/tools/tool_output.hpp"
#include "capabilities/tools/tool_paths.hpp"
#include "capabilities/tools/walk_setup.hpp"
#include "capabilities/world/filters_note.hpp"
#include "capabilities/world/glob.hpp"

namespace quorvel::capabilities::tools {

namespace fs = std::filesystem;

namespace {

// Finds files by pattern and answers with a sorted list of limited length. The execute method
// splits the pattern into a base directory and the remaining glob, gathers everything in a
// GlobCall, and runs run_glob inside run_search_envelope, which reports whether the search
// finished, was cancelled or timed out. run_glob looks up a pattern without wildcards directly and
// walks the base directory for others. Finding nothing is an ordinary answer, while a missing
// base, an invalid pattern, cancellation and timeout are errors.
constexpr std::string_view kGlobCancelled = "glob: cancelled before completion.";

struct GlobArgs {
    std::string pattern;
    std::string path;  // "." when absent
    WalkSwitches switches;
};

Result<GlobArgs> read_glob_args(std::string_view text) {
    const auto value = QV_TRY(tool_args::parse(text));
    if (!value.is_object()) return tool_args::invalid_type(value, "struct GlobArgs");
    const auto r = QV_TRY(tool_args::RecordReader::open(value, "GlobArgs", {"pattern", "path"}, 1));
    GlobArgs args;
    args.pattern = QV_TRY(r.string("pattern"));
    // A null path means the working directory, just like an absent one.
    args.path = r.get("path").is_null() ? std::string(".") : QV_TRY(r.string("path"));
    // Read from the whole object, because the reader above is opened only for the pattern and the
    // path.
    args.switches = QV_TRY(tool_args::walk_switches(value));
    return args;
}

// Carries what run_glob needs as its own values, with no reference to the tool context, so the
// search does not lean on the frame of execute.
struct GlobCall {
    world::WorldPtr world;
    std::string project_dir_name;
    std::string pattern;
    GlobBase split;
    std::string display_base;
    std::string note;
    world::WalkOptions options;
    fs::path working_dir;
};

async::Task<kernel::ToolResult> run_glob(GlobCall call, async::CancelToken cancel) {
    auto stat = co_await call.world->stat(call.split.base);
    if (!stat) co_return tool_output("glob: " + stat.error().message, /*is_error=*/true);
    // Reported apart from an empty result, so a mistyped directory is not mistaken for one without
    // matches.
    if (!stat->exists || !stat->is_dir) {
        const std::string hint = co_await nearest_existing_dir_hint(call.working_dir, call.split.base);
        co_return tool_output("glob: base directory does not exist: " + call.display_base + hint, /*is_error=*/true);
    }
    // Without wildcards one stat replaces the walk, and the walk's filters do not apply, so an
    // ignored or hidden file is found when named exactly. For "src/main.cpp" the base stays the
    // search directory and the whole pattern is resolved below it.
    if (!world::has_glob_meta(call.split.glob)) {
        const fs::path exact = resolve_search_path(call.split.glob, call.split.base);
        auto found = co_await call.world->stat(exact);
        if (!found) co_return tool_output("glob: " + found.error().message, /*is_error=*/true);
        // A directory at the exact path is not a match; the answer lists files only.
        if (found->exists && !found->is_dir)
            co_return tool_output("1 files found:\n" + shown_search_path(exact, call.working_dir), /*is_error=*/false);
        const std::string hint = co_await nearest_existing_dir_hint(call.working_dir, exact);
        co_return tool_output("No files matching \"" + call.pattern + "\" at the exact path " + display_path(exact) + hint,
                              /*is_error=*/false);
    }
    auto glob = world::Glob::compile(call.split.glob);
    if (!glob)
        co_return tool_output("glob: invalid pattern '" + call.split.glob + "': " + glob.error().message(),
                              /*is_error=*/true);
    // The walk tests each file's path below the base and builds paths only for the matches.
    call.options.keep_file = [glob = std::move(*glob)](std::string_view relative) { return glob.matches(relative); };
    auto walked = co_await call.world->walk(call.split.base,
                                            skip_dir_predicate(call.project_dir_name, call.options.respect_gitignore),
                                            cancel, call.options);
    if (!walked) co_return tool_output("glob: " + walked.error().message, /*is_error=*/true);
    std::vector<std::string> kept;
    kept.reserve(walked->files.size());
    for (const fs::path& file : walked->files) kept.push_back(shown_search_path(file, call.working_dir));
    // Checked after the walk too, so a cancelled call is not answered with a list that looks like
    // a result.
    if (cancel.is_cancelled()) co_return tool_output(std::string(kGlobCancelled), /*is_error=*/true);
    // Sorted before the list is cut, so the files shown are the first by name and not by the order
    // of the walk.
    std::stable_sort(kept.begin(), kept.end());
    const world::ScanStats& stats = walked->stats;
    if (kept.empty()) {
        // Only a complete scan allows the statement that nothing matches; after a partial one the
        // message claims no more than that nothing was collected.
        std::string message = scan_complete(stats) ? "No files matching \"" + call.pattern + "\" under the active filters"
                                    : "No matching files collected in the scanned portion for \"" + call.pattern + "\"";
        co_return tool_output(message + "\n" + scan_summary(stats) + "\n" + call.note, /*is_error=*/false);
    }
    std::string out = std::to_string(kept.size()) + " files found:\n";
    // Only the list is cut; the heading counts all the matches and the line after the list gives
    // the difference.
    const std::size_t shown = std::min(kept.size(), kGlobShownFiles);
    for (std::size_t i = 0; i < shown; ++i) {
        if (i) out += '\n';
        out += kept[i];
    }
    if (kept.size() > kGlobShownFiles)
        out += "\n[" + std::to_string(kept.size() - kGlobShownFiles) + " more files not shown]";
    out += "\n" + scan_summary(stats);
    co_return tool_output(std::move(out), /*is_error=*/false);
}

}  // namespace

GlobBase split_glob_pattern(std::string_view pattern, const std::string& path_argument, const fs::path& working_dir) {
    const std::size_t meta = pattern.find_first_of("*?[{");
    // Without a wildcard `meta` is npos, and the whole pattern counts as literal.
    const std::string_view literal = pattern.substr(0, meta);
    const std::size_t slash = literal.find_last_of("/\\");
    if (slash != std::string_view::npos) {
        const std::string_view dir = literal.substr(0, slash);
        std::string rest(pattern.substr(slash + 1));
        auto expanded = expand_home(dir);
        if (expanded || (!dir.empty() && is_absolute_path(dir))) {
            std::replace(rest.begin(), rest.end(), '\\', '/');
            // A pattern that ends in its slash leaves no glob, so "*" stands in: "/usr/include/"
            // matches the files directly in that directory.
            return GlobBase{expanded ? *expanded : fs::path(dir), rest.empty() ? "*" : rest};
        }
    }
    return GlobBase{resolve_search_path(path_argument, working_dir), std::string(pattern)};
}

std::string GlobTool::description() const {
    return "Find files by glob pattern (e.g. `**/*.rs`, `src/**/*.ts`) under a base directory, gitignore-aware by "
           "default. For a known file path use read_file directly; discovery can omit files. Set "
           "respect_gitignore/include_hidden/follow_symlinks explicitly when needed. `**` crosses directories, `*` "
           "does not. Build/VCS/ cache directories are skipped. Relative base paths resolve against the working "
           "directory. If a filtered search is empty, retry within the same path with the relevant filters; do not "
           "expand to parent directories or an entire disk without the user's request.";
}

// The names set here must agree with those read_glob_args reads.
nlohmann::ordered_json GlobTool::input_schema() const {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    add_walk_switch_properties(properties);
    properties["pattern"] = {{"type", "string"}, {"description", "Glob pattern, e.g. **/*.rs"}};
    properties["path"] = {{"type", "string"}, {"description", "Base directory to search (default: the working directory)"}};
    nlohmann::ordered_json schema;
    schema["type"] = "object";
    schema["properties"] = std::move(properties);
    schema["required"] = {"pattern"};
    return schema;
}

boost::asio::awaitable<kernel::ToolResult> GlobTool::execute(std::string arguments, const kernel::ToolContext& context) {
    auto args = read_glob_args(arguments);
    if (!args)
        co_return tool_output("glob: invalid arguments: " + args.error().to_string() +
                                  ". Expected {\"pattern\":\"<glob>\"}.",
                              /*is_error=*/true);
    // Spares a call that is already cancelled any work on the file system.
    if (context.cancel.is_cancelled()) co_return tool_output(std::string(kGlobCancelled), /*is_error=*/true);
    GlobCall call;
    call.world = world();
    call.project_dir_name = dirs().project_dir_name;
    call.pattern = args->pattern;
    call.options = effective_walk_options(walk_defaults(), args->switches, context);
    // Comes before the display path and the note, which are both derived from the base found here.
    call.split = split_glob_pattern(args->pattern, args->path, context.working_dir);
    call.display_base = display_path(call.split.base);
    call.note = world::filters_note(call.options, call.display_base);
    call.working_dir = context.working_dir;
    // These three are copied out because `call` is moved into the closure below, while the timeout
    // message still needs them.
    const std::uint64_t timeout = call.options.timeout_secs;
    const std::string display_base = call.display_base;
    const std::string note = call.note;
    std::function<async::Task<kernel::ToolResult>(async::CancelToken)> start =
        [call = std::move(call)](async::CancelToken token) { return run_glob(call, std::move(token)); };
    auto enveloped = co_await run_search_envelope<kernel::ToolResult>(std::move(start), timeout, display_base, context);
    // `value` is read only when the search finished; a timeout leaves the switch for the message
    // below.
    switch (enveloped.end) {
        case SearchEnd::Finished: co_return std::move(*enveloped.value);
        case SearchEnd::Cancelled: co_return tool_output(std::string(kGlobCancelled), /*is_error=*/true);
        case SearchEnd::TimedOut: break;
    }
    co_return tool_output("glob: search timed out after " + std::to_string(timeout) + "s in " + display_base +
                              "; scan incomplete. Narrow the path. " + note,
                          /*is_error=*/true);
}

}  // namespace quorvel::capabilities::tools
