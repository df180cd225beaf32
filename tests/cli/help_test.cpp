// The root command's help and version pages.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/cli.hpp"
#include "cli/help.hpp"
#include "cli/root_command.hpp"

namespace quorvel::cli {
namespace {

// Checks the root command's help and version text, partly through parse_cli and partly by
// rendering root_command directly. Help requests travel on the error side of the parse result, so
// report_for treats a successful parse as a test failure. The golden page is read in binary mode
// and compared whole.
std::string golden(const char* name) {
    std::ifstream in(std::filesystem::path(QUORVEL_SOURCE_DIR) / "tests/cli" / name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

ParseError report_for(const std::vector<std::string>& args) {
    Result<Cli, ParseError> r = parse_cli(args);
    if (r) {
        ADD_FAILURE() << "expected a report";
        return {ParseErrorKind::UnknownArgument, ""};
    }
    return r.error();
}

TEST(RootHelp, MatchesTheGoldenPageForEveryWayOfAsking) {
    const std::string expected = golden("root_help.golden");
    // An unreadable golden file gives an empty string, which would make every comparison below
    // fail without saying why.
    ASSERT_FALSE(expected.empty());
    for (const char* ask : {"--help", "-h", "help"}) {
        ParseError e = report_for({ask});
        EXPECT_EQ(e.kind, ParseErrorKind::DisplayHelp) << ask;
        EXPECT_EQ(e.exit_status(), 0);
        EXPECT_TRUE(e.to_stdout());
        EXPECT_EQ(e.text, expected) << ask;
    }
}

TEST(RootHelp, ListsVisibleSubcommandsOnly) {
    const std::string text = render_help(root_command(), /*use_long=*/false);
    for (const char* hidden : {"brevix", "__askpass", "acp"}) {
        // The line break and two spaces before the name and the space after it limit the match to
        // the start of a list row, so a mention inside a description does not count.
        EXPECT_EQ(text.find(std::string("\n  ") + hidden + " "), std::string::npos) << hidden;
    }
    for (const char* shown : {"login", "webui", "schedule", "completion", "help"}) {
        EXPECT_NE(text.find(std::string("\n  ") + shown + " "), std::string::npos) << shown;
    }
}

TEST(RootHelp, SubcommandHelpCarriesTheGlobalFlag) {
    ParseError e = report_for({"status", "--help"});
    EXPECT_EQ(e.kind, ParseErrorKind::DisplayHelp);
    EXPECT_EQ(e.text,
              "Show current login status\n\n"
              "Usage: quorvel status [OPTIONS]\n\n"
              "Options:\n"
              "      --no-telemetry  Disable telemetry for this invocation [default: false]\n"
              "  -h, --help          Print help\n");
}

TEST(Version, NameAndVersionText) {
    EXPECT_EQ(render_version(root_command()), "quorvel 5.2.6 (0f3c9a21)\n");
    // Subcommands have no version flag of their own.
    EXPECT_EQ(report_for({"status", "-V"}).kind, ParseErrorKind::UnknownArgument);
}

}  // namespace
}  // namespace quorvel::cli
