// Subcommands without nested groups: accepted lines to their records, refused lines to reports.
#include <gtest/gtest.h>

#include "cli/completion.hpp"
#include "cli/root_command.hpp"
#include "parse_fixture.hpp"

namespace quorvel::cli {
namespace {

namespace support = cli_test_support;
using support::kMoreInfo;

// Feeds argument lists to the command line parser and compares either the record it produces or
// the complete report it prints. The first test ties the command tree to kSubcommandNames; the
// others go through expect_accepted and expect_refused, whose tables pair a line with its outcome.
// Reports are compared in full, so a change in wording, usage line or escaping shows up here.
TEST(Subcommands, AttachedInHelpOrderWithTheRecordNames) {
    CommandSpec root = root_command();
    // An assertion that stops the test, since the loop below indexes root.subcommands by positions
    // in kSubcommandNames. The root may hold further subcommands after those names.
    ASSERT_GE(root.subcommands.size(), kSubcommandNames.size());
    for (std::size_t i = 0; i < kSubcommandNames.size(); ++i) EXPECT_EQ(root.subcommands[i].name, kSubcommandNames[i]);
    for (const CommandSpec& sub : root.subcommands) {
        // The comparison works both ways: these three must be hidden, and a hidden flag on any
        // other subcommand fails as well.
        bool hidden = sub.name == "brevix" || sub.name == "__askpass" || sub.name == "acp";
        EXPECT_EQ(sub.hidden, hidden) << sub.name;
    }
}

TEST(Subcommands, AcceptedLinesGiveTheirRecords) {
    using C = Command;
    // Record fields are filled by position, so their order matters: uninstall with --yes --purge
    // --dry-run is {true, true, false, true}, the third being --keep-data. For daemon, an idle
    // timeout of 0 stays distinct from none given, and both ends of the port range, 0 and 65535,
    // are taken, as is the largest 64-bit timeout.
    support::expect_accepted({
        {{"login"}, {C::Login{}}},
        {{"logout"}, {C::Logout{}}},
        {{"status"}, {C::Status{}}},
        {{"rollback"}, {C::Rollback{}}},
        {{"brevix"}, {C::Brevix{}}},
        {{"acp"}, {C::Acp{}}},
        {{"resume"}, {C::Resume{}}},
        {{"resume", "fix-the-parser"}, {C::Resume{"fix-the-parser"}}},
        {{"upgrade"}, {C::Upgrade{false}}},
        {{"upgrade", "--force"}, {C::Upgrade{true}}},
        {{"daemon"}, {C::Daemon{13456, std::nullopt, std::nullopt, false}}},
        {{"daemon", "--port", "0", "--client", "vscode", "--idle-timeout", "0", "--no-auth"},
         {C::Daemon{0, "vscode", 0, true}}},
        {{"daemon", "--port=65535", "--idle-timeout", "18446744073709551615"},
         {C::Daemon{65535, std::nullopt, 18446744073709551615u, false}}},
        {{"webui"}, {C::Webui{13457, "127.0.0.1", false, false}}},
        // The host is text to the parser, not an address.
        {{"webui", "--host", "not an address", "--port", "1", "--no-open", "--local"},
         {C::Webui{1, "not an address", true, true}}},
        {{"uninstall", "--yes", "--purge", "--dry-run"}, {C::Uninstall{true, true, false, true}}},
        {{"uninstall", "--keep-data"}, {C::Uninstall{false, false, true, false}}},
        {{"setup", "--force"}, {C::Setup{true}}},
        {{"completion"}, {CompletionCommand{CompletionShell::Bash}}},
        {{"completion", "elvish"}, {CompletionCommand{CompletionShell::Elvish}}},
        {{"completion", "fish"}, {CompletionCommand{CompletionShell::Fish}}},
        {{"completion", "powershell"}, {CompletionCommand{CompletionShell::Powershell}}},
        {{"completion", "zsh"}, {CompletionCommand{CompletionShell::Zsh}}},
        {{"__askpass", "[sudo] password for dev:"}, {Askpass{"[sudo] password for dev:"}}},
    });
}

// Errors about a bad value end without a usage line, while errors about the shape of the line,
// such as a repeated flag or an extra word, add the usage of the subcommand concerned.
TEST(Subcommands, RefusedLinesGiveTheParserReport) {
    // A std::string, because the rows join it to string literals with "+".
    const std::string more(kMoreInfo);
    // A negative port is reported as out of range, but a negative idle timeout as an invalid
    // digit, since the 64-bit type reads digits alone. When two flags conflict, the one given
    // first is named first and is the one in the usage line, which is why both orders have a row.
    support::expect_refused({
        {{"daemon", "--port", "70000"},
         "error: invalid value '70000' for '--port <PORT>': 70000 is not in 0..=65535" + more},
        {{"daemon", "--port=-1"}, "error: invalid value '-1' for '--port <PORT>': -1 is not in 0..=65535" + more},
        // A "+" is for the machine word only.
        {{"daemon", "--port", "+80"},
         "error: invalid value '+80' for '--port <PORT>': invalid digit found in string" + more},
        {{"webui", "--port", ""},
         "error: invalid value '' for '--port <PORT>': cannot parse integer from empty string" + more},
        {{"daemon", "--idle-timeout", "18446744073709551616"},
         "error: invalid value '18446744073709551616' for '--idle-timeout <IDLE_TIMEOUT>': number too large to fit "
         "in target type" +
             more},
        {{"daemon", "--idle-timeout=-5"},
         "error: invalid value '-5' for '--idle-timeout <IDLE_TIMEOUT>': invalid digit found in string" + more},
        {{"daemon", "--client", "caf\xe9"},
         "error: invalid UTF-8 was detected in one or more arguments\n\nUsage: quorvel daemon [OPTIONS]" + more},
        {{"uninstall", "--purge", "--keep-data"},
         "error: the argument '--purge' cannot be used with '--keep-data'\n\nUsage: quorvel uninstall --purge" + more},
        {{"uninstall", "--keep-data", "--purge"},
         "error: the argument '--keep-data' cannot be used with '--purge'\n\nUsage: quorvel uninstall --keep-data" +
             more},
        {{"upgrade", "--force", "--force"},
         "error: the argument '--force' cannot be used multiple times\n\nUsage: quorvel upgrade [OPTIONS]" + more},
        {{"resume", "a", "b"},
         "error: unexpected argument 'b' found\n\nUsage: quorvel resume [OPTIONS] [SESSION]" + more},
        {{"__askpass"},
         "error: the following required arguments were not provided:\n  <PROMPT>\n\n"
         "Usage: quorvel __askpass <PROMPT>" +
             more},
        {{"status", "extra"}, "error: unexpected argument 'extra' found\n\nUsage: quorvel status [OPTIONS]" + more},
    });
}

// Words echoed in a report cannot drive the terminal: escape sequences, bidirectional overrides
// and bytes that are not UTF-8 are shown escaped, wherever the word lands in the report.
TEST(Subcommands, ReportsShowControlCharactersEscaped) {
    const std::string more(kMoreInfo);
    // Used where the word fails before a subcommand is chosen; the "help" row is also reported
    // against the root.
    const std::string root_usage = "\n\nUsage: quorvel [OPTIONS] [COMMAND]" + more;
    support::expect_refused({
        {{"\x1b]0;owned\x07"}, "error: unrecognized subcommand '\\u{1b}]0;owned\\u{7}'" + root_usage},
        {{"help", "\x1b[2J"}, "error: unrecognized subcommand '\\u{1b}[2J'" + root_usage},
        {{"--\x1b[31m"}, "error: unexpected argument '--\\u{1b}[31m' found" + root_usage},
        {{"-\x9b"}, "error: unexpected argument '-\\x9b' found" + root_usage},
        {{"status", "a\xe2\x80\xae" "b\rc"},
         "error: unexpected argument 'a\\u{202e}b\\rc' found\n\nUsage: quorvel status [OPTIONS]" + more},
        {{"resume", "--\x1b=x"},
         "error: unexpected argument '--\\u{1b}' found\n\n  tip: to pass '--\\u{1b}' as a value, use '-- "
         "--\\u{1b}'\n\nUsage: quorvel resume [OPTIONS] [SESSION]" +
             more},
        {{"upgrade", "--force=\x1b[8m"},
         "error: unexpected value '\\u{1b}[8m' for '--force' found; no more were expected\n\nUsage: quorvel upgrade "
         "--force" +
             more},
        {{"daemon", "--port", "1\x1b[2J"},
         "error: invalid value '1\\u{1b}[2J' for '--port <PORT>': invalid digit found in string" + more},
        {{"completion", "bash\n"},
         "error: invalid value 'bash\\n' for '[SHELL]'\n  [possible values: bash, elvish, fish, powershell, zsh]\n\n"
         "  tip: a similar value exists: 'bash'" +
             more},
    });
}

}  // namespace
}  // namespace quorvel::cli
