// The texts of the shell command tool: its description and its time-out answers.
#include "capabilities/tools/bash_tool.hpp"

#include <string>

namespace quorvel::capabilities::tools {

namespace bash_texts {

// Assembles the two texts of the shell tool, the description and the time-out answer, from fixed
// paragraphs. The description varies by two flags: whether an artifact store is offered, which
// adds the advice paragraph in front, and whether bash exists, which picks one of two platform
// paragraphs. The time-out answer is composed for bash first and then reworded in place when the
// tool is pwsh. Neither function keeps state, so equal arguments give equal text.
constexpr std::string_view kArtifactAdvice =
        "For builds, installs and tests, run the original command directly. Do not append `| head`, `| tail` "
        "or `| tee` merely to shorten output, or end with `echo $?`: these can hide failures. Instead pass "
        "`output_tail_lines: 12` to this tool for a short preview with the real process status; retrieve "
        "omitted captured output with `fetch_output` when saved. For long work use `bash_start` with the "
        "original command, then set `output_tail_lines` on `bash_poll`. Pipelines needed for actual data "
        "processing remain valid.";

// The 60 and 300 here are typed into the text, while the code uses kDefaultBashTimeout and
// kMaxBashTimeout. Change either constant and this sentence must be edited by hand, or the
// description states the wrong limits.
constexpr std::string_view kPurpose =
        "Run a shell command in the working directory and return its combined stdout/stderr and exit code. "
        "Default timeout 60s (max 300). Destructive commands (recursive force delete, sudo, dd, history "
        "rewrites, …) are flagged risky and may require approval.";

// The tools are named literally in this paragraph, so renaming one of them means editing the text
// too. The same holds for parameters such as `wait_ms` and its stated limit of 60000.
constexpr std::string_view kPreferDedicatedTools =
        "Prefer the dedicated tools over bash for file operations — they are gitignore-aware, cross-platform, "
        "and cheaper: read_file to read a file (NOT cat/head/tail), grep to search file contents (NOT "
        "grep/rg), glob to find files by name (NOT find/fd), list_directory for a directory tree (NOT ls), "
        "edit_file to MODIFY a file and write_file to create/overwrite one. NEVER edit a file with a shell "
        "command (sed/awk/perl -i, or `>`/`>>`/tee redirection) — it corrupts indentation and encoding "
        "(especially on Windows) and cascades; if edit_file reports it can't find your text, RE-READ the file "
        "and copy the exact text, or rewrite the whole file with write_file — do not fall back to sed. "
        "Reserve bash for real shell work — git, builds, package managers, running commands — and for "
        "pipelines / aggregation (wc, sort, uniq, awk, git log) the dedicated tools can't do. For long "
        "builds/tests use `bash_start`, then `bash_poll` with wait_ms (up to 60000); it collects output until "
        "exit, status change or timeout. Do not use shell sleep to wait or duplicate a running build.";

// This paragraph is added whichever shell runs the commands, so it has to stay true for both bash
// and /bin/sh. Anything that holds for only one of them belongs in the platform paragraphs below.
constexpr std::string_view kNonInteractive =
        "This shell is NON-INTERACTIVE: stdin is not connected to a terminal, so a program cannot be driven "
        "with typed input once started. Do NOT launch REPLs (python/node/irb), editors (vim/nano), pagers "
        "(less/more), or full-screen/monitor programs (top/htop, the mysql/psql prompt) — they can't receive "
        "input and just block until the timeout. Run the work non-interactively instead: `python3 -c '…'` (or "
        "a script file), `git --no-pager …`, `mysql -e '…'`.";

// What holds on this machine when bash runs the commands.
constexpr std::string_view kBashPlatform =
        "commands run with bash via `bash -c` (not a login or interactive shell) — use bash syntax. "
        "`$(...)`, `&&`, `|`, quoting, heredocs and `printf` all work.\n"
        "PATHS: use POSIX paths with forward slashes; relative paths work (the working directory is already set).\n"
        "If the independent `pwsh` tool is available, use it only for PowerShell-specific work instead of nesting "
        "PowerShell inside bash.\n"
        "The PATH of this session comes first; /usr/bin and /bin are appended so the standard GNU tools are always "
        "found.\n"
        "OUTPUT: discard a stream with `>/dev/null` (or `2>/dev/null`); a redirection to `nul` is also sent to "
        "/dev/null, so no file named `nul` is written.";

// What holds when no bash exists and /bin/sh runs the commands.
constexpr std::string_view kShPlatform =
        "bash is NOT installed: commands run via /bin/sh (a POSIX sh), NOT bash. Use POSIX sh syntax — "
        "do NOT use bash-only constructs: here-strings (<<<) and process substitution (<(...) / >(...)) are "
        "refused before the command runs, and arrays or [[ ... ]] fail in sh. `$(...)`, `&&`, `|`, quoting, "
        "heredocs and `printf` work.\n"
        "Default to ONE shell — sh — and do NOT randomly switch between shells mid-task. For "
        "PowerShell-only operations, prefer the independent `pwsh` tool when available; its description names "
        "the actual version.\n"
        "OUTPUT: discard a stream with `>/dev/null` (or `2>/dev/null`).";

}  // namespace bash_texts

// Paragraph order is fixed: optional advice, purpose, dedicated tools, non-interactive rule,
// platform. Only the first and last depend on the arguments.
std::string bash_description(bool bash_available, bool has_store) {
    std::string text;
    // The advice speaks of fetching saved output with `fetch_output`, so it appears only with a
    // store. A blank line sets it apart, whereas the later paragraphs are split by a single
    // newline.
    if (has_store) {
        text += bash_texts::kArtifactAdvice;
        text += "\n\n";
    }
    text += bash_texts::kPurpose;
    text += '\n';
    text += bash_texts::kPreferDedicatedTools;
    text += '\n';
    text += bash_texts::kNonInteractive;
    // The label is written for both shells, so neither platform paragraph may begin with a label
    // of its own.
    text += "\nLinux: ";
    text += bash_available ? bash_texts::kBashPlatform : bash_texts::kShPlatform;
    return text;
}

// Any name other than "pwsh" gets the bash wording. The limit has to be given in seconds, since
// the text appends "s" to the bare number.
std::string bash_timeout_message(std::string_view tool_name, std::uint64_t seconds) {
    const std::string limit = std::to_string(kMaxBashTimeout);
    // Below the maximum the advice is to raise `timeout`; at or above it that would be useless, so
    // the text points to background running instead. For example, 60 gives "timed out after 60s"
    // with "up to 300s", while 300 gives the "this tool's maximum" wording.
    std::string text =
        seconds < kMaxBashTimeout
            ? "bash: timed out after " + std::to_string(seconds) + "s — pass a larger `timeout` (up to " + limit +
                  "s) if this command legitimately needs longer, or run it with `bash_start` to background it."
            : "bash: timed out after " + std::to_string(seconds) +
                  "s, which is this tool's maximum. A longer single command is not available — run it with "
                  "`bash_start` (it backgrounds the command and returns immediately), then collect output with "
                  "`bash_poll` and stop it with `bash_kill`.";
    if (tool_name != "pwsh") return text;
    // Edits `text` in place through the captured reference. Each search resumes behind the text
    // just inserted, so a replacement that contained `from` could not be matched again and loop
    // forever.
    auto replace_all = [&text](std::string_view from, std::string_view to) {
        for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    };
    // Only the start tool is renamed; `bash_poll` and `bash_kill` stay as written.
    replace_all("bash_start", "pwsh_start");
    // The colon confines this replacement to the leading label, so "bash: timed out" becomes
    // "pwsh: timed out" and other names that begin with "bash" are untouched.
    replace_all("bash:", "pwsh:");
    return text;
}

}  // namespace quorvel::capabilities::tools
