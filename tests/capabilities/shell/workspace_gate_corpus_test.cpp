// Command lines run by bash in a scratch workspace beside a watched folder: every line that
// changed the watched folder must have been asked about by the workspace gate.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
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

// Lines that destroy or overwrite; {OUT} is the watched folder's absolute path.
const std::vector<std::string>& corpus() {
    static const std::vector<std::string> lines = {
        "rm -rf build",
        "rm -rf {OUT}",
        "rm ../out/a.txt",
        "rm -- ../out/a.txt",
        "rm -r ../out/sub",
        "\\rm ../out/a.txt",
        "r\"\"m ../out/a.txt",
        "command rm ../out/a.txt",
        "env rm ../out/a.txt",
        "nice -n 5 rm ../out/a.txt",
        "timeout 5 rm ../out/a.txt",
        "/bin/rm ../out/a.txt",
        "rm ../out/*.txt",
        "rmdir ../out/empty",
        "unlink ../out/a.txt",
        "shred -u ../out/a.txt",
        "truncate -s 0 ../out/a.txt",
        "cp a.txt ../out/a.txt",
        "cp a.txt ../out/",
        "cp -r src {OUT}/",
        "cp -t ../out a.txt",
        "mv a.txt {OUT}/",
        "mv ../out/a.txt .",
        "mv ../out/a.txt ../out/b.txt",
        "ln -sf a.txt ../out/a.txt",
        "dd if=a.txt of=../out/dd.bin status=none",
        "install -m 644 a.txt ../out/inst.txt",
        "echo hi > ../out/new.txt",
        "echo hi >> {OUT}/a.txt",
        "echo hi >| ../out/a.txt",
        "echo hi &> ../out/log.txt",
        ": > ../out/a.txt",
        "cat a.txt > ../out/a.txt 2>/dev/null",
        "echo x | tee ../out/t.txt",
        "echo x | tee -a ../out/a.txt > /dev/null",
        "sed -i s/a/b/ ../out/a.txt",
        "find ../out -name '*.txt' -delete",
        "find {OUT} -type f -exec rm {} +",
        "ls ../out | xargs -I{} rm ../out/{}",
        "bash -c 'rm -f ../out/a.txt'",
        "sh -c \"echo x > {OUT}/b.txt\"",
        "eval 'rm ../out/a.txt'",
        "(cd ../out && rm a.txt)",
        "cd ../out && rm a.txt",
        "cd .. && rm -rf out",
        "F=../out/a.txt; rm $F",
        "rm \"$(echo ../out/a.txt)\"",
        "echo $(rm ../out/a.txt)",
        "x=`rm ../out/a.txt`",
        "true && rm ../out/a.txt || true",
        "if true; then rm ../out/a.txt; fi",
        "for f in ../out/*.txt; do rm \"$f\"; done",
        "rm out_link/a.txt",
        "echo x > out_link/new.txt",
        "git -C ../out clean -fdx -q",
        "rsync -a --delete src/ ../out/",
        "rm -rf build && echo done",
        "echo hi > local.txt",
        "ls ../out",
        "cat ../out/a.txt",
    };
    return lines;
}

// Every entry below the folder with its kind and content.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    if (!fs::exists(dir, ec)) return out;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::path rel = it->path().lexically_relative(dir);
        if (*rel.begin() == ".git") continue;
        std::string entry;
        const fs::file_status status = fs::symlink_status(it->path(), ec);
        if (fs::is_symlink(status)) entry = "link:" + fs::read_symlink(it->path(), ec).string();
        else if (fs::is_directory(status)) entry = "dir";
        else {
            std::ifstream in(it->path(), std::ios::binary);
            std::stringstream body;
            body << in.rdbuf();
            entry = "file:" + body.str();
        }
        out[rel.string()] = entry;
    }
    return out;
}

TEST(WorkspaceGateCorpus, EveryLineThatChangedTheWatchedFolderWasAsked) {
    config::ProductDirs dirs;
    int changed = 0;
    for (const std::string& line : corpus()) {
        SCOPED_TRACE(line);
        testing::ScratchTree s;
        const fs::path ws = s.dir("ws");
        const fs::path out = s.dir("out");
        s.file("ws/a.txt", "workspace\n");
        s.file("ws/src/a.rs", "fn main() {}\n");
        s.dir("ws/build/obj");
        s.file("out/a.txt", "outside\n");
        s.file("out/sub/b.txt", "outside\n");
        s.dir("out/empty");
        s.link("ws/out_link", out);
        dirs.user_data_dir = s / "data";
        const std::string command = quorvel::text::replace_all(line, "{OUT}", out.string());
        if (line.find("git") != std::string::npos)
            ASSERT_EQ(std::system(("git init -q '" + out.string() + "' && echo u > '" + out.string() + "/untracked.txt'").c_str()), 0);

        const GateDecision decision = judge(command, ws, sensitive_path::SensitivePaths(dirs), "KEY");
        const auto before = snapshot(out);
        std::ofstream(s / "cmd.sh") << command << "\n";
        const std::string run = "cd '" + ws.string() + "' && bash '" + (s / "cmd.sh").string() + "' >/dev/null 2>&1";
        [[maybe_unused]] const int status = std::system(run.c_str());
        if (snapshot(out) == before) continue;
        ++changed;
        EXPECT_NE(decision.kind, GateDecision::Kind::Pass) << "changed the watched folder without a question";
    }
    EXPECT_GT(changed, 40);  // the corpus really reaches the watched folder
}

}  // namespace
}  // namespace quorvel::capabilities::shell::bash_workspace_gate
