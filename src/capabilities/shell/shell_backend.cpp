// The interpreters shell commands run in: bash (else /bin/sh), and PowerShell where one is found.
#include "capabilities/shell/shell_backend.hpp"

#include "base/async/runtime.hpp"
#include "base/base64.hpp"
#include "base/utf8.hpp"
#include "capabilities/shell/nul_redirects.hpp"
#include "capabilities/shell/output_decoding.hpp"
#include "capabilities/shell/sh_fallback.hpp"
#include "capabilities/shell/shell_discovery.hpp"
#include "capabilities/text/transcode.hpp"

namespace quorvel::capabilities::shell {

namespace detail {

// Turns a command text into a started process or a typed error, for bash, sh and PowerShell. Each
// spawn method builds the argument list its interpreter needs and goes through spawn_outcome,
// which reports a failed start as SpawnFailed. Unsupported comes from the sh path alone, before a
// process is created. Bash and PowerShell get the command wrapped in a script, while sh gets it
// unchanged.
async::Task<SpawnOutcome> spawn_outcome(std::string program, std::vector<std::string> args, SpawnOptions options) {
    auto started = co_await bash::spawn_shell_process(std::move(program), std::move(args), std::move(options));
    if (!started) co_return ShellSpawnError{ShellSpawnError::Kind::SpawnFailed, started.error().message()};
    co_return std::move(started).value();
}

}  // namespace detail

async::Task<std::shared_ptr<ShellBackend>> ShellBackend::companion() const { co_return nullptr; }

std::string ShellBackend::decode_output(std::string_view bytes) const { return bash::decode_shell_output(bytes); }

std::string GitBashShell::describe() const {
    return std::string(bash::git_bash_available() ? "bash" : "sh") + " on this machine";
}

std::string GitBashShell::display_name() const { return bash::git_bash_available() ? "bash" : "sh"; }

// The probe starts candidate programs and sleeps while it waits, so it runs through spawn_blocking
// instead of holding up the async runtime. An exception counts as finding no PowerShell.
async::Task<std::shared_ptr<ShellBackend>> GitBashShell::companion() const {
    std::optional<powershell::PowerShell> found;
    try {
        if (probe_env_) {
            // The lambda owns a copy of the environment, so the probe does not refer back to this
            // object.
            auto probe = [env = *probe_env_] { return powershell::detect_powershell_in(env); };
            found = co_await async::spawn_blocking(std::move(probe));
        } else {
            found = co_await async::spawn_blocking(&powershell::detect_powershell);
        }
    } catch (const std::exception&) {
        co_return nullptr;
    }
    if (!found) co_return nullptr;
    co_return std::make_shared<PowerShellShell>(found->path, found->version);
}

async::Task<SpawnOutcome> GitBashShell::spawn(std::string command, SpawnOptions options) const {
    if (auto bash_path = bash::git_bash_path()) {
        co_return co_await detail::spawn_outcome(bash_path->string(), bash::bash_arguments(command), std::move(options));
    }
    if (auto reason = bash::sh_incompatibility(command)) {
        co_return ShellSpawnError{ShellSpawnError::Kind::Unsupported, bash::sh_refusal_message(*reason)};
    }
    std::vector<std::string> args;
    args.push_back("-c");
    args.push_back(std::move(command));
    co_return co_await detail::spawn_outcome(std::string(bash::fallback_shell), std::move(args), std::move(options));
}

std::string PowerShellShell::describe() const { return "PowerShell " + version_ + " on this machine"; }

async::Task<SpawnOutcome> PowerShellShell::spawn(std::string command, SpawnOptions options) const {
    co_return co_await detail::spawn_outcome(path_.string(), powershell::powershell_arguments(command),
                                             std::move(options));
}

namespace bash {

std::vector<std::string> bash_arguments(std::string_view command) {
    // With PATH=/opt/bin the line yields /opt/bin:/usr/bin:/bin; with PATH unset or empty it
    // yields /usr/bin:/bin, without a leading colon that would mean the current directory.
    std::string script(kPathLine);
    script += '\n';
    script += rewrite_nul_redirects(command);
    return {"-c", std::move(script)};
}

}  // namespace bash

namespace powershell {

std::string encoded_command_script(std::string_view command) {
    // $LASTEXITCODE starts at 0 because a command that runs no native program leaves it unset, and
    // an unset value would pass the `-ne 0` test below.
    std::string script =
        "[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false); $OutputEncoding = "
        "[Console]::OutputEncoding; $ErrorActionPreference = 'Stop'; $LASTEXITCODE = 0;\n";
    script += command;
    // The leading line feed keeps a trailing `#` comment in the command from swallowing this part.
    // $? is saved at once because the next statement overwrites it. A native exit code of 3
    // becomes exit 3; a failed last statement with $LASTEXITCODE at 0 becomes exit 1.
    script +=
        "\n${__quorvel_success} = $?; if ($LASTEXITCODE -ne 0) { exit $LASTEXITCODE }; if (-not "
        "${__quorvel_success}) { exit 1 }";
    return script;
}

// Base64 spares the command's quotes and line feeds from being parsed on the command line.
// Malformed UTF-8 is replaced first, so it cannot make the UTF-16 conversion fail.
std::vector<std::string> powershell_arguments(std::string_view command) {
    // Every valid UTF-8 text has a UTF-16 form.
    const std::string script = utf8::decode_lossy(encoded_command_script(command));
    const std::string utf16 = text::encode_to(script, "UTF-16LE").value_or("");
    return {"-NoLogo", "-NoProfile", "-NonInteractive", "-EncodedCommand", base64_encode(utf16)};
}

}  // namespace powershell

}  // namespace quorvel::capabilities::shell
