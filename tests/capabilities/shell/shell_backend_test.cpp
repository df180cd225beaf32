// The interpreters: null-device redirections, the argument forms of bash and PowerShell, and
// commands run end to end through bash and through a stand-in for pwsh.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/async/runtime.hpp"
#include "base/env.hpp"
#include "capabilities/shell/nul_redirects.hpp"
#include "capabilities/shell/shell_backend.hpp"
#include "capabilities/shell/shell_discovery.hpp"
#include "capabilities/support/temp_tree.hpp"

namespace quorvel::capabilities::shell {
namespace {

// Checks first the text handed to each interpreter, then what real processes do with it. The plain
// tests compare rewritten commands and argument lists. The fixture's tests drive a backend's
// `spawn` on a runtime, take the process out of the outcome and collect its output until the exit.
// The fixture's helper turns failures on that path into exceptions, so the test that expects a
// failed spawn calls `spawn` directly.
TEST(RewriteNulRedirects, TargetsOnlyUnquotedRedirectionsToTheWordNul) {
    // The target has to be the whole word, in any letter case: in `2>Nul|more` the `|` ends the
    // word and it is replaced, while `>nulx` runs on and stays. The `<<EOF` row stays unchanged
    // although its `> nul` stands outside quotes.
    const struct {
        std::string command;
        std::string expected;
    } cases[] = {
        {"echo hi > NUL", "echo hi > /dev/null"},
        {"cmd 2>Nul|more", "cmd 2>/dev/null|more"},
        {"a >>nul; b &>nul && c >| nul", "a >>/dev/null; b &>/dev/null && c >| /dev/null"},
        {"x >nul)", "x >/dev/null)"},
        {"echo 'a > nul'", "echo 'a > nul'"},
        {"echo \"a > nul\" > nul", "echo \"a > nul\" > /dev/null"},
        {"echo a \\> nul", "echo a \\> nul"},
        {"cat <<EOF > nul", "cat <<EOF > nul"},
        {"x >nulx", "x >nulx"},
        {"ls nul", "ls nul"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(bash::rewrite_nul_redirects(c.command), c.expected) << c.command;
}

TEST(ShellArguments, BashGetsThePathLineFirstAndPowerShellOnlyBase64) {
    // The path line sits on a line of its own ahead of the command, so an empty command still
    // gives that line and its newline.
    EXPECT_EQ(bash::bash_arguments(""), (std::vector<std::string>{"-c", std::string(bash::kPathLine) + "\n"}));
    EXPECT_EQ(bash::bash_arguments("echo > nul")[1], std::string(bash::kPathLine) + "\necho > /dev/null");

    const auto args = powershell::powershell_arguments("Write-Output 'secret words'");
    ASSERT_EQ(args.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 4),
              (std::vector<std::string>{"-NoLogo", "-NoProfile", "-NonInteractive", "-EncodedCommand"}));
    EXPECT_EQ(args[4].find("secret"), std::string::npos);
    // With only base64 characters in the argument, no quote, space or `$` of the script needs
    // escaping on the command line.
    EXPECT_EQ(args[4].find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
}

class ShellBackendTest : public ::testing::Test {
protected:
    template <typename T>
    T run(async::Task<T> task) {
        return runtime_.block_on(std::move(task));
    }

    CollectedOutput run_command(const ShellBackend& backend, std::string command, SpawnOptions options = {}) {
        SpawnOutcome outcome = run(backend.spawn(std::move(command), std::move(options)));
        // gtest's `ASSERT_` macros need a function returning void, so this helper throws instead;
        // gtest reports the exception as a failure of the running test.
        if (auto* error = std::get_if<ShellSpawnError>(&outcome)) throw std::runtime_error(error->message);
        auto process = std::get<std::shared_ptr<ShellProcess>>(outcome);
        auto collected = run(collect_output(*process));
        if (!collected) throw std::runtime_error(collected.error().message());
        return std::move(collected).value();
    }

    testing::TempTree tree_;
    // Declared after `tree_` and so destroyed before it: the folder is still there while the
    // runtime shuts down.
    async::Runtime runtime_{async::RuntimeOptions{.worker_threads = 2}};
};

TEST_F(ShellBackendTest, BashKeepsTheUsersPathOrderAndSendsNulToTheNullDevice) {
    ASSERT_TRUE(bash::git_bash_available());
    GitBashShell backend;
    EXPECT_EQ(backend.describe(), "bash on this machine");
    SpawnOptions options;
    options.cwd = tree_.path();
    // `$'...'` is bash quoting that turns `\t` into a tab. dash would print the dollar sign, so
    // the last command also shows that bash itself ran.
    const auto got = run_command(backend, "echo hidden > NUL; echo \"$PATH\"; echo $'bash\\tonly' 2>nul", options);
    const std::string path(process_env().get("PATH").value_or(""));
    // The output must open with this process's own PATH followed by a colon: what the path line
    // adds comes behind the user's folders, and `hidden` did not reach stdout.
    EXPECT_EQ(got.out.substr(0, path.size() + 1), path + ":");
    EXPECT_NE(got.out.find("bash\tonly\n"), std::string::npos);
    // Left unchanged, the redirections would have created files with these names in the working
    // folder, which is why that folder is the temporary one.
    EXPECT_FALSE(std::filesystem::exists(tree_ / "NUL"));
    EXPECT_FALSE(std::filesystem::exists(tree_ / "nul"));
}

TEST_F(ShellBackendTest, PowerShellReceivesTheWholeScriptAsUtf16Base64) {
    // A stand-in for pwsh that prints the script it was given.
    const auto stub = tree_.file("pwsh", "#!/bin/sh\nprintf %s \"$5\" | base64 -d | iconv -f UTF-16LE -t UTF-8\n");
    ::chmod(stub.c_str(), 0755);
    PowerShellShell backend(stub, "7.4.1");
    EXPECT_EQ(backend.describe(), "PowerShell 7.4.1 on this machine");
    EXPECT_EQ(run(backend.companion()), nullptr);
    // The accented letter takes two bytes in UTF-8 and the check mark three, so a detour through a
    // single-byte encoding would show in the comparison.
    const std::string command = "Write-Output 'h\xC3\xA9llo \xE2\x9C\x93'";
    // The stub decodes its fifth argument, the base64 text behind the four fixed options, so `out`
    // is the script exactly as it was sent.
    const auto got = run_command(backend, command);
    EXPECT_EQ(got.out, powershell::encoded_command_script(command));
    EXPECT_EQ(got.out.rfind("[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false);", 0), 0u);
    EXPECT_NE(got.out.find("\n" + command + "\n${__quorvel_success} = $?;"), std::string::npos);
    EXPECT_EQ(got.exit, (ProcessExit{0, std::nullopt}));
}

TEST_F(ShellBackendTest, SpawnFailuresAreToldApartFromRefusals) {
    PowerShellShell missing(tree_ / "no-such-pwsh", "7.0");
    SpawnOutcome outcome = run(missing.spawn("Get-Date", {}));
    auto* error = std::get_if<ShellSpawnError>(&outcome);
    ASSERT_NE(error, nullptr);
    // A program that cannot be started has to surface as an error with its own kind, not as a
    // process that exited with a failure code.
    EXPECT_EQ(error->kind, ShellSpawnError::Kind::SpawnFailed);
    EXPECT_EQ(error->message, "failed to spawn shell: No such file or directory");
}

}  // namespace
}  // namespace quorvel::capabilities::shell
