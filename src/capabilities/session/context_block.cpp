// The session context block.
#include "capabilities/session/context_block.hpp"

#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/async/runtime.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "capabilities/session/git_probe.hpp"
#include "capabilities/shell/shell_discovery.hpp"

namespace quorvel::capabilities::session::context {

namespace fs = std::filesystem;

const InstructionSet& instructions_once(SessionContext& context) {
    // The discovery runs on the first call; later calls return the kept set, even if the files
    // have changed since.
    return context.instructions.get_or_init([&] {
        return discover_instruction_files(context.home_dir, context.working_dir, instruction_fence(context));
    });
}

std::string instructions_text(SessionContext& context) {
    if (context.cache_instructions) return instructions_once(context).text;
    // Reads the files again on each call, though the fence still uses the worktree root kept in
    // the context.
    return discover_instruction_files(context.home_dir, context.working_dir, instruction_fence(context)).text;
}

SessionContext with_cached_instructions(SessionContext context) {
    context.cache_instructions = true;
    (void)instructions_once(context);
    // The filled cell moves out together with the context, so the caller's copy needs no second
    // discovery.
    return context;
}

const Result<fs::path>& git_worktree_root(SessionContext& context) {
    return context.worktree.get_or_init([&] { return probe_worktree_root(context.working_dir, context.env); });
}

LinkFence instruction_fence(SessionContext& context) {
    // The root is asked for when the fence calls this function, not when the fence is built. The
    // lambda holds a reference, so the context must stay alive and in place while the fence is in
    // use.
    return {context.working_dir, [&context]() -> std::optional<fs::path> {
                const auto& root = git_worktree_root(context);
                if (!root) return std::nullopt;
                return *root;
            }};
}

std::string render_environment(SessionContext& context) {
    const bool bash = shell::bash::git_bash_available();
    std::string out(kContextHeading);
    // A Linux path can hold any bytes; lossy decoding keeps the rendered block valid UTF-8.
    out += "\n\nWorking directory: " + utf8::decode_lossy(context.working_dir.native()) +
           "\nPlatform: linux\nShell: " + (bash ? "bash" : "sh");
    const std::string instructions = instructions_text(context);
    if (!instructions.empty()) out += "\n\n" + instructions;
    return out;
}

std::optional<std::string> earlier_git_section(std::string_view earlier) {
    // Anything before the first heading is dropped, so text in front of the block cannot be
    // mistaken for its git section.
    const auto heading = earlier.find(kContextHeading);
    if (heading == std::string_view::npos) return std::nullopt;
    const std::string_view block = earlier.substr(heading);
    // The last one: the git section closes a block, and an instruction file may quote one earlier.
    const auto blank = block.rfind("\n\n=== GIT STATUS");
    if (blank == std::string_view::npos) return std::string();
    // Skips the two newlines, so the section starts at its `===` and the caller can put its own
    // blank line in front.
    const std::string_view section = block.substr(blank + 2);
    // Has to match the closing words written by git_section. Cutting there removes whatever
    // followed the block in the earlier text; without the marker, the rest of the text is kept.
    constexpr std::string_view kEnd = "run `git status` for live state.)";
    const auto end = section.find(kEnd);
    return std::string(end == std::string_view::npos ? section : section.substr(0, end + kEnd.size()));
}

std::string git_section(const std::optional<std::string>& branch, const std::optional<std::string>& head,
                        const std::optional<std::string>& status) {
    std::string branch_text(branch ? text::trim(*branch) : std::string_view());
    // `git branch --show-current` prints nothing on a detached HEAD, hence the substitute for
    // blank text.
    if (branch_text.empty()) branch_text = "(detached HEAD)";
    const std::string head_text(head ? text::trim(*head) : std::string_view());

    // The lines are views into `status`, which outlives them here, so nothing is copied until the
    // shown lines are joined.
    std::vector<std::string_view> lines;
    const std::string_view output = status ? std::string_view(*status) : std::string_view();
    for (std::size_t at = 0; at < output.size();) {
        auto end = output.find('\n', at);
        if (end == std::string_view::npos) end = output.size();
        std::string_view line = output.substr(at, end - at);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        // Steps past the newline. For "a\n" the next start is 2, the size of the text, so the loop
        // ends and a final newline adds no empty line.
        at = end + 1;
    }
    constexpr std::size_t kShownLines = 20;
    std::string status_text;
    for (std::size_t i = 0; i < lines.size() && i < kShownLines; ++i) {
        if (i > 0) status_text += '\n';
        status_text += lines[i];
    }
    // The status is capped to keep the block short: 23 lines give 20 shown and "... and 3 more
    // line(s)".
    if (lines.size() > kShownLines)
        status_text += "\n... and " + std::to_string(lines.size() - kShownLines) + " more line(s)";
    if (text::trim(status_text).empty()) status_text = "(working tree clean)";

    // earlier_git_section finds this text again by its opening `=== GIT STATUS` and its closing
    // words, so a change to either must be made in both functions.
    return "=== GIT STATUS (snapshot at session start, not live) ===\nBranch: " + branch_text + "\nHEAD: " + head_text +
           "\n" + status_text + "\n(This is a session-start snapshot — run `git status` for live state.)";
}

// The jobs capture the context by reference, so it must outlive the returned task.
async::Task<std::string> render_session_context(SessionContext& context, std::optional<std::string> earlier) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto environment_job = [&context] { return render_environment(context); };
    if (earlier) {
        if (auto section = earlier_git_section(*earlier)) {
            std::string environment = co_await async::spawn_blocking(environment_job);
            // An earlier block without a git section stays without one; adding it now would show a
            // state later than the session start.
            if (section->empty()) co_return environment;
            co_return environment + "\n\n" + *section;
        }
    }
    // Runs before the environment job, not beside it, since both may fill the context's cells. The
    // root found here is then reused by the instruction fence.
    auto root_job = [&context] { return static_cast<bool>(git_worktree_root(context)); };
    const bool in_worktree = co_await async::spawn_blocking(root_job);
    std::string environment = co_await async::spawn_blocking(environment_job);
    if (!in_worktree) co_return environment;

    auto probe = [&context](std::vector<std::string> args) {
        // Each job owns its argument list, because the outer parameter is gone by the time the job
        // runs on the pool.
        return [&context, args = std::move(args)] { return probe_git_snapshot(context.working_dir, args, context.env); };
    };
    auto branch_job = probe({"branch", "--show-current"});
    auto head_job = probe({"log", "-1", "--format=%h %s"});
    auto status_job = probe({"status", "--short"});
    auto branch_probe = async::spawn_blocking(branch_job);
    auto head_probe = async::spawn_blocking(head_job);
    auto status_probe = async::spawn_blocking(status_job);
    // The `&&` operator waits for all three probes and yields their results in operand order,
    // which the names on the left depend on.
    auto [branch, head, status] = co_await (std::move(branch_probe) && std::move(head_probe) && std::move(status_probe));
    co_return environment + "\n\n" + git_section(branch, head, status);
}

}  // namespace quorvel::capabilities::session::context
