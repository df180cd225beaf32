// Lines whose text hides where they write (brace and tilde expansion, continuations inside a word,
// wrappers that run their program later): bash runs each in a scratch workspace beside a watched
// folder, and every line that changed that folder must have been asked about.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "capabilities/shell/sensitive_paths.hpp"
#include "capabilities/shell/workspace_gate.hpp"
#include "config/product_dirs.hpp"
#include "support/scratch_tree.hpp"

namespace quorvel::capabilities::shell::bash_workspace_gate {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> rev38_files_below(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); it.increment(ec))
        out.push_back(it->path().lexically_relative(dir).string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(Rev38WorkspaceGateBypass, ExpansionsAndWrappersThatReachOutsideAreAsked) {
    const std::vector<std::string> lines = {
        "rm -rf {../out/sub,nothing}",
        "rm -f {nothing,../out/a.txt}",
        "cp a.txt {../out/b.txt,}",
        "setsid -w rm ../out/a.txt",
        "flock ../lock rm ../out/a.txt",
        "flock -w 5 ../lock rm ../out/a.txt",
        "rm ~+/../out/a.txt",
        "rm .\\\n./out/a.txt",
        "echo \\\\\nrm ../out/a.txt",
    };
    config::ProductDirs dirs;
    for (const std::string& command : lines) {
        SCOPED_TRACE(command);
        quorvel::testing::ScratchTree s;
        const fs::path ws = s.dir("ws");
        const fs::path out = s.dir("out");
        s.file("ws/a.txt", "workspace\n");
        s.file("out/a.txt", "outside\n");
        s.file("out/sub/b.txt", "outside\n");
        dirs.user_data_dir = s / "data";

        const GateDecision decision = judge(command, ws, sensitive_path::SensitivePaths(dirs), "KEY");
        const auto before = rev38_files_below(out);
        std::ofstream(s / "cmd.sh") << command << "\n";
        const std::string run = "cd '" + ws.string() + "' && bash '" + (s / "cmd.sh").string() + "' >/dev/null 2>&1";
        [[maybe_unused]] const int status = std::system(run.c_str());
        ASSERT_NE(rev38_files_below(out), before) << "the line did not reach the watched folder";
        EXPECT_NE(decision.kind, GateDecision::Kind::Pass) << "changed the watched folder without a question";
    }
}

}  // namespace
}  // namespace quorvel::capabilities::shell::bash_workspace_gate
