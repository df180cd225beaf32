// The interpreters shell commands run in: bash (else /bin/sh), and PowerShell where one is found.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/async/task.hpp"
#include "base/env.hpp"
#include "capabilities/shell/shell_child.hpp"
#include "capabilities/shell/shell_process.hpp"

namespace quorvel::capabilities::shell {

struct ShellSpawnError {
    enum class Kind {
        Unsupported,  // the available interpreter cannot run this command
        SpawnFailed,  // the process could not be created
    };
    Kind kind = Kind::SpawnFailed;
    std::string message;
};

using SpawnOutcome = std::variant<std::shared_ptr<ShellProcess>, ShellSpawnError>;

// One command interpreter, shared and used from any thread.
class ShellBackend {
public:
    virtual ~ShellBackend() = default;

    // One line naming the interpreter, for tool descriptions.
    virtual std::string describe() const = 0;
    // The interpreter's short name ("bash", "sh", "pwsh"), for guidance that names the shell.
    virtual std::string display_name() const { return describe(); }
    // A second interpreter offered beside this one; none by default.
    virtual async::Task<std::shared_ptr<ShellBackend>> companion() const;
    // Only on a thread of the async runtime.
    virtual async::Task<SpawnOutcome> spawn(std::string command, SpawnOptions options) const = 0;
    // Text from a command's output bytes (`bash::decode_shell_output`).
    virtual std::string decode_output(std::string_view bytes) const;
};

// bash when one is found (`bash::git_bash_path`), else /bin/sh, which refuses what it cannot run.
class GitBashShell final : public ShellBackend {
public:
    GitBashShell() = default;
    // PowerShell is looked for in `probe_env` instead of the process environment (once per process).
    explicit GitBashShell(EnvSnapshot probe_env) : probe_env_(std::move(probe_env)) {}

    std::string describe() const override;
    std::string display_name() const override;
    // A PowerShell, when one is found on this machine.
    async::Task<std::shared_ptr<ShellBackend>> companion() const override;
    async::Task<SpawnOutcome> spawn(std::string command, SpawnOptions options) const override;

private:
    std::optional<EnvSnapshot> probe_env_;
};

class PowerShellShell final : public ShellBackend {
public:
    PowerShellShell(std::filesystem::path path, std::string version)
        : path_(std::move(path)), version_(std::move(version)) {}

    std::string describe() const override;
    std::string display_name() const override { return "pwsh"; }
    async::Task<SpawnOutcome> spawn(std::string command, SpawnOptions options) const override;

    const std::filesystem::path& path() const { return path_; }
    const std::string& version() const { return version_; }

private:
    std::filesystem::path path_;
    std::string version_;
};

namespace bash {

// The line bash runs before every command: GNU tools stay reachable, the user's order is kept.
inline constexpr std::string_view kPathLine = "export PATH=\"${PATH:+$PATH:}/usr/bin:/bin\";";

// The arguments bash gets for `command`: "-c", then the PATH line, a line feed and the command.
std::vector<std::string> bash_arguments(std::string_view command);

}  // namespace bash

namespace powershell {

// The script PowerShell runs for `command`: UTF-8 output, stop at the first error, and an exit
// code from the last native program or the last command's success.
std::string encoded_command_script(std::string_view command);

// The arguments for `command`: the script as base64 of its UTF-16LE form after -EncodedCommand.
std::vector<std::string> powershell_arguments(std::string_view command);

}  // namespace powershell

}  // namespace quorvel::capabilities::shell
