// The session context block: working directory, platform, shell, instructions and a git snapshot.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/task.hpp"
#include "base/env.hpp"
#include "base/once_cell.hpp"
#include "base/result.hpp"
#include "capabilities/session/instructions.hpp"

namespace quorvel::capabilities::session::context {

inline constexpr std::string_view kContextHeading = "=== SESSION CONTEXT ===";

// One per session; moved, not shared, until it sits behind the runtime's shared pointer.
struct SessionContext {
    SessionContext(std::filesystem::path working_dir, std::filesystem::path home_dir, EnvSnapshot env = process_env())
        : working_dir(std::move(working_dir)), home_dir(std::move(home_dir)), env(std::move(env)) {}

    std::filesystem::path working_dir;  // instruction files, git and the shown directory
    std::filesystem::path home_dir;     // the global instruction file
    OnceCell<Result<std::filesystem::path>> worktree;
    OnceCell<InstructionSet> instructions;
    bool cache_instructions = false;
    EnvSnapshot env;  // what git starts with
};

// The instruction set, discovered on first use and kept.
const InstructionSet& instructions_once(SessionContext& context);
// With caching on, the kept set's text; otherwise a fresh discovery's.
std::string instructions_text(SessionContext& context);
// Turns caching on and discovers at once, so the whole session sees the files as they were at
// its start.
SessionContext with_cached_instructions(SessionContext context);

// The worktree root or why there is none, asked of git once per context.
const Result<std::filesystem::path>& git_worktree_root(SessionContext& context);
// The fence for this context's instruction files.
LinkFence instruction_fence(SessionContext& context);

// The heading, the working directory, platform and shell lines, and the instructions text.
std::string render_environment(SessionContext& context);

// An earlier rendering's git section, taken over word for word: nullopt when `earlier` holds no
// block heading, an empty text when its block has no git section.
std::optional<std::string> earlier_git_section(std::string_view earlier);

// The git section from the three probes' outputs (nothing for a probe that failed).
std::string git_section(const std::optional<std::string>& branch, const std::optional<std::string>& head,
                        const std::optional<std::string>& status);

// The whole block. With an earlier rendering holding the heading, its git section is reused and
// git is not run; otherwise, inside a worktree, the branch, HEAD and status probes run at the same
// time on the blocking pool. Blocking work runs there too, so this may be awaited on any worker.
async::Task<std::string> render_session_context(SessionContext& context, std::optional<std::string> earlier);

}  // namespace quorvel::capabilities::session::context
