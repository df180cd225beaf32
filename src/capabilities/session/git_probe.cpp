// Asking git one question about a working directory.
#include "capabilities/session/git_probe.hpp"

#include <chrono>
#include <cstdint>
#include <string_view>
#include <system_error>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "platform/git_runner.hpp"

namespace quorvel::capabilities::session {

namespace fs = std::filesystem;

std::optional<std::string> probe_git_snapshot(const fs::path& working_dir, const std::vector<std::string>& args,
                                              const EnvSnapshot& env, const Clock& clock) {
    const auto started = clock.mono_now();
    auto ran = platform::run_git({working_dir, args, {}}, env);
    // The cast truncates to whole milliseconds, so a run of 99.9 ms counts as 99 and is not
    // logged.
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.mono_now() - started).count();
    const bool success = ran && ran->succeeded();
    // Comes before the success test, so a slow run that failed is logged too, with `success`
    // false.
    if (elapsed >= 100) {
        QV_INFO("quorvel_capabilities::startup", "slow session context probe", {"phase", "git_snapshot"},
                {"operation", args.empty() ? std::string() : args.front()},
                {"elapsed_ms", static_cast<std::int64_t>(elapsed)}, {"success", success});
    }
    if (!success) return std::nullopt;
    return utf8::decode_lossy(ran->out);
}

std::optional<std::string> probe_git_snapshot(const fs::path& working_dir, const std::vector<std::string>& args) {
    return probe_git_snapshot(working_dir, args, process_env());
}

// One git call answers both questions: the first output line says whether the directory is inside
// a work tree, and the rest is the root. For "true\n/work/repo\n", `line_end` is 4, the first four
// characters are "true" and the trimmed remainder is "/work/repo".
Result<fs::path> probe_worktree_root(const fs::path& working_dir, const EnvSnapshot& env) {
    const auto output =
        probe_git_snapshot(working_dir, {"rev-parse", "--is-inside-work-tree", "--show-toplevel"}, env);
    const std::string_view text = output ? std::string_view(*output) : std::string_view();
    const auto line_end = text.find('\n');
    // Without a line feed, substr takes the whole text, so a bare "true" passes here and is
    // refused by the next check for lacking a root.
    if (!output || text::trim(text.substr(0, line_end)) != "true")
        return Error(ErrorKind::other, "code rewind requires a Git worktree");
    if (line_end == std::string_view::npos) return Error(ErrorKind::other, "Git returned no worktree root");
    // Everything after the first line is taken, not just the second line, so a root whose name
    // contains a line feed stays whole.
    const fs::path printed(std::string(text::trim(text.substr(line_end + 1))));
    std::error_code ec;
    fs::path root = printed.empty() ? fs::path() : fs::canonical(printed, ec);
    // An empty root never reaches canonical; setting the error by hand sends it through the same
    // failure return as a path that cannot be resolved.
    if (printed.empty()) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    if (ec) return Error(ErrorKind::other, ec.message());
    return root;
}

Result<fs::path> probe_worktree_root(const fs::path& working_dir) {
    return probe_worktree_root(working_dir, process_env());
}

}  // namespace quorvel::capabilities::session
