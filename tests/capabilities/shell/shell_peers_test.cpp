// The test peers the shell tools run against: the pwsh stand-in (found by the PowerShell probe,
// running -EncodedCommand scripts with bash) and a git remote that demands credentials.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "../../base/temp_dir.hpp"
#include "../../support/env_of.hpp"
#include "capabilities/shell/output_decoding.hpp"
#include "capabilities/shell/output_helpers.hpp"
#include "capabilities/shell/output_sanitizer.hpp"
#include "capabilities/shell/shell_discovery.hpp"
#include "capabilities/shell/shell_environment.hpp"
#include "capabilities/text/transcode.hpp"
#include "peers/git_auth_server.hpp"
#include "platform/process_tree.hpp"

namespace quorvel::capabilities::shell {
namespace {

namespace fs = std::filesystem;

// Checks that the test peers behave as the shell tools expect. `run_to_end` starts a child, drains
// both pipes and only then waits; `plain_env` gives the child a small environment that does not
// depend on the user's. For the pwsh stub, `encoded_command` builds the argument that the stub
// decodes and runs. The git test sends real git output through decoding and sanitizing before it
// is recognised and the hint is added.
const fs::path kStubDir = fs::path(QUORVEL_SOURCE_DIR) / "tests/peers/pwsh";

struct Finished {
    std::string out;
    std::string err;
    platform::ProcessExit exit;
};

// Runs a process to its end, reading both pipes as it goes.
Finished run_to_end(const platform::SpawnSpec& spec) {
    auto tree = platform::ProcessTree::spawn(spec);
    EXPECT_TRUE(tree.has_value()) << tree.error().to_string();
    UniqueFd out = tree->take_stdout();
    UniqueFd err = tree->take_stderr();
    Finished done;
    // Both pipes are watched together: reading one to its end first could leave the child stuck on
    // the other once that is full.
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
    std::string* sinks[2] = {&done.out, &done.err};
    int open_pipes = 2;
    while (open_pipes > 0 && ::poll(fds, 2, -1) > 0) {
        for (int i = 0; i < 2; ++i) {
            // `poll` skips negative descriptors, so -1 marks a finished pipe. Any event leads to a
            // read, because a hang-up can be reported without readable data and the read then
            // finds the end.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else {
                // The end of the data or a failed read retires the entry. Only the copy in `fds`
                // changes; `out` and `err` keep their descriptors.
                fds[i].fd = -1;
                --open_pipes;
            }
        }
    }
    auto exit = tree->wait();
    EXPECT_TRUE(exit.has_value());
    done.exit = *exit;
    return done;
}

EnvSnapshot plain_env(EnvSnapshot::Map extra = {}) {
    // `emplace` does not overwrite, so a PATH given in `extra` wins over this one.
    extra.emplace("PATH", "/usr/local/bin:/usr/bin:/bin");
    return shell_child_environment(EnvSnapshot::from_map(std::move(extra)), {});
}

// The script a PowerShell backend sends: output as UTF-8, the command, the status turned into
// the exit code; as UTF-16LE code units in base64.
std::string encoded_command(const std::string& command) {
    // The newline behind the command keeps a command's last line apart from the wrapper. `$?` is
    // saved first because the next statement would overwrite it.
    const std::string script =
        "[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false); $OutputEncoding = "
        "[Console]::OutputEncoding; $ErrorActionPreference = 'Stop'; $LASTEXITCODE = 0;\n" +
        command +
        "\n${__quorvel_success} = $?; if ($LASTEXITCODE -ne 0) { exit $LASTEXITCODE }; if (-not "
        "${__quorvel_success}) { exit 1 }";
    const std::string units = *text::encode_to(script, "UTF-16LE");
    // Base64 turns every 3 bytes, rounded up, into 4 characters, and `EVP_EncodeBlock` adds a
    // closing zero byte: 4 bytes need 8 + 1 = 9. The length it returns leaves that zero out, so
    // the resize below cuts it off.
    std::string base64(4 * ((units.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()),
                                       reinterpret_cast<const unsigned char*>(units.data()),
                                       static_cast<int>(units.size()));
    base64.resize(static_cast<std::size_t>(length));
    return base64;
}

TEST(PwshStub, IsFoundByThePowerShellProbeAndItsVersionRuleApplies) {
    const auto found = powershell::detect_powershell_in(test_support::env_of({{"PATH", kStubDir.string()}}));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->path, kStubDir / "pwsh");
    EXPECT_EQ(found->version, "7.4.1");
    // The variable travels with the snapshot to the stub, which then reports 6.2.7, a version the
    // rule refuses.
    const auto old = powershell::detect_powershell_in(
        test_support::env_of({{"PATH", kStubDir.string()}, {"QUORVEL_PWSH_STUB_VERSION", "6.2.7"}}));
    EXPECT_FALSE(old.has_value());
}

TEST(PwshStub, RunsAnEncodedCommandAndRefusesAnyOtherScript) {
    const std::vector<std::string> options = {"-NoLogo", "-NoProfile", "-NonInteractive", "-EncodedCommand"};
    auto spec_for = [&](std::string encoded) {
        platform::SpawnSpec spec{(kStubDir / "pwsh").string(), options, plain_env(), std::nullopt};
        spec.args.push_back(std::move(encoded));
        return spec;
    };
    // One command covers the whole path: non-ASCII text survives the trip through UTF-16, the two
    // streams stay apart and the exit code comes through.
    const Finished ran = run_to_end(spec_for(encoded_command("echo 'out 中文'; echo err >&2\nexit 3")));
    EXPECT_EQ(ran.out, "out 中文\n");
    EXPECT_EQ(ran.err, "err\n");
    EXPECT_EQ(ran.exit.code, 3);

    // Eight base64 characters are two whole groups, or 6 bytes, or the three UTF-16 units `[Co`.
    // What remains still decodes cleanly, so the refusal is about the script's text and not about
    // broken base64.
    const Finished refused = run_to_end(spec_for(encoded_command("echo hi").substr(8)));
    EXPECT_EQ(refused.exit.code, 64);
    EXPECT_EQ(refused.out, "");
    EXPECT_TRUE(refused.err.starts_with("pwsh stub: ")) << refused.err;
}

TEST(GitCredentialFailure, GitAgainstARemoteThatWantsCredentialsGetsTheHint) {
    testing_support::TempDir home;
    test_peers::GitAuthServer remote;
    // An empty home folder and no system-wide settings keep out any credential helper of the
    // machine, which could answer the server in git's place.
    platform::SpawnSpec spec{"git", {"ls-remote", remote.repo_url()},
                             plain_env({{"HOME", home.path().string()}, {"GIT_CONFIG_NOSYSTEM", "1"}}),
                             home.path()};
    const Finished git = run_to_end(spec);
    ASSERT_NE(git.exit.code, 0);
    // At least one request arrived, so git failed at the server and not before reaching it.
    EXPECT_GE(remote.git_requests(), 1u);
    const std::string stderr_text = background::sanitize_output(bash::decode_shell_output(git.err));
    ASSERT_TRUE(background::is_git_credential_failure(stderr_text)) << stderr_text;

    std::string answer = stderr_text;
    background::append_git_credential_hint(answer, /*final_nonzero=*/true, git.exit.code, /*credential_failure=*/true);
    EXPECT_TRUE(answer.ends_with("in an external terminal before retrying.")) << answer;
}

}  // namespace
}  // namespace quorvel::capabilities::shell
