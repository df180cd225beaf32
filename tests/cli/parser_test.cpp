// The command-line layer on a small tree: positionals, groups of subcommands, help pages.
#include "cli/parser.hpp"
#include "cli/suggestions.hpp"

#include <gtest/gtest.h>

#include "cli/help.hpp"

namespace quorvel::cli {
namespace {

// Runs the parser on a small hand-built command tree and compares its records and its exact report
// texts. The helpers build the tree, and each test line is parsed against a new copy of it through
// one helper for accepted lines and one for refused lines. Help pages come back as parse errors
// too, so they go through the second helper and are told apart by kind, stream and exit status.
// The arguments start at the subcommand, without a program name. The last test covers the
// similarity measure separately.
ArgSpec positional(std::string id, std::string value_name, bool required) {
    ArgSpec a;
    a.id = std::move(id);
    a.kind = ArgKind::Positional;
    a.value_name = std::move(value_name);
    a.required = required;
    return a;
}

// Leaves the kind unset and so relies on the default kind being a flag. The id is copied, not
// moved, because it is needed again for the long name.
ArgSpec flag(std::string id, std::string help) {
    ArgSpec a;
    a.id = id;
    a.long_name = id;
    a.help = std::move(help);
    return a;
}

// tool [--quiet] <COMMAND>: `run NAME [ARGS]...`, `port --number N`, and a bare group `remote`.
CommandSpec tree() {
    CommandSpec root;
    root.name = "tool";
    root.about = "A tool";
    root.args.push_back(flag("quiet", "Say less"));
    // Makes the flag valid after a subcommand as well, which is why --quiet is listed on the help
    // pages of run and remote.
    root.args.back().global = true;

    CommandSpec run;
    run.name = "run";
    run.about = "Run a thing";
    run.args.push_back(positional("name", "NAME", true));
    run.args.back().help = "What to run";
    ArgSpec rest = positional("rest", "ARGS", false);
    rest.help = "Its arguments";
    // Lets this positional take every value left over, so it has to come after NAME.
    rest.multiple_values = true;
    run.args.push_back(rest);
    run.args.push_back(flag("fast", "Go fast"));
    // Shown by --help only; -h keeps to the short text.
    run.args.back().long_help = "Go fast.\n\nSkips every check.";
    root.subcommands.push_back(run);

    CommandSpec port;
    port.name = "port";
    port.about = "Pick a port";
    ArgSpec number;
    number.id = "number";
    number.kind = ArgKind::Option;
    number.long_name = "number";
    number.value_name = "NUMBER";
    number.default_value = "80";
    // Returns nothing for a good value, or the reason for a refusal, which the report places after
    // the colon.
    number.check = [](std::string_view v) -> std::optional<std::string> {
        if (v == "70000") return "70000 is not in 0..=65535";
        return std::nullopt;
    };
    port.args.push_back(number);
    root.subcommands.push_back(port);

    CommandSpec remote;
    remote.name = "remote";
    remote.about = "Manage remotes";
    // Without a subcommand this group is a usage error, not a command that can run.
    remote.subcommand_required = true;
    CommandSpec add;
    add.name = "add";
    add.about = "Add a remote";
    remote.subcommands.push_back(add);
    root.subcommands.push_back(remote);
    // The help flag and the help subcommand on the expected pages are not declared in this tree;
    // the command-line layer supplies them.
    return build_tree(root);
}

Matches ok(const std::vector<std::string>& args) {
    auto r = parse(tree(), args);
    if (!r) {
        // A fatal assertion cannot be used in a function that returns a value, so the failure is
        // recorded and an empty record goes back to the caller.
        ADD_FAILURE() << r.error().text;
        return {};
    }
    return std::move(r).value();
}

ParseError fails(const std::vector<std::string>& args) {
    auto r = parse(tree(), args);
    if (r) {
        ADD_FAILURE() << "expected an error";
        // A placeholder that lets the test go on after the failure is recorded; its empty text
        // will not match an expected report.
        return {ParseErrorKind::UnknownArgument, ""};
    }
    return r.error();
}

TEST(Parser, PositionalsFillInOrderAndTheLastTakesTheRest) {
    // "pw" fills NAME and the next two words go to ARGS. "--fast" is still read as a flag between
    // the positionals, but after "--" even words with dashes are plain values, and "--" itself is
    // dropped.
    Matches m = ok({"run", "pw", "npx", "@playwright/mcp", "--fast", "--", "--flag-like", "-x"});
    ASSERT_EQ(m.subcommand_name(), "run");
    Matches* sub = m.subcommand();
    EXPECT_EQ(sub->take_one("name"), "pw");
    EXPECT_EQ(sub->take_all("rest"), (std::vector<std::string>{"npx", "@playwright/mcp", "--flag-like", "-x"}));
    EXPECT_EQ(sub->take_flag("fast"), true);
    EXPECT_EQ(sub->take_flag("quiet"), false);
}

TEST(Parser, AMissingRequiredPositionalIsNamed) {
    ParseError e = fails({"run"});
    EXPECT_EQ(e.kind, ParseErrorKind::MissingRequiredArgument);
    EXPECT_EQ(e.text,
              "error: the following required arguments were not provided:\n  <NAME>\n\n"
              "Usage: tool run <NAME> [ARGS]...\n\nFor more information, try '--help'.\n");
}

TEST(Parser, ValuesAreCheckedAndDefaultsFilledIn) {
    Matches m = ok({"port"});
    EXPECT_EQ(m.subcommand()->take_one("number"), "80");
    // A default supplies the value without counting as present, so a caller can tell a typed 80
    // from a filled-in one.
    EXPECT_FALSE(m.subcommand()->is_present("number"));

    ParseError e = fails({"port", "--number", "70000"});
    EXPECT_EQ(e.kind, ParseErrorKind::ValueValidation);
    EXPECT_EQ(e.text,
              "error: invalid value '70000' for '--number <NUMBER>': 70000 is not in 0..=65535\n\n"
              "For more information, try '--help'.\n");
}

TEST(Parser, ASurplusValueIsRefused) {
    // port declares no positional, so there is no place for the extra word.
    ParseError e = fails({"port", "extra"});
    EXPECT_EQ(e.kind, ParseErrorKind::UnknownArgument);
    EXPECT_EQ(e.text,
              "error: unexpected argument 'extra' found\n\nUsage: tool port [OPTIONS]\n\n"
              "For more information, try '--help'.\n");
}

TEST(Parser, AGlobalFlagAfterTheSubcommandCountsAtTheRoot) {
    Matches m = ok({"port", "--quiet"});
    // The flag was typed after port but is read from the root's record.
    EXPECT_TRUE(m.is_present("quiet"));
    EXPECT_EQ(m.take_flag("quiet"), true);
}

TEST(Parser, ABareGroupShowsItsHelpAsAUsageError) {
    // The text is a help page, yet it goes to stderr with status 2, since the line was incomplete
    // and nobody asked for help.
    ParseError e = fails({"remote"});
    EXPECT_EQ(e.kind, ParseErrorKind::DisplayHelpOnMissingArgumentOrSubcommand);
    EXPECT_FALSE(e.to_stdout());
    EXPECT_EQ(e.exit_status(), 2);
    EXPECT_EQ(e.text,
              "Manage remotes\n\n"
              "Usage: tool remote [OPTIONS] <COMMAND>\n\n"
              "Commands:\n"
              "  add   Add a remote\n"
              "  help  Print this message or the help of the given subcommand(s)\n\n"
              "Options:\n"
              "      --quiet  Say less\n"
              "  -h, --help   Print help\n");

    // One flag is enough to turn the page into a short error that lists the subcommands.
    ParseError with_flag = fails({"remote", "--quiet"});
    EXPECT_EQ(with_flag.kind, ParseErrorKind::MissingSubcommand);
    EXPECT_EQ(with_flag.text,
              "error: 'tool remote' requires a subcommand but one was not provided\n"
              "  [subcommands: add, help]\n\n"
              "Usage: tool remote [OPTIONS] <COMMAND>\n\n"
              "For more information, try '--help'.\n");
}

TEST(Parser, HelpSubcommandAndLongHelp) {
    // The hint about --help appears because an argument of run has a longer text; the page of
    // remote has none and lacks the hint.
    ParseError short_help = fails({"run", "-h"});
    EXPECT_EQ(short_help.kind, ParseErrorKind::DisplayHelp);
    EXPECT_EQ(short_help.text,
              "Run a thing\n\n"
              "Usage: tool run [OPTIONS] <NAME> [ARGS]...\n\n"
              "Arguments:\n"
              "  <NAME>     What to run\n"
              "  [ARGS]...  Its arguments\n\n"
              "Options:\n"
              "      --fast   Go fast\n"
              "      --quiet  Say less\n"
              "  -h, --help   Print help (see more with '--help')\n");

    // In the long form each text stands on its own line, indented by ten spaces. The blank line
    // between paragraphs keeps that indent, so its trailing spaces are part of the comparison.
    const std::string long_text =
        "Run a thing\n\n"
        "Usage: tool run [OPTIONS] <NAME> [ARGS]...\n\n"
        "Arguments:\n"
        "  <NAME>\n          What to run\n\n"
        "  [ARGS]...\n          Its arguments\n\n"
        "Options:\n"
        "      --fast\n          Go fast.\n          \n          Skips every check.\n\n"
        "      --quiet\n          Say less\n\n"
        "  -h, --help\n          Print help (see a summary with '-h')\n";
    EXPECT_EQ(fails({"run", "--help"}).text, long_text);
    EXPECT_EQ(fails({"help", "run"}).text, long_text);

    // The walk gets as far as remote and stops at "nope", so the usage line is that of remote.
    ParseError unknown = fails({"help", "remote", "nope"});
    EXPECT_EQ(unknown.kind, ParseErrorKind::InvalidSubcommand);
    EXPECT_EQ(unknown.text,
              "error: unrecognized subcommand 'nope'\n\nUsage: tool remote [OPTIONS] <COMMAND>\n\n"
              "For more information, try '--help'.\n");
}

TEST(Jaro, MatchesTheReferenceValues) {
    // Two empty strings count as equal, and one empty string as sharing nothing; neither may end
    // in a division by zero.
    EXPECT_DOUBLE_EQ(jaro_similarity("", ""), 1.0);
    EXPECT_DOUBLE_EQ(jaro_similarity("a", ""), 0.0);
    // All six letters match and the swapped T and H make one transposition: (6/6 + 6/6 + 5/6) / 3
    // = 0.944444.
    EXPECT_NEAR(jaro_similarity("MARTHA", "MARHTA"), 0.944444, 1e-5);
    // D, I, O and N match, while the X letters are too far apart: (4/5 + 4/8 + 4/4) / 3 =
    // 0.766667.
    EXPECT_NEAR(jaro_similarity("DIXON", "DICKSONX"), 0.766667, 1e-5);
    EXPECT_DOUBLE_EQ(jaro_similarity("abc", "xyz"), 0.0);
}

}  // namespace
}  // namespace quorvel::cli
