// Write targets read from command text: redirections, file commands, wrappers, directory changes.
#include <gtest/gtest.h>

#include <string>

#include "capabilities/shell/write_targets.hpp"
#include "capabilities/tools/tool_paths.hpp"

namespace quorvel::capabilities::shell::bash_workspace_gate {
namespace {

// "none", "?" for Undetermined, else the targets joined with "|".
std::string render(const WriteTargets& targets) {
    switch (targets.kind) {
        case WriteTargets::Kind::NoWrites: return "none";
        case WriteTargets::Kind::Undetermined: return "?";
        case WriteTargets::Kind::Paths: break;
    }
    std::string out;
    for (const std::string& p : targets.paths) out += (out.empty() ? "" : "|") + p;
    return out;
}

TEST(WriteTargets, Table) {
    const std::pair<std::string, std::string> cases[] = {
        {"echo hi > out.txt", "out.txt"},
        {"echo hi >> \"a b.txt\"", "a b.txt"},
        {"ls > /dev/null 2>&1", "none"},
        {"cmd >&2", "none"},
        {"cmd >& log.txt", "log.txt"},
        {"cmd >| forced.txt", "forced.txt"},
        {"cmd 2> err.log", "err.log"},
        {"echo x > $OUT", "?"},
        {"rm -rf build dist", "build|dist"},
        {"mv a b", "a|b"},
        {"cp a b c/", "c/"},
        {"cp -t dest a b", "dest"},
        {"cp --target-directory=dest a", "dest"},
        {"mv -tdest a", "a|dest"},
        {"rm \"$F\"", "?"},
        {"dd if=x of=/tmp/img bs=1M", "/tmp/img"},
        {"dd if=x", "none"},
        {"dd if=x of=$DEV", "?"},
        {"sudo rm x", "x"},
        {"timeout 5 rm x", "x"},
        {"cd sub && rm x", "?"},
        {"cd sub && rm /tmp/x", "/tmp/x"},
        {"cd sub && rm ~/x", "~/x"},
        {"[[ a > b ]] && echo ok", "none"},
        {"[[ a > b", "none"},
        {"rm a \\\nb", "a|b"},
        {"git status", "none"},
        {"touch x", "none"},
        {"cat < in.txt", "none"},
        {"ls; rm -f 'q x'", "q x"},
        {"echo '>' not-a-target", "none"},
        {"", "none"},
        // Values of wrapper options and the write commands beyond the classic file commands.
        {"nice -n 5 rm x", "x"},
        {"sudo -u root rm /etc/x", "/etc/x"},
        {"timeout -s KILL 5 rm x", "x"},
        {"ionice -c3 rm x", "x"},
        {"stdbuf -oL rm x", "x"},
        {"env FOO=1 rm x", "x"},
        {"make | tee build.log", "build.log"},
        {"cmd | tee -a a.log b.log", "a.log|b.log"},
        {"ln -s target link", "link"},
        {"ln -s /opt/tool", "tool"},
        {"ln -t bin a b", "bin"},
        {"sed -i 's/a/b/' f", "?"},
        {"sed -i.bak s/a/b/ f", "?"},
        {"sed 's/a/b/' -i f", "?"},
        {"sed -Ei s/a/b/ f", "?"},
        {"sed --in-place s/a/b/ f", "?"},
        {"sed -e s/i/b/ f", "none"},
        {"sed -n p f > out", "out"},
        // Quoting as the shell reads it, in program words and targets.
        {"'r'm -rf /etc/z", "/etc/z"},
        {"r\"\"m x", "x"},
        {"echo x > ~/\".bashrc\"", "~/.bashrc"},
        {"rm \"a\"'b'", "ab"},
        {"exec rm x", "x"},
        {"exec -a name rm x", "x"},
        {"nohup rm x", "x"},
        // A quote in a comment or a here-document body does not hide the commands after it.
        {"true # it's\nrm -rf /etc/x", "/etc/x"},
        {"echo hi # > /etc/passwd", "none"},
        {"cat <<EOF\nit's\nEOF\nrm /etc/y", "/etc/y"},
        {"cat <<-'END' > out\n\tdon't\n\tEND\nrm /etc/y", "out|/etc/y"},
        {"echo $((1<<X))\nrm /etc/y\nX", "/etc/y"},
        {"echo a#b > out", "out"},
    };
    for (const auto& [command, expected] : cases) EXPECT_EQ(render(write_targets(command)), expected) << command;
}

TEST(WriteTargets, RedirectTargetsAndPieces) {
    EXPECT_EQ(redirect_targets("a > x; b >> 'y' 2>&1 | c > /dev/null"), (std::vector<std::string>{"x", "y"}));
    EXPECT_FALSE(redirect_targets("echo x > `pwd`/f"));
    EXPECT_EQ(redirect_targets("(( a > b )) && c > z"), (std::vector<std::string>{"z"}));

    EXPECT_EQ(split_segments("a && b || c | d & e; f\ng"),
              (std::vector<std::string>{"a ", " b ", " c ", " d ", " e", " f", "g"}));
    EXPECT_EQ(split_segments("echo 'a;b' \"c|d\" e\\;f"), (std::vector<std::string>{"echo 'a;b' \"c|d\" e\\;f"}));
    EXPECT_EQ(split_segments("x 2>&1 >& -"), (std::vector<std::string>{"x 2>&1 >& -"}));

    EXPECT_EQ(tokenize("cat a\\ b 2>err \"x y\">>'z'"),
              (std::vector<std::string>{"cat", "a b", ">", "err", "\"x y\"", ">>", "'z'"}));
    EXPECT_EQ(program_of("'/usr/bin/rm'"), "rm");
    EXPECT_EQ(program_of("\\rm"), "rm");
    EXPECT_EQ(unquote("'"), "'");
    EXPECT_EQ(command_index({"FOO=1", "-x", "sudo", "rm"}).index, 3u);
    EXPECT_FALSE(command_index({"sudo", "-E"}).found);
}

TEST(WriteTargets, ProtectedTargets) {
    const std::filesystem::path data = "/data/quorvel";
    EXPECT_TRUE(any_protected({"auth.toml"}, std::filesystem::path("/data/quorvel"), data));
    EXPECT_FALSE(any_protected({"auth.toml"}, std::nullopt, data));
    EXPECT_TRUE(any_protected({"out.txt", "server.pem"}, std::nullopt, data));
    if (tools::home_dir()) {
        EXPECT_TRUE(any_protected({"~/.ssh/config"}, std::filesystem::path("/"), data));
    }
    EXPECT_FALSE(any_protected({"out.txt"}, std::filesystem::path("/srv"), data));
}

}  // namespace
}  // namespace quorvel::capabilities::shell::bash_workspace_gate
