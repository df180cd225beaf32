// Root options: argument vectors to `Cli` records, and the usage errors the parser refuses with.
#include "cli/cli.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "parse_fixture.hpp"

namespace quorvel::cli {
namespace {

namespace support = cli_test_support;
using Args = support::Args;

// One accepted command line with the record it should give. `expect` receives a
// default-constructed `Cli` and sets just the fields that `args` should change, so a row states
// its differences from the defaults and leaves the rest implied.
struct AcceptCase {
    Args args;
    std::function<void(Cli&)> expect;
};

// Compares whole records instead of single fields, so an option that fills the wrong field fails
// its row just as a missing value does. The rows are independent of each other and can be added in
// any order. Between them they cover the spellings of a value: as the next argument, after "=",
// and attached to a short name.
TEST(CliFromArgs, AcceptedCommandLinesFillTheirFields) {
    const std::vector<AcceptCase> cases = {
        {{}, [](Cli&) {}},
        {{"--follow-up", "check it", "--system-prompt", "be terse", "--append-system-prompt-file", "a.md"},
         [](Cli& c) {
             c.follow_up = "check it";
             // The system prompt and its appended part each come as text or as a file, and the two
             // forms of one exclude each other. This row and the next one swap the forms, so that
             // together they reach all four options without a conflict.
             c.system_prompt = "be terse";
             c.append_system_prompt_file = "a.md";
         }},
        {{"--follow-up-new-file=f.json", "--system-prompt-file", "p.md", "--append-system-prompt", ""},
         [](Cli& c) {
             c.follow_up_new_file = "f.json";
             c.system_prompt_file = "p.md";
             // The empty argument after `--append-system-prompt` is taken as its value. That
             // differs from an option with nothing after it, such as the lone `--model` among the
             // refused lines.
             c.append_system_prompt = "";
         }},
        {{"-c", "-v", "-y", "--dev", "--no-telemetry"},
         [](Cli& c) {
             // `-c`, `-v` and `-y` fill the first three fields of this chain, and the long flags
             // fill `dev` and `no_telemetry`. The next row bundles the same three short names as
             // `-cvy` and expects the same three fields.
             c.continue_last = c.verbose = c.dangerously_skip_permissions = c.dev = c.no_telemetry = true;
         }},
        {{"-cvy"}, [](Cli& c) { c.continue_last = c.verbose = c.dangerously_skip_permissions = true; }},
        {{"--resume", "abc", "--provider", "p", "--model=m", "--lang", "zh-CN", "--config", "c.toml",
          "--seed-config", "/no/such/seed.toml", "-C", "/tmp"},
         [](Cli& c) {
             c.resume = "abc";
             c.provider = "p";
             c.model = "m";
             c.lang = "zh-CN";
             c.config = "c.toml";
             // The parser stores the path as given and does not need the file to exist, as nothing
             // in this test creates it.
             c.seed_config = "/no/such/seed.toml";
             c.dir = "/tmp";
         }},
        // Values attached to short names, with or without "=".
        {{"-Csrc", "-p=hello"},
         [](Cli& c) {
             c.dir = "src";
             // The "=" after a short name is a separator and not part of the value: `-p=hello`
             // gives "hello". `-Csrc` has no separator, so all that follows the letter is the
             // value.
             c.prompt = "hello";
         }},
        {{"-p", "fix it", "--ephemeral", "--no-tools", "--output-format", "jsonl"},
         [](Cli& c) {
             c.prompt = "fix it";
             // These flags and `--output-format` need a prompt source beside them. Without `-p` or
             // `--prompt-file` the same options are refused as missing a required argument.
             c.ephemeral = c.no_tools = true;
             c.output_format = OutputFormat::Jsonl;
         }},
        {{"--prompt-file", "long.txt", "--output-format=text", "--ephemeral"},
         [](Cli& c) {
             c.prompt_file = "long.txt";
             // Nothing is set for `--output-format=text`: the row passes because `text` is also
             // the default of `output_format`. A change of that default would break this row
             // first.
             c.ephemeral = true;
         }},
        {{"--tui", "--audit", "--demo", "--mascot", "--no-mouse", "--theme", "solarized", "--probe-terminal"},
         [](Cli& c) {
             // `--audit` and `--demo` are refused without `--tui`, so the row has to give it too.
             c.tui = c.audit = c.demo = c.mascot = c.no_mouse = c.probe_terminal = true;
             c.theme = "solarized";
         }},
        // A value that names a subcommand is still the option's value.
        {{"--model", "completion"}, [](Cli& c) { c.model = "completion"; }},
        {{"-p", "-"}, [](Cli& c) { c.prompt = "-"; }},
        {{"daemon"}, [](Cli& c) { c.command = Command{Command::Daemon{}}; }},
        // The global flag also counts after a subcommand.
        {{"daemon", "--no-telemetry"},
         [](Cli& c) {
             c.command = Command{Command::Daemon{}};
             // The flag stands after `daemon` but lands in the root record, not in the `Daemon`
             // one. Code that reads the setting therefore has one place to look, wherever the user
             // wrote it.
             c.no_telemetry = true;
         }},
        {{"--model", "m", "acp"},
         [](Cli& c) {
             c.model = "m";
             // `--model` takes "m" first, and the next free word is then read as the subcommand.
             c.command = Command{Command::Acp{}};
         }},
        {{"brevix"}, [](Cli& c) { c.command = Command{Command::Brevix{}}; }},
        // The shell of `completion` defaults to bash.
        {{"completion"}, [](Cli& c) { c.command = Command{CompletionCommand{CompletionShell::Bash}}; }},
        {{"completion", "powershell"},
         [](Cli& c) { c.command = Command{CompletionCommand{CompletionShell::Powershell}}; }},
    };
    for (const AcceptCase& tc : cases) {
        std::string line;
        // Brackets keep the argument borders visible in a failure trace: {"-p", "fix it"} is shown
        // as [-p] [fix it], and an empty argument as [].
        for (const std::string& a : tc.args) line += " [" + a + "]";
        SCOPED_TRACE("args:" + line);
        // A new record for each row, so that the changes of one `expect` do not reach the next.
        Cli expected;
        tc.expect(expected);
        EXPECT_EQ(support::parsed_ok(tc.args), expected);
    }
}

// The byte 0xE9 at the end of a string starts a UTF-8 sequence that is never completed, so
// "caf\xe9" is not valid UTF-8. POSIX file names may hold such bytes, which is why path options
// must let them through unchanged.
TEST(CliFromArgs, PathValuesNeedNotBeUtf8ButTextValuesMust) {
    Cli c = support::parsed_ok({"--dir", "caf\xe9"});
    // Stops the test here if the value is absent, because the next line dereferences it.
    ASSERT_TRUE(c.dir);
    // `native()` returns the stored bytes without conversion, so the comparison would catch a
    // replaced or dropped byte.
    EXPECT_EQ(c.dir->native(), "caf\xe9");

    ParseError e = support::parsed_error({"--model", "caf\xe9"});
    EXPECT_EQ(e.kind, ParseErrorKind::InvalidUtf8);
    // The report names neither the option nor the value, and it shows the general usage line
    // instead of one built around `--model`.
    EXPECT_EQ(e.text,
              "error: invalid UTF-8 was detected in one or more arguments\n\n"
              "Usage: quorvel [OPTIONS] [COMMAND]\n\n"
              "For more information, try '--help'.\n");
}

// One refused command line with the kind of error and the complete report. The text is compared in
// full, including blank lines and the final newline, so any change of wording in the parser needs
// a change here.
struct RefuseCase {
    Args args;
    // The kind alone does not tell the reports apart. `ArgumentConflict`, for example, stands both
    // for two options that exclude each other and for one option given twice.
    ParseErrorKind kind;
    std::string text;
};

// Pins down which error is reported and how its usage line is built. With conflicts and missing
// arguments, that line shows the options involved, as in `quorvel --tui --audit` when `--audit`
// lacks `--tui`. Errors about a bad value go straight from the message to the closing hint,
// without a usage line.
TEST(CliFromArgs, RefusedCommandLinesGiveTheParserReport) {
    // Starts with the blank line that separates it from what precedes it, so rows append it
    // directly. The two version rows leave it out.
    const std::string more = "\n\nFor more information, try '--help'.\n";
    // The general usage line, for errors that do not point to a particular set of options. It has
    // no newline at its end because `more` brings its own, so the order must be `usage + more`.
    const std::string usage = "\n\nUsage: quorvel [OPTIONS] [COMMAND]";
    // Most conflict rows name the option given first, so swapping `-p` and `--prompt-file` swaps
    // the message; `--tui` leads its message wherever it stands. Similarity for tips is
    // case-sensitive: "JSONL" shares no letter with "jsonl" and gets no tip, while "PowerShell"
    // differs from "powershell" in two letters and gets one. In `-cx` the known `-c` is consumed
    // and the rest is reported as `-x`. `--model --dev` lacks a value because the next option is
    // not taken as one, though a lone "-" is accepted after `-p`.
    const std::vector<RefuseCase> cases = {
        {{"-p", "a", "--prompt-file", "b"},
         ParseErrorKind::ArgumentConflict,
         "error: the argument '--prompt <PROMPT>' cannot be used with '--prompt-file <PATH>'\n\n"
         "Usage: quorvel --prompt <PROMPT>" + more},
        {{"--prompt-file", "b", "-p", "a"},
         ParseErrorKind::ArgumentConflict,
         "error: the argument '--prompt-file <PATH>' cannot be used with '--prompt <PROMPT>'\n\n"
         "Usage: quorvel --prompt-file <PATH>" + more},
        {{"--ephemeral"},
         ParseErrorKind::MissingRequiredArgument,
         "error: the following required arguments were not provided:\n  <--prompt <PROMPT>|--prompt-file <PATH>>\n\n"
         "Usage: quorvel --ephemeral <--prompt <PROMPT>|--prompt-file <PATH>>" + more},
        {{"--no-tools"},
         ParseErrorKind::MissingRequiredArgument,
         "error: the following required arguments were not provided:\n  <--prompt <PROMPT>|--prompt-file <PATH>>\n\n"
         "Usage: quorvel --no-tools <--prompt <PROMPT>|--prompt-file <PATH>>" + more},
        {{"--output-format", "jsonl"},
         ParseErrorKind::MissingRequiredArgument,
         "error: the following required arguments were not provided:\n  <--prompt <PROMPT>|--prompt-file <PATH>>\n\n"
         "Usage: quorvel --output-format <OUTPUT_FORMAT> <--prompt <PROMPT>|--prompt-file <PATH>>" + more},
        {{"--resume", "x", "-c"},
         ParseErrorKind::ArgumentConflict,
         "error: the argument '--resume <ID_OR_NAME>' cannot be used with '--continue'\n\n"
         "Usage: quorvel --resume <ID_OR_NAME>" + more},
        {{"-p", "x", "--resume", "x", "--ephemeral"},
         ParseErrorKind::ArgumentConflict,
         "error: the argument '--resume <ID_OR_NAME>' cannot be used with '--ephemeral'\n\n"
         "Usage: quorvel --prompt <PROMPT> --resume <ID_OR_NAME>" + more},
        {{"-p", "x", "--ephemeral", "-c"},
         ParseErrorKind::ArgumentConflict,
         "error: the argument '--ephemeral' cannot be used with '--continue'\n\n"
         "Usage: quorvel --ephemeral <--prompt <PROMPT>|--prompt-file <PATH>>" + more},
        {{"--tui", "-p", "x"},
         ParseErrorKind::ArgumentConflict,
         "error: the argument '--tui' cannot be used with:\n  --prompt <PROMPT>\n  --prompt-file <PATH>\n\n"
         "Usage: quorvel --tui --prompt <PROMPT>" + more},
        {{"--prompt-file", "f", "--tui"},
         ParseErrorKind::ArgumentConflict,
         "error: the argument '--tui' cannot be used with:\n  --prompt <PROMPT>\n  --prompt-file <PATH>\n\n"
         "Usage: quorvel --prompt-file <PATH> --tui" + more},
        {{"--audit"},
         ParseErrorKind::MissingRequiredArgument,
         "error: the following required arguments were not provided:\n  --tui\n\nUsage: quorvel --tui --audit" + more},
        {{"--demo"},
         ParseErrorKind::MissingRequiredArgument,
         "error: the following required arguments were not provided:\n  --tui\n\nUsage: quorvel --tui --demo" + more},
        {{"--system-prompt", "a", "--system-prompt-file", "b"},
         ParseErrorKind::ArgumentConflict,
         "error: the argument '--system-prompt <SYSTEM_PROMPT>' cannot be used with '--system-prompt-file <PATH>'\n\n"
         "Usage: quorvel --system-prompt <SYSTEM_PROMPT>" + more},
        {{"--append-system-prompt-file", "b", "--append-system-prompt", "a"},
         ParseErrorKind::ArgumentConflict,
         "error: the argument '--append-system-prompt-file <PATH>' cannot be used with "
         "'--append-system-prompt <APPEND_SYSTEM_PROMPT>'\n\n"
         "Usage: quorvel --append-system-prompt-file <PATH>" + more},
        {{"--follow-up", "a", "--follow-up-new-file", "b"},
         ParseErrorKind::ArgumentConflict,
         "error: the argument '--follow-up <PROMPT>' cannot be used with '--follow-up-new-file <PATH>'\n\n"
         "Usage: quorvel --follow-up <PROMPT>" + more},
        {{"-p", "x", "--output-format", "JSONL"},
         ParseErrorKind::InvalidValue,
         "error: invalid value 'JSONL' for '--output-format <OUTPUT_FORMAT>'\n  [possible values: text, jsonl]" +
             more},
        {{"-p", "x", "--output-format=jsonll"},
         ParseErrorKind::InvalidValue,
         "error: invalid value 'jsonll' for '--output-format <OUTPUT_FORMAT>'\n  [possible values: text, jsonl]\n\n"
         "  tip: a similar value exists: 'jsonl'" + more},
        {{"--model"},
         ParseErrorKind::InvalidValue,
         "error: a value is required for '--model <MODEL>' but none was supplied" + more},
        {{"--model", "--dev"},
         ParseErrorKind::InvalidValue,
         "error: a value is required for '--model <MODEL>' but none was supplied" + more},
        {{"completion", "cmd"},
         ParseErrorKind::InvalidValue,
         "error: invalid value 'cmd' for '[SHELL]'\n  [possible values: bash, elvish, fish, powershell, zsh]" + more},
        {{"completion", "PowerShell"},
         ParseErrorKind::InvalidValue,
         "error: invalid value 'PowerShell' for '[SHELL]'\n  [possible values: bash, elvish, fish, powershell, zsh]\n\n"
         "  tip: a similar value exists: 'powershell'" + more},
        {{"--bogus"}, ParseErrorKind::UnknownArgument, "error: unexpected argument '--bogus' found" + usage + more},
        {{"--modle", "x"},
         ParseErrorKind::UnknownArgument,
         "error: unexpected argument '--modle' found\n\n  tip: a similar argument exists: '--model'\n\n"
         "Usage: quorvel --model <MODEL>" + more},
        {{"-x"}, ParseErrorKind::UnknownArgument, "error: unexpected argument '-x' found" + usage + more},
        {{"-cx"}, ParseErrorKind::UnknownArgument, "error: unexpected argument '-x' found" + usage + more},
        {{"-c", "--continue"},
         ParseErrorKind::ArgumentConflict,
         "error: the argument '--continue' cannot be used multiple times" + usage + more},
        {{"--model", "a", "--model", "b"},
         ParseErrorKind::ArgumentConflict,
         "error: the argument '--model <MODEL>' cannot be used multiple times" + usage + more},
        {{"--dev=yes"},
         ParseErrorKind::TooManyValues,
         "error: unexpected value 'yes' for '--dev' found; no more were expected\n\nUsage: quorvel --dev" + more},
        {{"Login"},
         ParseErrorKind::InvalidSubcommand,
         "error: unrecognized subcommand 'Login'\n\n  tip: some similar subcommands exist: 'plugin', 'login'" +
             usage + more},
        {{"stauts"},
         ParseErrorKind::InvalidSubcommand,
         "error: unrecognized subcommand 'stauts'\n\n  tip: some similar subcommands exist: 'setup', 'status'" +
             usage + more},
        {{"zzz"}, ParseErrorKind::InvalidSubcommand, "error: unrecognized subcommand 'zzz'" + usage + more},
        {{"--", "completion"},
         ParseErrorKind::UnknownArgument,
         "error: unexpected argument 'completion' found\n\n"
         "  tip: subcommand 'completion' exists; to use it, remove the '--' before it" + usage + more},
        // Root options other than the global one are not accepted after a subcommand.
        {{"daemon", "--model", "m"},
         ParseErrorKind::UnknownArgument,
         "error: unexpected argument '--model' found\n\nUsage: quorvel daemon [OPTIONS]" + more},
        {{"-V", "x"}, ParseErrorKind::DisplayVersion, "quorvel 5.2.6 (0f3c9a21)\n"},
        {{"--version"}, ParseErrorKind::DisplayVersion, "quorvel 5.2.6 (0f3c9a21)\n"},
    };
    for (const RefuseCase& tc : cases) {
        std::string line;
        for (const std::string& a : tc.args) line += " [" + a + "]";
        SCOPED_TRACE("args:" + line);
        ParseError e = support::parsed_error(tc.args);
        EXPECT_EQ(e.kind, tc.kind);
        EXPECT_EQ(e.text, tc.text);
        // A version request comes back through the error channel although nothing failed, so it
        // alone in this table has status 0 and goes to standard output. The other rows are usage
        // errors with status 2.
        EXPECT_EQ(e.exit_status(), tc.kind == ParseErrorKind::DisplayVersion ? 0 : 2);
        EXPECT_EQ(e.to_stdout(), tc.kind == ParseErrorKind::DisplayVersion);
    }
}

TEST(CliFromArgs, HelpWinsOverLaterErrorsButNotEarlierOnes) {
    // `--tui` and `-p` conflict, yet help is shown: the conflict does not end the parse before
    // `--help` is reached.
    EXPECT_EQ(support::parsed_error({"--tui", "-p", "x", "--help"}).kind, ParseErrorKind::DisplayHelp);
    EXPECT_EQ(support::parsed_error({"-h", "--bogus"}).kind, ParseErrorKind::DisplayHelp);
    // An unknown option ends the parse where it stands, so the order of the two arguments decides
    // between this line and the one above.
    EXPECT_EQ(support::parsed_error({"--bogus", "-h"}).kind, ParseErrorKind::UnknownArgument);
}

TEST(CliFromArgs, OnlyTheDeclaredShortNamesExist) {
    for (char c = 'a'; c <= 'z'; ++c) {
        // Tries the letter in both cases, for instance 'c' and 'C', since short names are
        // case-sensitive. The cast is needed because the arithmetic yields an int and both
        // elements of the list must have the same type.
        for (char s : {c, static_cast<char>(c - 'a' + 'A')}) {
            std::string flag = std::string("-") + s;
            // The extra "v" gives options such as `-C` and `-p` a value to take. After a plain
            // flag it is left over as a word that names no subcommand, which is a different kind
            // of error and so does not look like an unknown option.
            Result<Cli, ParseError> r = parse_cli({flag, "v"});
            // The full set of short names at the root. It has to be extended together with the
            // parser when a new one is declared.
            bool known = std::string("CcpvyVh").find(s) != std::string::npos;
            bool unknown = !r && r.error().kind == ParseErrorKind::UnknownArgument;
            // Comparing the two conditions checks both directions: a listed letter that is refused
            // as unknown fails, and so does an unlisted one that is accepted.
            EXPECT_EQ(unknown, !known) << flag;
        }
    }
}

TEST(CliFromMatches, AMissingFlagValueNamesTheOption) {
    CommandSpec root;
    // The command gets nothing but its name, which is why the expected usage line is the bare
    // "Usage: quorvel" without [OPTIONS].
    root.name = "quorvel";
    root = build_tree(root);
    Matches m;
    // Flags are converted from a stored text, so a flag that is off still needs an entry with
    // "false". Only `continue_last` has one here: the conversion gets past it and stops at
    // `ephemeral`.
    m.insert("continue_last", false).values = {"false"};
    Result<Cli, ParseError> r = cli_from_matches(m, root);
    // Ends the test if the conversion succeeded, as there would be no error to read below.
    ASSERT_FALSE(r);
    const ParseError& e = r.error();
    EXPECT_EQ(e.kind, ParseErrorKind::MissingRequiredArgument);
    // The conversion names the field by its id, `ephemeral`, and not as `--ephemeral` the way the
    // parser's own reports do.
    EXPECT_EQ(e.text,
              "error: the following required argument was not provided: ephemeral\n\n"
              "Usage: quorvel\n\nFor more information, try '--help'.\n");
    EXPECT_EQ(e.exit_status(), 2);
}

}  // namespace
}  // namespace quorvel::cli
