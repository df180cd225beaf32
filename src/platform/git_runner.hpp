// The one way the program runs git: no repository-configured programs, no prompts, no locks taken.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/env.hpp"
#include "base/result.hpp"
#include "platform/process_tree.hpp"

namespace quorvel::platform {

struct GitCommand {
    std::filesystem::path cwd;
    // The subcommand and its options, written by our own code.
    std::vector<std::string> args;
    // Revisions and paths that came from elsewhere; git never reads them as options.
    std::vector<std::string> operands;
    // Variables set after the caller's GIT_* variables are cleared (GIT_INDEX_FILE, say).
    EnvSnapshot::Overrides env = {};
};

struct GitOutput {
    ProcessExit exit;
    std::string out;  // standard output, bytes as printed
    std::string err;  // standard error

    bool succeeded() const { return exit.code == 0; }
};

// The command line: git, `-c core.fsmonitor=false`, `-c log.showSignature=false` and
// `-c core.hooksPath=/dev/null` (a repository must not start a program of its choosing, its
// fsmonitor hook, its gpg.program or a hook such as reference-transaction, when we only ask about
// it or write our own store), the arguments, then `--end-of-options` and the operands when there
// are any.
std::vector<std::string> git_command_line(const GitCommand& command);

// The content-filter drivers that the repository's own configuration defines (local or worktree
// scope, included files too). `status` and `diff` run a driver's clean program on every tracked
// file whose stat data changed, so run_git switches these off for them; the user's global and
// system filters (git-lfs as `git lfs install` sets it up) stay as they are. Empty when git
// cannot tell.
std::vector<std::string> repository_filter_drivers(const std::filesystem::path& cwd, const EnvSnapshot& base);

// `base` without any GIT_* variable (a caller's GIT_DIR or GIT_CONFIG_* must not redirect us),
// with GIT_OPTIONAL_LOCKS=0 (asking does not rewrite the index under a running git),
// GIT_TERMINAL_PROMPT=0 (git never waits for a password) and an empty GIT_ALLOW_PROTOCOL (git
// reaches no remote, whatever the repository's configuration allows).
EnvSnapshot git_environment(const EnvSnapshot& base);

// Runs git to its end with standard input from /dev/null, both outputs captured. Fails only when
// git cannot be started or waited for; a non-zero exit is a GitOutput like any other. A `status`
// or `diff` (global options before it included) runs with the repository's own content filters
// switched off; so does a `worktree` command, which checks files out and asks a `status`.
Result<GitOutput> run_git(const GitCommand& command, const EnvSnapshot& base);
Result<GitOutput> run_git(const GitCommand& command);

struct GitInput {
    std::string bytes;
    // The name of the thread that writes them (15 bytes at most are kept).
    std::string writer_name = "git-input";
};

struct GitFedOutput {
    GitOutput output;
    // Why writing the input stopped early (git closed its input, say); none when all was written.
    std::optional<Error> write_error;
    // The writer thread ended by an exception.
    bool writer_failed = false;
};

// As run_git, with `input` written to git's standard input by a thread of its own while both
// outputs are read, so neither side waits for the other. Fails when git cannot be started or
// waited for, or when the writer thread cannot be started (git is then killed).
Result<GitFedOutput> run_git_with_input(const GitCommand& command, const GitInput& input, const EnvSnapshot& base);

}  // namespace quorvel::platform
