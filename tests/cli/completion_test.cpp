// Completion scripts: every shell covers the visible tree and leaves hidden subcommands out.
#include "cli/completion.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "cli/entry.hpp"
#include "cli/root_command.hpp"

namespace quorvel::cli {
namespace {

TEST(Completion, EveryShellCoversVisibleCommandsAndNoHiddenOne) {
    CommandSpec tree = completion_command();
    for (std::string_view shell : kCompletionShells) {
        SCOPED_TRACE(shell);
        std::optional<std::string> script = completion_script(tree, shell, "quorvel");
        ASSERT_TRUE(script);
        for (const char* word : {"login", "schedule", "completion", "output-format", "no-telemetry", "powershell"})
            EXPECT_NE(script->find(word), std::string::npos) << word;
        for (const char* hidden : {"brevix", "__askpass", "acp"}) EXPECT_EQ(script->find(hidden), std::string::npos);
    }
    EXPECT_FALSE(completion_script(tree, "cmd", "quorvel"));
}

TEST(Completion, HiddenSubcommandsStayInTheParserButNotTheCompletionTree) {
    CommandSpec root = root_command();
    for (const char* hidden : {"brevix", "__askpass", "acp"}) {
        EXPECT_TRUE(root.find_subcommand(hidden)) << hidden;
        EXPECT_FALSE(completion_command().find_subcommand(hidden)) << hidden;
    }
    EXPECT_EQ(completion_command().version, root.version);
    EXPECT_EQ(completion_command().about, root.about);
}

// Runs the generated bash script in a real bash and asks it for candidates.
std::string bash_candidates(const std::string& words, int cword) {
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("qv-completion-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "script.bash") << *completion_script(completion_command(), "bash", "quorvel");
    std::string command = "bash -c 'source " + (dir / "script.bash").string() + "; COMP_WORDS=(" + words +
                          "); COMP_CWORD=" + std::to_string(cword) +
                          "; _quorvel quorvel \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\";"
                          " echo \"${COMPREPLY[*]}\"' > " + (dir / "out").string();
    int rc = std::system(command.c_str());
    std::ifstream in(dir / "out");
    std::string line;
    std::getline(in, line);
    std::filesystem::remove_all(dir);
    return rc == 0 ? line : "bash failed";
}

TEST(Completion, BashScriptCompletesSubcommandsAndValues) {
    if (std::system("bash -c true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no bash";
    EXPECT_EQ(bash_candidates("quorvel comp", 1), "completion");
    EXPECT_EQ(bash_candidates("quorvel -p x --output-format \"\"", 4), "text jsonl");
    EXPECT_EQ(bash_candidates("quorvel completion p", 2), "powershell");
    EXPECT_EQ(bash_candidates("quorvel a", 1), "");  // acp is hidden
}

}  // namespace
}  // namespace quorvel::cli
