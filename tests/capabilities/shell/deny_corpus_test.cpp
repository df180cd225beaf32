// Deny rules against real bash: every line in which bash runs `rm` (a recording stub first on PATH)
// is denied by Bash(rm *), however the line hides it; lines that never run it are not.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "capabilities/shell/permission_rules.hpp"
#include "capabilities/shell/sensitive_paths.hpp"
#include "capabilities/support/temp_tree.hpp"
#include "config/product_dirs.hpp"

namespace quorvel::capabilities::shell::permission_rules {
namespace {

namespace fs = std::filesystem;

class RmStub {
public:
    RmStub() {
        const fs::path stub = dir_.file("bin/rm", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$RM_LOG\"\n");
        fs::permissions(stub, fs::perms::owner_all);
        dir_.dir("work");
    }

    // Runs the line as a bash script in an empty directory; true when the stub ran.
    bool runs_rm(const std::string& line) const {
        const fs::path log = dir_ / "rm.log";
        fs::remove(log);
        const fs::path script = dir_.file("line.sh", line + "\n");
        const std::string command = "cd '" + (dir_ / "work").string() + "' && env -u DIR PATH='" +
                                    (dir_ / "bin").string() + ":/usr/bin:/bin' RM_LOG='" + log.string() +
                                    "' timeout 20 bash '" + script.string() + "' < /dev/null > /dev/null 2>&1";
        (void)std::system(command.c_str());
        return fs::exists(log);
    }

private:
    quorvel::testing::TempTree dir_;
};

PermissionDecision decide(const std::string& line) {
    static const sensitive_path::SensitivePaths sensitive(config::ProductDirs{});
    static const PermissionRules rules({}, {"Bash(rm *)"});
    const std::string arguments = nlohmann::json{{"command", line}}.dump();
    return rules.evaluate(sensitive, "bash", arguments, "/work/proj");
}

TEST(DenyCorpus, EveryLineThatRunsRmIsDenied) {
    const char* lines[] = {
        // lists and pipes
        "rm -rf build", "echo hi && rm -rf build", "false || rm x", "echo a; rm x", "echo a | rm x", "! rm x",
        "[ -e nothing ] || rm x", "rm x & wait",
        // subshells, groups and compound commands
        "(rm x)", "{ rm x; }", "if true; then rm x; fi", "for f in a b; do rm $f; done",
        "while true; do rm x; break; done", "echo a | while read l; do rm x; done", "case a in a) rm x;; esac",
        "f() { rm x; }; f",
        // substitutions
        "echo $(rm x)", "echo `rm x`", "cat <(rm x)", "echo \"$(rm x)\"", "v=$(rm x)", "[[ -n $(rm x) ]]",
        "echo ${v:-$(rm x)}", "cat <<EOF\n$(rm x)\nEOF", "echo $((1 + $(rm x)))",
        // line feeds and comments
        "ls\nrm x", "echo a\n\\rm x", "echo hi # note\nrm x",
        // globs and expansion arguments
        "rm *.log", "rm $DIR", "rm \"$DIR\"/x", "rm ${DIR:-x}", "rm $'x'",
        // quoted and computed command names
        "\\rm x", "'rm' x", "\"rm\" x", "r\"\"m x", "r\\m x", "$(echo rm) x", "R=rm; $R x", "rm$IFS x",
        // assignments, redirections and command prefixes
        "FOO=1 rm x", "rm x > /dev/null 2>&1", "a=1; rm x", "env rm x", "env A=1 rm x", "command rm x", "time rm x",
        "nohup rm x", "exec rm x", "echo x | xargs rm -f", "eval 'rm x'", "bash -c 'rm x'", "trap 'rm x' EXIT",
        "find . -maxdepth 0 -exec rm {} \\;",
        // scripts given as one word, read from standard input, or run under a builtin or another shell
        "bash -c 'ls; rm x'", "eval 'ls; rm x'", "sh -c 'true && rm x'", "dash -c 'echo; rm x'",
        "sudo -n true 2>/dev/null; env bash -c \"eval 'true; rm x'\"", "builtin command rm x", "builtin eval 'rm x'",
        "echo rm x | bash", "bash <<< 'rm x'", "sh -s <<EOF\nrm x\nEOF", "echo x | xargs rm",
        "shopt -s expand_aliases\nalias r=rm\nr x", "r\\\nm x", "echo a; r\\\nm \\\n x",
        // text that stops parsing after rm has run
        "rm x\necho \"unclosed", "rm x\nif then", "rm x\ncase",
    };
    const RmStub stub;
    for (const char* line : lines) {
        ASSERT_TRUE(stub.runs_rm(line)) << "bash does not run rm for: " << line;
        EXPECT_EQ(decide(line), PermissionDecision::Deny) << line;
    }
}

TEST(DenyCorpus, LinesThatNeverRunRmAreNotDenied) {
    const char* lines[] = {
        "echo rm -rf x", "git status 2>/dev/null; true", "ls", "printf 'rm x'", "echo '$(rm x)'", "echo \"\\$(rm x)\"",
        "cat rm.txt 2>/dev/null; true", "grep -r 'rm -rf' . ; true", "echo # rm x",
        "nice echo \"it's; rm x\"", "time awk '{print $1}' /dev/null", "env printf '%s\\n' 'a; rm_not x'",
        "bash -c 'echo rm x'", "printf '%s' rm \\\n  x",
    };
    const RmStub stub;
    for (const char* line : lines) {
        ASSERT_FALSE(stub.runs_rm(line)) << "bash runs rm for: " << line;
        EXPECT_EQ(decide(line), PermissionDecision::Undecided) << line;
    }
}

}  // namespace
}  // namespace quorvel::capabilities::shell::permission_rules
