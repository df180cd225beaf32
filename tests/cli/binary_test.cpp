// Runs the built `quorvel` executable: version, help, a bad option, the completion fast path, dispatch.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// A status of -1 means that the pipes could not be made or the child did not exit normally. From
// the child's own code, 126 means the replacement output file did not open and 127 that execve
// failed.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Reads until end of file or an error and then closes the descriptor, so the caller must not use
// it again. End of file comes only once no process holds the write end open.
std::string read_all(int fd) {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return text;
}

// The environment variable wins over the directory compiled in, so the tests can be pointed at
// another build without recompiling.
std::filesystem::path binary() {
    const char* dir = std::getenv("QUORVEL_BINARY_DIR");
    return std::filesystem::path(dir ? dir : QUORVEL_BUILD_DIR) / "quorvel";
}

// A home of its own for every run, so that no test reads (or migrates) the real one.
const std::string& test_home() {
    // One directory serves the whole test process: the static is made on the first call and
    // removed when the process exits, so runs within a process share what they leave there.
    static const struct Home {
        Home() {
            char tmpl[] = "/tmp/quorvel-binary-home-XXXXXX";
            // mkdtemp fills in the template in place. If it fails, a path that should not exist is
            // used, so the child still does not fall back to the real home.
            path = mkdtemp(tmpl) ? tmpl : "/nonexistent";
        }
        ~Home() {
            // The error code overload keeps a failed removal from throwing out of a destructor.
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
        std::string path;
    } home;
    return home.path;
}

// `stdout_file`, when given, receives standard output instead of the pipe (/dev/full, say).
Outcome run_quorvel(const std::vector<std::string>& args, const char* stdout_file = nullptr) {
    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return {};
    std::string path = binary().string();
    std::vector<std::string> env_text{"QUORVEL_HOME=" + test_home()};
    // An inherited QUORVEL_HOME is dropped so that the child finds just the one set above. Other
    // variables pass through, which is how the brand test reaches the child with setenv().
    for (char** e = environ; *e; ++e) {
        if (!std::string_view(*e).starts_with("QUORVEL_HOME=")) env_text.emplace_back(*e);
    }
    std::vector<char*> envp;
    // Pointers are taken only after env_text is complete, since growing the vector could move the
    // strings and leave them dangling.
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out_pipe[1], 1);
        if (stdout_file) {
            // Opened without O_CREAT, so the file must exist already. It replaces the pipe on
            // descriptor 1, and o.out then stays empty.
            int fd = open(stdout_file, O_WRONLY);
            // _exit skips the static destructors; a plain exit here would run the one in
            // test_home() and delete the directory the parent is still using.
            if (fd < 0) _exit(126);
            dup2(fd, 1);
        }
        dup2(err_pipe[1], 2);
        close(out_pipe[0]);
        close(err_pipe[0]);
        std::vector<char*> argv{path.data()};
        // execve takes pointers to non-const characters, so the arguments are copied instead of
        // casting away their constness.
        std::vector<std::string> copy = args;
        for (std::string& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        execve(path.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    // The parent must give up its write ends before reading, or read_all() would wait for an end
    // of file that its own descriptors hold back.
    close(out_pipe[1]);
    close(err_pipe[1]);
    // Both streams stay far below a pipe's capacity, so reading one after the other is safe.
    Outcome o;
    o.out = read_all(out_pipe[0]);
    o.err = read_all(err_pipe[0]);
    int wstatus = 0;
    // Waiting comes after reading; a child blocked on a full pipe would otherwise never exit. This
    // also reaps it.
    waitpid(pid, &wstatus, 0);
    o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return o;
}

class QuorvelBinary : public ::testing::Test {
protected:
    // A missing binary skips the tests instead of failing them, so this suite can run where the
    // executable was not built.
    void SetUp() override {
        if (!std::filesystem::exists(binary())) GTEST_SKIP() << "no quorvel binary at " << binary();
    }
};

TEST_F(QuorvelBinary, VersionGoesToStdoutWithStatusZero) {
    for (const char* flag : {"--version", "-V"}) {
        Outcome o = run_quorvel({flag});
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.out, "quorvel 5.2.6 (0f3c9a21)\n");
        EXPECT_EQ(o.err, "");
    }
}

TEST_F(QuorvelBinary, HelpGoesToStdoutWithStatusZero) {
    Outcome o = run_quorvel({"--help"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_TRUE(o.out.starts_with("AI coding assistant in your terminal\n\nUsage: quorvel [OPTIONS] [COMMAND]\n"))
        << o.out;
    // The short flag must give the same page as the long one.
    EXPECT_EQ(run_quorvel({"-h"}).out, o.out);
}

// Usage errors end with 2, while the commands that are recognised but not built yet end with 1.
TEST_F(QuorvelBinary, ABadOptionIsAUsageErrorOnStderr) {
    Outcome o = run_quorvel({"--no-such-option"});
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err,
              "error: unexpected argument '--no-such-option' found\n\n"
              "Usage: quorvel [OPTIONS] [COMMAND]\n\n"
              "For more information, try '--help'.\n");
}

// In the first case "completion" is the value of --model, not the subcommand, so the completion
// fast path must not answer it.
TEST_F(QuorvelBinary, ASessionWithoutAPromptSaysTheInteractiveInterfaceIsNotBuiltYet) {
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--model", "completion"}, {"resume", "abc"}, {"-c"}}) {
        Outcome o = run_quorvel(args);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, "");
        EXPECT_NE(o.err.find("the interactive interface is not part of this build yet"), std::string::npos) << o.err;
    }
}

// A session start says once what is wrong with the configuration; help and version never read it.
TEST_F(QuorvelBinary, ASessionStartShowsTheConfigurationWarningsOnce) {
    char dir[] = "/tmp/quorvel-binary-XXXXXX";
    // mkdtemp rewrites dir in place, so the config path can be built only after this call.
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string config = std::string(dir) + "/config.toml";
    {
        // The inner scope closes, and so flushes, the stream before the child reads the file.
        std::ofstream out(config);
        out << "[ui]\nthem = \"dark\"\n";
    }
    Outcome o = run_quorvel({"--config", config});
    const std::string warning = "Warning: " + config + ": unknown key `ui.them` was ignored; did you mean `theme`?\n";
    // The status comes from the missing prompt, as in the test above; the unknown key only causes
    // a warning.
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(o.err.starts_with(warning)) << o.err;
    // The warning stands at position 0, so a search from 1 finds only a second copy.
    EXPECT_EQ(o.err.find(warning, 1), std::string::npos) << o.err;
    for (const char* fast : {"--version", "--help"}) {
        EXPECT_EQ(run_quorvel({"--config", config, fast}).err, "") << fast;
    }
    std::filesystem::remove_all(dir);
}

TEST_F(QuorvelBinary, SubcommandsNotBuiltYetSaySoWithStatusOne) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"login"},
             {"brevix"},
             {"logout"},
             {"status"},
             {"upgrade", "--force"},
             {"rollback"},
             {"review", "--staged"},
             {"mcp", "add", "pw", "npx"},
             {"lsp", "probe", "--file", "a.rs"},
             {"daemon"},
             {"webui", "--no-open"},
             {"telemetry", "status"},
             {"plugin", "marketplace", "list"},
             {"uninstall", "--dry-run"},
             {"setup"},
             {"hooks", "paths"},
             {"acp"},
         }) {
        SCOPED_TRACE(args.front());
        Outcome o = run_quorvel(args);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, "");
        // The message names the first word alone: {"mcp", "add", "pw", "npx"} reports `quorvel
        // mcp`, without its arguments.
        EXPECT_EQ(o.err, "`quorvel " + args.front() + "` is not part of this build yet\n");
    }
}

// Programs that call an askpass helper take its standard output as the password, so it must stay
// empty; the non-zero status tells them that no password was given.
TEST_F(QuorvelBinary, AskpassFailsAtOnceAndSilently) {
    Outcome o = run_quorvel({"__askpass", "[sudo] password for dev:"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
}

TEST_F(QuorvelBinary, ABareGroupPrintsItsHelpOnStderrWithTheUsageStatus) {
    Outcome bare = run_quorvel({"mcp"});
    Outcome help = run_quorvel({"mcp", "--help"});
    EXPECT_EQ(bare.status, 2);
    EXPECT_EQ(bare.out, "");
    EXPECT_TRUE(bare.err.starts_with("Manage MCP server entries in `.mcp.json`\n\nUsage: quorvel mcp")) << bare.err;
    EXPECT_EQ(help.status, 0);
    // A help request shows the catalogue's about line; the rest of the page is the same.
    EXPECT_TRUE(help.out.starts_with("Manage MCP server entries in .mcp.json\n\nUsage: quorvel mcp")) << help.out;
    // The comparison starts at the blank line before "Usage:", since the about lines differ by the
    // backticks around .mcp.json. If the marker were absent, find() would give npos and substr()
    // would throw.
    EXPECT_EQ(bare.err.substr(bare.err.find("\n\nUsage:")), help.out.substr(help.out.find("\n\nUsage:")));
}

TEST_F(QuorvelBinary, HelpSpeaksTheInterfaceLanguageAndNamesTheBrandVersionDoesNot) {
    // Descriptions follow the chosen language, while the "Usage:" heading and the command names
    // stay in English.
    Outcome zh = run_quorvel({"--lang", "zh", "--help"});
    EXPECT_EQ(zh.status, 0);
    EXPECT_TRUE(zh.out.starts_with("住在终端里的 AI 编程助手\n\nUsage: quorvel")) << zh.out;
    EXPECT_NE(zh.out.find("  logout      登出\n"), std::string::npos) << zh.out;
    EXPECT_NE(zh.out.find("继续上一个会话，而不是开始新会话"), std::string::npos);
    EXPECT_EQ(run_quorvel({"--lang=zh", "-V"}).out, "quorvel 5.2.6 (0f3c9a21)\n");
    // A --lang without its value sets no language; the parser then refuses the missing value.
    Outcome missing = run_quorvel({"-p", "x", "--lang"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_TRUE(missing.err.starts_with("error: a value is required for '--lang <LANG>'")) << missing.err;

    // Set in this process, the variable reaches the child through the environment copy in
    // run_quorvel(). It is unset right after both runs so that later tests do not see it.
    setenv("QUORVEL_BRAND_NAME", "Acme", 1);
    Outcome branded = run_quorvel({"-h"});
    // A name made only of spaces counts as not set, so the help falls back to "Quorvel".
    setenv("QUORVEL_BRAND_NAME", "   ", 1);
    Outcome blank = run_quorvel({"-h"});
    unsetenv("QUORVEL_BRAND_NAME");
    EXPECT_NE(branded.out.find("Uninstall Acme: remove the binary, PATH edit, and data"), std::string::npos) << branded.out;
    EXPECT_NE(blank.out.find("Uninstall Quorvel: remove the binary, PATH edit, and data"), std::string::npos) << blank.out;
}

TEST_F(QuorvelBinary, CompletionPrintsTheScriptForTheChosenShell) {
    struct Case {
        std::vector<std::string> args;
        std::string starts_with;
    };
    const std::string bash = "_quorvel() {\n";
    // The cases cover the default shell, bash, and options before the subcommand in separate, "="
    // and flag form. The scan has to step over the value in "--model m" to find "completion".
    for (const Case& c : std::vector<Case>{
             {{"completion", "bash"}, bash},
             {{"completion"}, bash},
             {{"--model", "m", "--dir", ".", "completion", "zsh"}, "#compdef quorvel\n"},
             {{"--model=m", "completion", "fish"}, "function __fish_quorvel_first_subcommand\n"},
             {{"-c", "-y", "completion", "powershell"}, "using namespace System.Management.Automation\n"},
             {{"completion", "elvish"}, "\nuse builtin;\n"},
             // An option the early scan does not know: answered after the full parse.
             {{"--tui", "completion", "bash"}, bash},
         }) {
        SCOPED_TRACE(c.args.back());
        Outcome o = run_quorvel(c.args);
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.err, "");
        EXPECT_TRUE(o.out.starts_with(c.starts_with)) << o.out.substr(0, 200);
    }
}

// Writes to /dev/full fail with "no space left", which tests that output errors are noticed on the
// fast paths and after a full parse alike.
TEST_F(QuorvelBinary, OutputThatCannotBeWrittenIsNoSuccess) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--version"}, {"-V"}, {"--help"}, {"-h"}, {"completion", "bash"}, {"--tui", "completion", "zsh"}}) {
        SCOPED_TRACE(args.front());
        Outcome o = run_quorvel(args, "/dev/full");
        EXPECT_NE(o.status, 0);
        // run_quorvel() reports -1 for a child killed by a signal, which the check for a non-zero
        // status alone would accept.
        EXPECT_NE(o.status, -1) << "ended by a signal";
        EXPECT_NE(o.err.find("cannot write to standard output"), std::string::npos) << o.err;
    }
}

TEST_F(QuorvelBinary, CompletionCommandLinesThatAreNotAnswered) {
    Outcome o = run_quorvel({"completion", "cmd"});
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find("[possible values: bash, elvish, fish, powershell, zsh]"), std::string::npos) << o.err;

    // After "--" the words are plain arguments, so "completion" no longer selects the subcommand;
    // the command line is refused with a hint and prints no script.
    o = run_quorvel({"--", "completion", "bash"});
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find("remove the '--' before it"), std::string::npos) << o.err;
}

}  // namespace
