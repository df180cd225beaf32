// The nested groups mcp, lsp, telemetry, plugin and hooks: records, refusals, bare groups.
#include <gtest/gtest.h>

#include "cli/root_command.hpp"
#include "parse_fixture.hpp"

namespace quorvel::cli {
namespace {

namespace support = cli_test_support;
using support::kMoreInfo;

// Expected records are written as aggregates, so the order of the fields matters: for `Add` it is
// name, command words, global flag, directory; for `Login` it is name, provider, client id, secret
// variable, scopes. A field inserted in the middle of one of these types shifts the values in the
// rows.
TEST(CommandGroups, McpLinesGiveTheirRecords) {
    using M = McpCommand;
    // Rows that omit an argument fix its default: `add-github-oauth` falls back to the name
    // "github", and `login` to the provider "github" whatever the server name is. Repeated
    // `--scopes` options add up in the order given, in both spellings. The directory is a path, so
    // the byte 0xE9 is kept as it stands.
    support::expect_accepted({
        {{"mcp", "add", "pw", "npx", "@playwright/mcp@latest"},
         {M{M::Add{"pw", {"npx", "@playwright/mcp@latest"}, false, std::nullopt}}}},
        // Options may stand before the name or after the command values.
        {{"mcp", "add", "pw", "npx", "@playwright/mcp@latest", "--global"},
         {M{M::Add{"pw", {"npx", "@playwright/mcp@latest"}, true, std::nullopt}}}},
        {{"mcp", "add", "-C", "proj", "--global", "pw", "npx"}, {M{M::Add{"pw", {"npx"}, true, "proj"}}}},
        // After the separator a hyphen value belongs to the command.
        {{"mcp", "add", "pw", "--", "npx", "-y", "--port", "3"},
         {M{M::Add{"pw", {"npx", "-y", "--port", "3"}, false, std::nullopt}}}},
        {{"mcp", "add", "--dir=d\xe9", "pw", "npx"}, {M{M::Add{"pw", {"npx"}, false, "d\xe9"}}}},
        {{"mcp", "add-github-oauth"}, {M{M::AddGithubOauth{"github", false, std::nullopt}}}},
        {{"mcp", "add-github-oauth", "gh", "-Cx", "--global"}, {M{M::AddGithubOauth{"gh", true, "x"}}}},
        {{"mcp", "login", "github"}, {M{M::Login{"github", "github", std::nullopt, std::nullopt, {}}}}},
        {{"mcp", "login", "gh", "--provider", "gitlab", "--client-id", "id", "--client-secret-env", "SECRET",
          "--scopes", "repo", "--scopes=read:org"},
         {M{M::Login{"gh", "gitlab", "id", "SECRET", {"repo", "read:org"}}}}},
        {{"mcp", "logout", "gh"}, {M{M::Logout{"gh"}}}},
    });
}

// The fields of `Probe` are, in order, file, line, column, method, the flag set by
// `--no-lsp-init-options`, and trace. An empty pair of braces means the option was not given.
// Marketplace commands are wrapped twice, once in their own type and once in `PluginCommand`,
// following the two levels of the command line.
TEST(CommandGroups, LspProbeTelemetryPluginAndHooksLinesGiveTheirRecords) {
    using P = LspCommand::Probe;
    using T = TelemetryCommand;
    using K = MarketplaceCommand;
    using G = PluginCommand;
    using H = HooksCommand;
    // `document-symbols` asks about a whole file and works without a position, while the rows for
    // hover, definition and references give both line and column. 4294967295 is the largest line
    // number, 2^32 - 1, and 18446744073709551615 the largest `--last`, 2^64 - 1. A bare `dump`
    // means the last 50 without pretty printing, and a leading plus sign is allowed, so "+7" gives
    // 7.
    support::expect_accepted({
        {{"lsp", "probe", "--file", "src/a.rs"}, {LspCommand{P{"src/a.rs", {}, {}, {}, false, {}}}}},
        {{"lsp", "probe", "--file", "a.rs", "--method", "document-symbols"},
         {LspCommand{P{"a.rs", {}, {}, LspMethod::DocumentSymbols, false, {}}}}},
        {{"lsp", "probe", "--file", "a.rs", "--method", "hover", "--line", "3", "--col", "1"},
         {LspCommand{P{"a.rs", 3u, 1u, LspMethod::Hover, false, {}}}}},
        {{"lsp", "probe", "--file", "a.rs", "--method", "definition", "--line", "4294967295", "--col", "7", "--trace",
          "verbose", "--no-lsp-init-options"},
         {LspCommand{P{"a.rs", 4294967295u, 7u, LspMethod::Definition, true, LspTrace::Verbose}}}},
        {{"lsp", "probe", "--file", "a.rs", "--method", "references", "--line", "1", "--col", "2", "--trace",
          "messages"},
         {LspCommand{P{"a.rs", 1u, 2u, LspMethod::References, false, LspTrace::Messages}}}},
        {{"telemetry", "status"}, {T{T::Status{}}}},
        {{"telemetry", "enable"}, {T{T::Enable{}}}},
        {{"telemetry", "disable"}, {T{T::Disable{}}}},
        {{"telemetry", "dump"}, {T{T::Dump{50, false}}}},
        {{"telemetry", "dump", "--last", "+7", "--pretty"}, {T{T::Dump{7, true}}}},
        {{"telemetry", "dump", "--last", "18446744073709551615"}, {T{T::Dump{18446744073709551615u, false}}}},
        {{"telemetry", "clear"}, {T{T::Clear{}}}},
        {{"telemetry", "recover"}, {T{T::Recover{}}}},
        {{"plugin", "marketplace", "add", "https://example.test/m.git"}, {G{K{K::Add{"https://example.test/m.git"}}}}},
        {{"plugin", "marketplace", "remove", "m"}, {G{K{K::Remove{"m"}}}}},
        {{"plugin", "marketplace", "update", "m"}, {G{K{K::Update{"m"}}}}},
        {{"plugin", "marketplace", "list"}, {G{K{K::List{}}}}},
        {{"plugin", "install", "review@official"}, {G{G::Install{"review@official"}}}},
        {{"plugin", "uninstall", "review@official"}, {G{G::Uninstall{"review@official"}}}},
        {{"plugin", "trust", "review"}, {G{G::Trust{"review"}}}},
        {{"plugin", "untrust", "review@official"}, {G{G::Untrust{"review@official"}}}},
        {{"plugin", "list"}, {G{G::List{}}}},
        {{"hooks", "list"}, {H{H::List{}}}},
        {{"hooks", "test", "PreToolUse"}, {H{H::Test{"PreToolUse"}}}},
        {{"hooks", "paths"}, {H{H::Paths{}}}},
    });
}

// Covers refusals below the root. Their usage lines carry the full command path, for instance
// `quorvel plugin marketplace update <NAME>`, so a report built from the wrong level of the tree
// fails here. The rows hold the text and no error kind.
TEST(CommandGroups, RefusedLinesGiveTheParserReport) {
    // A `std::string`, so that the rows can append it to string literals with "+". Adjacent
    // literals are joined by the compiler before that happens.
    const std::string more(kMoreInfo);
    // Kept apart from the row that uses it because a tip follows the list there, before the
    // closing hint.
    const std::string methods = "\n  [possible values: definition, references, hover, document-symbols]";
    // `--line`, `--col` and a method such as `hover` depend on each other, and a report names one
    // missing piece at a time: hover alone lacks `--line`, hover with a line lacks `--col`, a
    // position without a method lacks `--method`. Positions start at 1, so 0 is refused, as is
    // 4294967296, one above the limit. For `--last`, a lone "+" has no digit, and
    // 18446744073709551616 gets its own message because it overflows. An earlier `--scopes repo`
    // does not excuse a second `--scopes` without a value.
    support::expect_refused({
        {{"mcp", "add", "pw", "npx", "-y", "pkg"},
         "error: unexpected argument '-y' found\n\n  tip: to pass '-y' as a value, use '-- -y'\n\n"
         "Usage: quorvel mcp add [OPTIONS] <NAME> <COMMAND>..." +
             more},
        {{"mcp", "add", "pw"},
         "error: the following required arguments were not provided:\n  <COMMAND>...\n\n"
         "Usage: quorvel mcp add <NAME> <COMMAND>..." +
             more},
        {{"mcp", "login", "gh", "--scopes", "repo", "--scopes"},
         "error: a value is required for '--scopes <SCOPES>' but none was supplied" + more},
        {{"mcp", "logout"},
         "error: the following required arguments were not provided:\n  <NAME>\n\n"
         "Usage: quorvel mcp logout <NAME>" +
             more},
        {{"mcp", "add-github-oauth", "--global", "--global"},
         "error: the argument '--global' cannot be used multiple times\n\n"
         "Usage: quorvel mcp add-github-oauth [OPTIONS] [NAME]" +
             more},
        {{"lsp", "probe"},
         "error: the following required arguments were not provided:\n  --file <FILE>\n\n"
         "Usage: quorvel lsp probe --file <FILE>" +
             more},
        {{"lsp", "probe", "--file", "a", "--method", "hover"},
         "error: the following required arguments were not provided:\n  --line <LINE>\n\n"
         "Usage: quorvel lsp probe --file <FILE> --line <LINE> --method <METHOD>" +
             more},
        {{"lsp", "probe", "--file", "a", "--method", "hover", "--line", "3"},
         "error: the following required arguments were not provided:\n  --col <COL>\n\n"
         "Usage: quorvel lsp probe --file <FILE> --method <METHOD> --col <COL> --line <LINE>" +
             more},
        {{"lsp", "probe", "--file", "a", "--line", "3", "--col", "1"},
         "error: the following required arguments were not provided:\n  --method <METHOD>\n\n"
         "Usage: quorvel lsp probe --file <FILE> --method <METHOD> --col <COL> --line <LINE>" +
             more},
        {{"lsp", "probe", "--file", "a", "--col", "1"},
         "error: the following required arguments were not provided:\n  --line <LINE>\n\n"
         "Usage: quorvel lsp probe --file <FILE> --line <LINE> --col <COL>" +
             more},
        {{"lsp", "probe", "--file", "a", "--method", "hover", "--line", "0", "--col", "1"},
         "error: invalid value '0' for '--line <LINE>': 0 is not in 1..=4294967295" + more},
        {{"lsp", "probe", "--file", "a", "--method", "hover", "--line", "1", "--col", "4294967296"},
         "error: invalid value '4294967296' for '--col <COL>': 4294967296 is not in 1..=4294967295" + more},
        {{"lsp", "probe", "--file", "a", "--method", "Hover"},
         "error: invalid value 'Hover' for '--method <METHOD>'" + methods +
             "\n\n  tip: a similar value exists: 'hover'" + more},
        {{"lsp", "probe", "--file", "a", "--trace", "all"},
         "error: invalid value 'all' for '--trace <TRACE>'\n  [possible values: messages, verbose]" + more},
        {{"telemetry", "dump", "--last=-1"},
         "error: invalid value '-1' for '--last <LAST>': invalid digit found in string" + more},
        {{"telemetry", "dump", "--last", "seven"},
         "error: invalid value 'seven' for '--last <LAST>': invalid digit found in string" + more},
        {{"telemetry", "dump", "--last", "+"},
         "error: invalid value '+' for '--last <LAST>': invalid digit found in string" + more},
        {{"telemetry", "dump", "--last", "18446744073709551616"},
         "error: invalid value '18446744073709551616' for '--last <LAST>': number too large to fit in target type" +
             more},
        {{"plugin", "marketplace", "update"},
         "error: the following required arguments were not provided:\n  <NAME>\n\n"
         "Usage: quorvel plugin marketplace update <NAME>" +
             more},
        {{"plugin", "install"},
         "error: the following required arguments were not provided:\n  <SPEC>\n\n"
         "Usage: quorvel plugin install <SPEC>" +
             more},
        {{"hooks", "test"},
         "error: the following required arguments were not provided:\n  <NAME>\n\n"
         "Usage: quorvel hooks test <NAME>" +
             more},
        {{"mcp", "remove"}, "error: unrecognized subcommand 'remove'\n\nUsage: quorvel mcp [OPTIONS] <COMMAND>" + more},
    });
}

// A group without a nested command prints the text that `--help` would print, but as a failure: a
// script that forgets the subcommand gets a usage error status and nothing on its standard output.
TEST(CommandGroups, ABareGroupShowsItsHelpAsAUsageError) {
    // `plugin marketplace` is in the list so that a group inside a group is covered as well as
    // those directly under the root.
    for (const support::Args& args : std::vector<support::Args>{
             {"mcp"}, {"lsp"}, {"telemetry"}, {"plugin"}, {"plugin", "marketplace"}, {"hooks"}, {"schedule"}}) {
        SCOPED_TRACE(support::shown_args(args));
        ParseError e = support::parsed_error(args);
        // A kind of its own, apart from `DisplayHelp`, is what lets equal texts lead to a
        // different status and stream.
        EXPECT_EQ(e.kind, ParseErrorKind::DisplayHelpOnMissingArgumentOrSubcommand);
        EXPECT_EQ(e.exit_status(), kUsageErrorStatus);
        EXPECT_FALSE(e.to_stdout());
        // The loop variable is const, so `--help` is appended to a copy.
        support::Args help = args;
        help.push_back("--help");
        // Compares with the help of the same group instead of a fixed text, so rewording the help
        // needs no change here.
        EXPECT_EQ(e.text, support::parsed_error(help).text);
    }
}

}  // namespace
}  // namespace quorvel::cli
