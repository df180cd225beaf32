// Shell discovery: bash over a fake PATH of temporary folders, the system-folder check, and the
// PowerShell candidates and version rule.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../../base/temp_dir.hpp"
#include "../../support/env_of.hpp"
#include "capabilities/shell/shell_discovery.hpp"

namespace quorvel::capabilities::shell {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_plain;

// Checks which interpreter is chosen for a given environment. The fixture builds a small tree of
// fake bash files before each of its tests, and the searches get their variables from a made-up
// snapshot, so the PATH of the machine plays no part. Only the last fallback, `/bin/bash`, has to
// exist for real. The PowerShell tests go from candidate paths and the version rule to a probe
// that really runs stub scripts.
class ShellDiscovery : public ::testing::Test {
protected:
    // Folders: empty/, plain/ (a bash that may not be executed), good/ and also/ (executable
    // bash), folder/ (a folder named bash), root/bin/bash.
    void SetUp() override {
        for (const char* name : {"empty", "plain", "good", "also", "folder/bash", "root/bin"}) {
            fs::create_directories(dir_ / name);
        }
        write_plain(dir_ / "plain/bash", "#!/bin/sh\n");
        for (const char* name : {"good/bash", "also/bash", "root/bin/bash"}) {
            write_plain(dir_ / name, "#!/bin/sh\n");
            ::chmod((dir_ / name).c_str(), 0755);
        }
    }
    std::string at(const std::string& name) const { return (dir_ / name).string(); }

    TempDir dir_;
};

TEST_F(ShellDiscovery, FindsTheFirstUsableBashOnAbsolutePathEntriesThenTheFallbacks) {
    const std::string relative_good = fs::relative(dir_ / "good").string();
    // Shows that the relative spelling does lead to a bash. The rows that pass over it then prove
    // that it is skipped for being relative, not for being missing.
    ASSERT_TRUE(fs::exists(fs::path(relative_good) / "bash"));  // resolves from the current folder
    struct Case {
        std::string path;
        std::string install_root;
        std::string expected;
    };
    // The order is PATH, then `bin/bash` under GIT_INSTALL_ROOT, then `/bin/bash`. In the second
    // row `empty` has no bash, the one in `plain` may not be executed and the one in `folder` is a
    // directory, so `also` wins. Empty PATH entries are skipped, and so is an install root that is
    // relative or holds no bash.
    const Case cases[] = {
        {at("good") + ":" + at("also"), "", at("good/bash")},
        {at("empty") + ":" + at("plain") + ":" + at("folder") + ":" + at("also"), "", at("also/bash")},
        {"::" + at("also"), "", at("also/bash")},
        {relative_good + ":" + at("also"), "", at("also/bash")},
        {relative_good, "", "/bin/bash"},
        {at("empty"), at("root"), at("root/bin/bash")},
        {at("empty"), at("empty"), "/bin/bash"},
        {at("empty"), fs::relative(dir_ / "root").string(), "/bin/bash"},
        {"", "", "/bin/bash"},
    };
    for (const auto& c : cases) {
        EnvSnapshot::Map vars{{"PATH", c.path}};
        // An empty `install_root` leaves the variable out altogether instead of setting it to an
        // empty text.
        if (!c.install_root.empty()) vars["GIT_INSTALL_ROOT"] = c.install_root;
        const auto found = find_git_bash(test_support::env_of(vars));
        ASSERT_TRUE(found.has_value()) << c.path;
        EXPECT_EQ(found->string(), c.expected) << "PATH=" << c.path;
    }
}

TEST(ShellDiscoveryText, RecognisesWindowsSystemFoldersWithBackslashesOnly) {
    // Letter case does not matter, but the slash does: the same System32 path written with forward
    // slashes is not recognised.
    const std::pair<const char*, bool> cases[] = {
        {"C:\\Windows\\System32\\bash.exe", true},
        {"c:\\WINDOWS\\SysWOW64\\bash.exe", true},
        {"C:\\Windows\\Sysnative\\bash.exe", true},
        {"C:\\Users\\me\\AppData\\Local\\Microsoft\\windowsAPPS\\bash.exe", true},
        {"C:/Windows/System32/bash.exe", false},
        {"C:\\Program Files\\Git\\usr\\bin\\bash.exe", false},
        {"/usr/bin/bash", false},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(bash::is_windows_system_path(path), expected) << path;
    }
}

TEST(ShellDiscoveryText, PowerShellCandidatesAndVersionRule) {
    const auto candidates = powershell::powershell_candidates(
        test_support::env_of({{"PATH", "/opt/microsoft/powershell/7:bin:/usr/bin:/usr/bin"}}));
    // Candidates keep the order of PATH. The relative `bin` is dropped and the repeated `/usr/bin`
    // appears once.
    EXPECT_EQ(candidates, (std::vector<fs::path>{"/opt/microsoft/powershell/7/pwsh", "/usr/bin/pwsh"}));

    // Major version 7 and up passes, with the number compared as a number, so `10.0` is accepted.
    // Of the older ones 5.1 passes only with further parts behind it: `5.1.19041.1` does, a bare
    // `5.1` does not. A leading letter rules the text out.
    const std::pair<const char*, bool> versions[] = {
        {"7.4.1", true}, {"10.0", true}, {"7", true},   {"5.1.19041.1", true},
        {"5.0.1", false}, {"5.1", false}, {"6.2.7", false}, {"", false}, {"v7.1", false},
    };
    for (const auto& [version, expected] : versions) {
        EXPECT_EQ(powershell::is_accepted_powershell_version(version), expected) << version;
    }
}

TEST(ShellDiscoveryProbe, TakesTheFirstPowerShellThatAnswersInTimeWithAnAcceptedVersion) {
    TempDir dir;
    // `failing` prints an acceptable version but exits with 1, so output alone is not enough.
    // `hanging` uses `exec`, so the sleep replaces the shell and ending that one process ends
    // everything. `good` exits with 9 unless the probe's arguments match exactly, and pads its
    // answer with white space that must be trimmed.
    const std::pair<const char*, const char*> stubs[] = {
        {"old", "printf 6.2.7"},
        {"failing", "printf 7.4.1; exit 1"},
        {"hanging", "exec /bin/sleep 30"},
        {"good", "[ \"$*\" = '-NoLogo -NoProfile -NonInteractive -Command "
                 "[Console]::Write($PSVersionTable.PSVersion.ToString())' ] || exit 9; printf '  7.4.1\\n'"},
        {"windows", "printf 5.1.19041.1"},
    };
    for (const auto& [name, body] : stubs) {
        fs::create_directories(dir / name);
        write_plain(dir / name / "pwsh", std::string("#!/bin/sh\n") + body + "\n");
        ::chmod((dir / name / "pwsh").c_str(), 0755);
    }
    const auto path_of = [&](std::initializer_list<const char*> names) {
        std::string path;
        // The colon after the last folder leaves an empty entry at the end of the path, which the
        // search has to ignore.
        for (const char* name : names) path += (dir / name).string() + ":";
        return path;
    };
    struct Case {
        std::string path;
        std::string expected_folder;  // empty: none accepted
        std::string expected_version;
    };
    // The position in PATH decides, not the version: `good` wins because it stands before
    // `windows`, which would be accepted too. In the second row the search has to give up on
    // `hanging` and go on to the next folder.
    const Case cases[] = {
        {path_of({"old", "failing", "good", "windows"}), "good", "7.4.1"},
        {path_of({"hanging", "windows"}), "windows", "5.1.19041.1"},
        {path_of({"old", "failing"}), "", ""},
    };
    for (const auto& c : cases) {
        const auto found = powershell::detect_powershell_in(test_support::env_of({{"PATH", c.path}}));
        if (c.expected_folder.empty()) {
            EXPECT_FALSE(found.has_value()) << c.path;
            continue;
        }
        ASSERT_TRUE(found.has_value()) << c.path;
        EXPECT_EQ(found->path, dir / c.expected_folder / "pwsh");
        EXPECT_EQ(found->version, c.expected_version);
    }
}

}  // namespace
}  // namespace quorvel::capabilities::shell
