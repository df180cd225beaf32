// Completion scripts: every shell covers the visible tree and leaves hidden subcommands out.
#include "cli/completion.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/entry.hpp"
#include "cli/root_command.hpp"

namespace quorvel::cli {
namespace {

// Searches the scripts as plain text, so it needs none of the shells installed. The words sample
// different sources: subcommands, options, and `powershell`, which is a value of the `completion`
// argument.
TEST(Completion, EveryShellCoversVisibleCommandsAndNoHiddenOne) {
    CommandSpec tree = completion_command();
    for (std::string_view shell : kCompletionShells) {
        SCOPED_TRACE(shell);
        std::optional<std::string> script = completion_script(tree, shell, "quorvel");
        ASSERT_TRUE(script);
        for (const char* word : {"login", "schedule", "completion", "output-format", "no-telemetry", "powershell"})
            EXPECT_NE(script->find(word), std::string::npos) << word;
        // Matches any occurrence, even inside a longer word or a description, so a visible help
        // text that contains "acp" would fail here too.
        for (const char* hidden : {"brevix", "__askpass", "acp"}) EXPECT_EQ(script->find(hidden), std::string::npos);
    }
    // A shell outside the supported ones gives an empty result instead of a script.
    EXPECT_FALSE(completion_script(tree, "cmd", "quorvel"));
}

// Hidden commands must remain usable when typed, so they are dropped from the tree made for
// completion and not from the one used for parsing.
TEST(Completion, HiddenSubcommandsStayInTheParserButNotTheCompletionTree) {
    CommandSpec root = root_command();
    for (const char* hidden : {"brevix", "__askpass", "acp"}) {
        EXPECT_TRUE(root.find_subcommand(hidden)) << hidden;
        EXPECT_FALSE(completion_command().find_subcommand(hidden)) << hidden;
    }
    EXPECT_EQ(completion_command().version, root.version);
    EXPECT_EQ(completion_command().about, root.about);
}

// Runs the generated bash script in a real bash (in `cwd` when given) and returns its candidates.
std::vector<std::string> bash_reply(const std::string& words, int cword, const std::filesystem::path& cwd = {}) {
    // The process id keeps test processes that run at the same time apart. Calls within one
    // process reuse the name, which works because each call removes the folder before it returns.
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("qv-completion-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The temporary stream is destroyed at the end of this statement, so the script is fully
    // written before bash reads it.
    std::ofstream(dir / "script.bash") << *completion_script(completion_command(), "bash", "quorvel");
    // Imitates what bash does on Tab: it fills `COMP_WORDS` and `COMP_CWORD`, then passes the
    // command, the current word and the previous one. For "quorvel comp" with `cword` 1 these are
    // quorvel, comp and quorvel. `words` ends up inside single quotes and must not contain one
    // itself, and `cword` must be at least 1 so that there is a previous word.
    std::string command = (cwd.empty() ? "" : "cd '" + cwd.string() + "' && ") + "bash -c 'source " +
                          (dir / "script.bash").string() + "; COMP_WORDS=(" + words +
                          "); COMP_CWORD=" + std::to_string(cword) +
                          "; _quorvel quorvel \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\";"
                          " printf \"%s\\n\" \"${COMPREPLY[@]}\"' > " + (dir / "out").string();
    int rc = std::system(command.c_str());
    std::ifstream in(dir / "out");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
        // With no candidates `printf` still prints one empty line, which must not count as a
        // candidate.
        if (!line.empty()) out.push_back(line);
    }
    std::filesystem::remove_all(dir);
    // A failed run is returned as a pretend candidate, so that the caller's comparison fails and
    // shows the reason.
    if (rc != 0) return {"bash failed"};
    return out;
}

std::string bash_candidates(const std::string& words, int cword) {
    std::vector<std::string> reply = bash_reply(words, cword);
    std::string out;
    // Joining with spaces hides the border of a candidate that contains one; such cases compare
    // the list from `bash_reply` directly.
    for (const std::string& c : reply) out += (out.empty() ? "" : " ") + c;
    return out;
}

// Every visible subcommand and option of the tree, at any depth.
void visible_words(const CommandSpec& cmd, std::vector<std::string>& out) {
    for (const ArgSpec& a : cmd.args) {
        // Positionals and options that have just a short name have no long name and are passed
        // over.
        if (!a.hidden && !a.long_name.empty()) out.push_back("--" + a.long_name);
    }
    for (const CommandSpec& sub : cmd.subcommands) {
        // Skips the whole subtree, so the visible children of a hidden command are not collected
        // either.
        if (sub.hidden) continue;
        out.push_back(sub.name);
        visible_words(sub, out);
    }
}

// Derives the expected words from the tree, so a new option or subcommand is covered without
// touching this test. It proves that a name occurs in the script, not that it is offered at the
// right command; the tests that run the shells check that.
TEST(Completion, EveryScriptNamesEveryVisibleSubcommandAndOption) {
    CommandSpec tree = completion_command();
    std::vector<std::string> words;
    visible_words(tree, words);
    for (std::string_view shell : kCompletionShells) {
        SCOPED_TRACE(shell);
        std::string script = *completion_script(tree, shell, "quorvel");
        for (std::string word : words) {
            // fish names long options without their dashes.
            if (shell == "fish" && word.starts_with("--")) word = "-l " + word.substr(2);
            EXPECT_NE(script.find(word), std::string::npos) << word;
        }
    }
}

std::string replaced_all(std::string text, std::string_view from, std::string_view to) {
    // The search goes on behind the inserted text, so a replacement that contains `from` is not
    // replaced again. `from` must not be empty, because an empty string is found at every
    // position.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Elvish knows the editor's namespace only in an interactive shell: stand-ins for the two names
// the script uses let the rest of it compile.
std::string elvish_compilable(std::string script) {
    script = replaced_all(std::move(script), "edit:completion:arg-completer", "arg-completer");
    script = replaced_all(std::move(script), "edit:complex-candidate", "complex-candidate");
    // The map receives the completer that the script registers, and the function prints the
    // candidate's text and ignores its display form. Both must be defined before the script that
    // uses them.
    return "var arg-completer = [&]\nfn complex-candidate {|text &display=''| echo $text }\n" + script;
}

// Asks a real elvish for the candidates after `words` (the last one being completed).
std::string elvish_candidates(const std::string& words) {
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("qv-elvish-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The added last line calls the registered completer with the words as its arguments. A
    // closing '' in `words` is the empty word at the cursor.
    std::ofstream(dir / "run.elv") << elvish_compilable(*completion_script(completion_command(), "elvish", "quorvel"))
                                   << "\n$arg-completer[quorvel] " << words << "\n";
    // Error output goes to the same file, so that a failure can be shown together with its
    // message.
    int rc = std::system(("elvish " + (dir / "run.elv").string() + " > " + (dir / "out").string() + " 2>&1").c_str());
    std::ifstream in(dir / "out");
    std::string out;
    for (std::string line; std::getline(in, line);) out += (out.empty() ? "" : " ") + line;
    std::filesystem::remove_all(dir);
    return rc == 0 ? out : "elvish failed: " + out;
}

TEST(Completion, ElvishScriptStaysAtTheCommandOfAPositionalValue) {
    if (std::system("command -v elvish >/dev/null 2>&1") != 0) GTEST_SKIP() << "no elvish";
    EXPECT_EQ(elvish_candidates("quorvel plugin marketplace ''"),
              "--no-telemetry -h --help add remove update list help");
    EXPECT_EQ(elvish_candidates("quorvel resume abc ''"), "--no-telemetry -h --help");
    // `login` is also a subcommand of `mcp`, but here it is one of the command values of `add`, so
    // the options of `add` are still the ones offered.
    EXPECT_EQ(elvish_candidates("quorvel mcp add pw npx login ''"), "--global -C --dir --no-telemetry -h --help");
}

// How a shell checks a script's syntax without running it; "{}" stands for the script's path.
struct SyntaxCheck {
    std::string_view shell;
    // The executable to look for, which can differ from the shell's name: the powershell script is
    // checked by `pwsh`.
    std::string program;
    std::string command;
    std::function<std::string(std::string)> prepare = [](std::string s) { return s; };
};

TEST(Completion, EveryScriptPassesItsShellsSyntaxCheck) {
    // The PowerShell parser does not fail on bad syntax but collects the errors, so its row exits
    // with their number to obtain a status. The other shells have an option for checking without
    // running.
    const std::vector<SyntaxCheck> checks = {
        {"bash", "bash", "bash -n {}"},
        {"zsh", "zsh", "zsh -n {}"},
        {"fish", "fish", "fish --no-execute {}"},
        {"powershell", "pwsh",
         "pwsh -NoProfile -NonInteractive -Command '$e = $null; "
         "[void][System.Management.Automation.Language.Parser]::ParseFile(\"{}\", [ref]$null, [ref]$e); "
         "exit $e.Count'"},
        {"elvish", "elvish", "elvish -compileonly {}", elvish_compilable},
    };
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("qv-completion-syntax-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    int checked = 0;
    for (const SyntaxCheck& check : checks) {
        // Leaves out shells that are not installed, without failing the test.
        if (std::system(("command -v " + check.program + " >/dev/null 2>&1").c_str()) != 0) continue;
        SCOPED_TRACE(check.shell);
        std::filesystem::path script = dir / ("quorvel." + std::string(check.shell));
        std::ofstream(script) << check.prepare(*completion_script(completion_command(), check.shell, "quorvel"));
        std::string command = check.command;
        // Replaces the first "{}" and needs one to be there: without it `find` returns `npos` and
        // `replace` throws.
        command.replace(command.find("{}"), 2, script.string());
        command += " >" + (dir / "errors").string() + " 2>&1";
        int rc = std::system(command.c_str());
        std::ifstream errors(dir / "errors");
        std::stringstream text;
        // If the file is empty this sets the stream's fail bit, but `str()` still returns the
        // empty text.
        text << errors.rdbuf();
        EXPECT_EQ(rc, 0) << text.str();
        ++checked;
    }
    std::filesystem::remove_all(dir);
    // Reports a skip if no shell could be used, so that a run without any check does not look like
    // a pass. One installed shell is enough for a result.
    if (checked == 0) GTEST_SKIP() << "no shell installed";
}

TEST(Completion, BashScriptCompletesSubcommandsAndValues) {
    if (std::system("bash -c true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no bash";
    EXPECT_EQ(bash_candidates("quorvel comp", 1), "completion");
    // The index counts from the program name as word 0, so the empty word after `--output-format`
    // is word 4.
    EXPECT_EQ(bash_candidates("quorvel -p x --output-format \"\"", 4), "text jsonl");
    EXPECT_EQ(bash_candidates("quorvel completion p", 2), "powershell");
    EXPECT_EQ(bash_candidates("quorvel a", 1), "");  // acp is hidden
    EXPECT_EQ(bash_candidates("quorvel review --diff", 2), "--diff-file");
    // A lone hyphen brings up short and long options together, including the global
    // `--no-telemetry` from the root.
    EXPECT_EQ(bash_candidates("quorvel mcp add -", 3), "--global -C --dir --no-telemetry -h --help");
    EXPECT_EQ(bash_candidates("quorvel lsp probe --method \"\"", 4), "definition references hover document-symbols");
    EXPECT_EQ(bash_candidates("quorvel plugin marketplace r", 3), "remove");
}

TEST(Completion, BashScriptKeepsCandidatesWholeAndUnexpanded) {
    if (std::system("bash -c true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no bash";
    // The name differs from the folder `bash_reply` uses for its script, so the cleanup there
    // leaves these files in place between the calls.
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("qv-completion-files-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "sub dir");
    // The names are chosen to go wrong under careless quoting. An unquoted "x*" would expand to
    // both "x*" and "xa", and "[SESSION]" read as a pattern matches a single letter from the
    // brackets, such as "S".
    for (const char* name : {"my diff.patch", "x*", "xa", "S"}) std::ofstream(dir / name) << "";
    // The order in which files are listed is not what is tested, so both candidates are sorted
    // before the comparison.
    auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    using Words = std::vector<std::string>;
    // A name with a space is one candidate, "*" in a name is not a pattern over the folder.
    EXPECT_EQ(bash_reply("quorvel review --diff-file my", 3, dir), Words{"my diff.patch"});
    EXPECT_EQ(sorted(bash_reply("quorvel review --repo x", 3, dir)), (Words{"x*", "xa"}));
    EXPECT_EQ(bash_reply("quorvel mcp add -C s", 4, dir), Words{"sub dir"});
    // "[SESSION]" is offered as it stands, not matched against the file "S".
    EXPECT_EQ(bash_reply("quorvel resume \"\"", 2, dir), (Words{"--no-telemetry", "-h", "--help", "[SESSION]"}));
    // The value of a root option is not a subcommand, whether written apart or with "=".
    EXPECT_EQ(bash_reply("quorvel --model mcp st", 3, dir), Words{"status"});
    // Bash treats "=" as a word break, so `--model=mcp` reaches the completion function as three
    // words and the cursor moves from index 3 to 4.
    EXPECT_EQ(bash_reply("quorvel --model = mcp st", 4, dir), Words{"status"});
    EXPECT_EQ(bash_reply("quorvel mcp lo", 2, dir), (Words{"login", "logout"}));
    std::filesystem::remove_all(dir);
}

// Asks a real fish for the candidates of `line` with the generated script loaded.
std::string fish_candidates(const std::string& line) {
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("qv-fish-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "script.fish") << *completion_script(completion_command(), "fish", "quorvel");
    // The line goes through a file so that it needs no quoting inside the nested command. Its
    // trailing space is significant: it tells fish that a new word is being completed.
    std::ofstream(dir / "line") << line;
    // Fish prints a candidate and its description separated by a tab; `cut` keeps the first part.
    // Sorting makes the result independent of the order in which the script declares things.
    std::string command = "fish -c 'source " + (dir / "script.fish").string() + "; complete -C (cat " +
                          (dir / "line").string() + ") | cut -f1 | sort | string join \" \"' > " +
                          (dir / "out").string() + " 2>&1";
    // `string join` fails when it joins a single word: the output is what counts.
    (void)std::system(command.c_str());
    std::ifstream in(dir / "out");
    std::string out;
    // A single read is enough because `string join` has put the candidates on one line. With no
    // output the result is an empty string.
    std::getline(in, out);
    std::filesystem::remove_all(dir);
    return out;
}

TEST(Completion, FishScriptKnowsWhichSubcommandItIsIn) {
    if (std::system("command -v fish >/dev/null 2>&1") != 0) GTEST_SKIP() << "no fish";
    // The root's uninstall flags are not offered under `plugin uninstall`.
    EXPECT_EQ(fish_candidates("quorvel plugin uninstall --"), "--help --no-telemetry");
    // The counterpart to the line above: at the root command the same word does bring its own
    // flags, so a script that dropped them everywhere would fail here.
    EXPECT_EQ(fish_candidates("quorvel uninstall --"), "--dry-run --help --keep-data --no-telemetry --purge --yes");
    // A root option's value that names a subcommand is still a value.
    EXPECT_EQ(fish_candidates("quorvel --model mcp st"), "status");
    EXPECT_EQ(fish_candidates("quorvel mcp add -"), "--dir --global --help --no-telemetry -C -h");
    EXPECT_EQ(fish_candidates("quorvel lsp probe --method "), "definition document-symbols hover references");
}

}  // namespace
}  // namespace quorvel::cli
