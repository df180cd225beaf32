// The bash workspace gate's analysis, its outside scope keys and its decisions, over a real
// workspace with a folder beside it that counts as outside.
#include "capabilities/shell/workspace_gate.hpp"

#include <gtest/gtest.h>

#include "capabilities/shell/sensitive_paths.hpp"
#include "capabilities/tools/tool_paths.hpp"
#include "capabilities/tools/write_approval.hpp"
#include "config/product_dirs.hpp"
#include "support/scratch_tree.hpp"

namespace quorvel::capabilities::shell::bash_workspace_gate {

void PrintTo(const Analysis& a, std::ostream* os) {
    *os << (a.kind == Analysis::Kind::None ? "none" : a.kind == Analysis::Kind::Unresolvable ? "unresolvable" : "targets")
        << ::testing::PrintToString(a.targets) << (a.recursive ? " recursive" : "");
}
void PrintTo(const GateDecision& d, std::ostream* os) {
    *os << static_cast<int>(d.kind) << " '" << d.grant_key << "' " << (d.rememberable ? "rememberable" : "once");
}

namespace {

namespace fs = std::filesystem;
using Kind = Analysis::Kind;

Analysis targets(std::vector<std::string> words, bool recursive = false) {
    return {Kind::Targets, std::move(words), recursive};
}
const Analysis kNone{};
const Analysis kUnresolvable{Kind::Unresolvable, {}, false};

TEST(WorkspaceGateAnalyze, TargetsOfDestructiveCommandsWhereverTheyHide) {
    struct Case {
        std::string command;
        Analysis expected;
    };
    const std::vector<Case> cases = {
        {"", kNone},
        {"ls -la && git status", kNone},
        {"echo hi > out.txt", targets({"out.txt"})},
        {"ls > /dev/null 2>&1", kNone},
        {"rm -rf build", targets({"build"}, true)},
        {"rm -f a b", targets({"a", "b"})},
        {"mv src/a.rs /tmp/a.rs", targets({"src/a.rs", "/tmp/a.rs"})},
        {"cp a.txt b.txt /dest/", targets({"/dest/"})},
        {"dd if=x of=/tmp/img bs=1M", targets({"/tmp/img"})},
        {"sudo rm /var/x", targets({"/var/x"})},
        {"/bin/rm x", targets({"x"})},
        {"echo x | tee -a log.txt", targets({"log.txt"})},
        {"(cd /x && rm -rf y)", kUnresolvable},           // a relative target after a directory change
        {"cd sub && rm /tmp/x", targets({"/tmp/x"})},     // an absolute one stays readable
        {"echo $(rm -rf /var/x)", targets({"/var/x"}, true)},
        {"( rm -rf /var/y )", targets({"/var/y"}, true)},
        {"bash -c 'rm -rf /opt/z'", targets({"/opt/z"}, true)},
        {"sh -ec \"echo x > /srv/f\"", targets({"/srv/f"})},
        {"bash -c \"rm $X\"", kUnresolvable},
        {"eval 'rm /var/e'", targets({"/var/e"})},
        {"find . -name '*.o' -delete", targets({"."}, true)},
        {"find /var/log /srv -type f -exec rm {} +", targets({"/var/log", "/srv"}, true)},
        {"find -delete", targets({"."}, true)},
        {"find . -name x -print", kNone},
        {"find . -exec mv {} /tmp \\;", kUnresolvable},
        {"find . -fprint /var/list.txt", targets({"/var/list.txt"})},
        {"ls | xargs rm", kUnresolvable},
        {"ls | xargs -n1 echo", kNone},
        {"git clean -fdx", targets({"."}, true)},
        {"git -C /srv/repo clean -f -- build", targets({"/srv/repo/build"}, true)},
        {"git clean -n", kNone},
        {"git status", kNone},
        {"sed -i s/a/b/ f.txt", kUnresolvable},
        {"install -m 644 a.txt /usr/local/share/a.txt", targets({"/usr/local/share/a.txt"})},
        {"rsync -a --delete src/ /backup/src/", targets({"/backup/src/"}, true)},
        {"rsync -a src/ host:/backup/", kNone},
        {"rm $FILE", kUnresolvable},
        {"rm \"$F\"", kUnresolvable},
        {"echo x > $OUT", kUnresolvable},
        {"$RM -rf /var/data", kUnresolvable},  // the program itself is only known at run time
        {"rm -rf /var/data \\\n  /var/more", targets({"/var/data", "/var/more"}, true)},
        {"truncate --size=0 /var/log/x", targets({"/var/log/x"})},
        {"touch x && mkdir -p d", kNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(analyze(c.command), c.expected);
    }
}

TEST(WorkspaceGateAnalyze, MovePairsPerSource) {
    EXPECT_EQ(move_pairs("mv a b"), (std::vector<MovePair>{{"a", "b"}}));
    EXPECT_EQ(move_pairs("mv a b /d && mv -t /e c"), (std::vector<MovePair>{{"a", "/d"}, {"b", "/d"}, {"c", "/e"}}));
    EXPECT_TRUE(move_pairs("mv a").empty());
    EXPECT_TRUE(move_pairs("mv $A b").empty());
}

config::ProductDirs dirs_at(const fs::path& data) {
    config::ProductDirs dirs;
    dirs.user_data_dir = data;
    return dirs;
}

class WorkspaceGateTree : public ::testing::Test {
protected:
    testing::ScratchTree s;
    fs::path ws = s.dir("ws");
    fs::path out = s.dir("out");
    sensitive_path::SensitivePaths sensitive{dirs_at(s / "data")};

    void SetUp() override {
        s.file("ws/a.txt");
        s.file("ws/src/a.rs");
        s.file("out/a.txt");
        s.link("ws/out_link", out);
    }
    GateDecision decide(const std::string& command) { return judge(command, ws, sensitive, "KEY"); }
};

TEST_F(WorkspaceGateTree, OutsideTargetsAskUnderTheirFolders) {
    using K = GateDecision::Kind;
    const std::string out_key = "bashdir::" + out.string();
    const std::string tmp = tools::write_approval::temp_roots().front().string();
    struct Case {
        std::string command;
        GateDecision expected;
    };
    const std::vector<Case> cases = {
        {"rm -rf build", {}},
        {"rm -rf " + out.string() + "/data", {K::AskOutside, out_key, false}},  // recursive: never remembered
        {"rm ../out/a.txt ../out/b.txt", {K::AskOutside, out_key, true}},       // one folder, one key
        {"rm ../out/a.txt /var/x", {K::AskOutside, quorvel::testing::sorted_keys({"bashdir::/var", out_key}), true}},
        {"rm -f /", {K::AskOutside, "bashdir::/", true}},
        {"rm out_link/a.txt", {K::AskOutside, out_key, true}},                  // a link leading out
        {"rm newdir/../../out/a.txt", {K::AskOutside, out_key, true}},
        {"cp a.txt " + tmp + "/x", {}},                                       // a temporary folder excuses it
        {"mv src/a.rs " + tmp + "/a.rs", {K::AskOutside, "bashdir::" + tmp, true}},  // but not a move out
        {"mv a.txt b.txt", {}},
        {"rm $FILE", {K::AskOutside, "bash-unresolvable::KEY", true}},
        {"cd /x && rm y", {K::AskOutside, "bash-unresolvable::KEY", true}},
        {"cat ~/.ssh/id_rsa > $OUT", {K::AskSensitive, "", false}},  // unresolvable, naming a secret
        {"rm server.pem", {K::AskSensitive, "", false}},
        {"rm -rf .git/hooks", {K::AskSensitive, "", false}},
        {"rm -rf .github/old", {}},
        {"rm 'C:\\Windows\\x.dll'", {K::AskSensitive, "", false}},
        {"echo x > /etc/hosts.d/extra", {K::AskSensitive, "", false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(decide(c.command), c.expected);
    }
    if (auto home = tools::home_dir()) EXPECT_EQ(decide("rm ~/.ssh/known_hosts").kind, K::AskSensitive);
}

TEST_F(WorkspaceGateTree, ALinkIntoAProtectedPlaceIsProtected) {
    s.dir("fake_home/.git");
    s.link("ws/hooks", s / "fake_home/.git");
    EXPECT_EQ(decide("rm hooks/pre-commit").kind, GateDecision::Kind::AskSensitive);
}

}  // namespace
}  // namespace quorvel::capabilities::shell::bash_workspace_gate
