// Running one hook command through the shell launcher.
#include "coding/hooks/hook_command.hpp"

#include <system_error>

#include "base/log.hpp"
#include "capabilities/shell/shell_discovery.hpp"
#include "capabilities/shell/shell_process.hpp"

namespace quorvel::coding::cc_hooks {

// Turns one hook record into a bash launch and runs it to a single HookOutput.
// prepare_hook_command builds the program, arguments, environment and input; collect_hook_output
// spawns that, waits under the hook's timeout and reports each outcome in the returned record: a
// failure text, the timed-out flag, or the output with its exit code.
PreparedHookCommand prepare_hook_command(const HookSpec& hook, const std::filesystem::path& project_dir,
                                         std::string input) {
    namespace shell = capabilities::shell;
    PreparedHookCommand prepared;
    const std::optional<std::filesystem::path> bash = shell::bash::git_bash_path();
    prepared.program = bash ? bash->string() : std::string(shell::bash::fallback_shell);
    // The command stays one argument after -c, so the shell itself parses its quotes, pipes and
    // variables.
    prepared.args = {"-c", hook.command};
    const std::string dir = project_dir.string();
    prepared.options.env = {{"QUORVEL_PROJECT_DIR", dir}, {"CLAUDE_PROJECT_DIR", dir}};
    if (hook.plugin_root) {
        const std::string root = hook.plugin_root->string();
        prepared.options.env.emplace_back("CLAUDE_PLUGIN_ROOT", root);
        prepared.options.env.emplace_back("QUORVEL_PLUGIN_ROOT", root);
    }
    std::error_code ec;
    // The error_code overload does not throw on a file system error but yields false, which leaves
    // cwd unset just as for a folder that does not exist.
    if (!project_dir.empty() && std::filesystem::is_directory(project_dir, ec)) prepared.options.cwd = project_dir;
    prepared.options.input = std::move(input);
    return prepared;
}

async::Task<HookOutput> collect_hook_output(const HookSpec& hook, const std::filesystem::path& project_dir,
                                            std::string input) {
    namespace shell = capabilities::shell;
    PreparedHookCommand prepared = prepare_hook_command(hook, project_dir, std::move(input));
    auto started = co_await shell::bash::spawn_shell_process(std::move(prepared.program), std::move(prepared.args),
                                                             std::move(prepared.options));
    HookOutput output;
    if (!started) {
        output.failure = started.error().to_string();
        QV_WARN("cc_hooks", "hook could not be started", {"command", hook.command}, {"error", *output.failure});
        co_return output;
    }
    std::shared_ptr<shell::ShellProcess> process = std::move(started).value();
    auto collected = co_await shell::collect_output_limited(*process, hook.timeout);
    // The result has two layers: an outer error means collecting failed, an empty inner value
    // means the time limit passed. Both branches kill the process before returning.
    if (!collected) {
        output.failure = collected.error().to_string();
        co_await process->kill();
        co_return output;
    }
    if (!*collected) {
        co_await process->kill();
        output.timed_out = true;
        QV_WARN("cc_hooks", "hook timed out and was killed", {"command", hook.command},
                {"timeout_ms", static_cast<long long>(hook.timeout.count())});
        co_return output;
    }
    output.out = std::move((*collected)->out);
    output.err = std::move((*collected)->err);
    // The early returns above leave exit_code absent, so callers comparing it with 0 or 2 match
    // neither for a hook that failed or timed out.
    output.exit_code = (*collected)->exit.code;
    co_return output;
}

}  // namespace quorvel::coding::cc_hooks
