// Help pages of subcommands and groups against golden text.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "parse_fixture.hpp"

namespace quorvel::cli {
namespace {

// Compares subcommand help with stored pages and then with itself. The helper reads a page from
// the source tree in binary mode, so line endings count in the comparison. A help request comes
// back from the parser as a ParseError whose exit status is 0, which is why the tests fetch pages
// through parsed_error.
std::string help_golden(const std::string& name) {
    std::ifstream in(std::filesystem::path(QUORVEL_SOURCE_DIR) / "tests/cli/help" / (name + ".golden"),
                     std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(HelpPages, MatchTheGoldenPages) {
    struct Page {
        std::vector<std::string> args;
        std::string golden;
    };
    // review appears twice because its --help and -h pages are held in separate golden files.
    const std::vector<Page> pages = {
        {{"daemon", "--help"}, "daemon"},
        {{"review", "--help"}, "review"},
        {{"review", "-h"}, "review_short"},
        {{"mcp", "--help"}, "mcp"},
        {{"mcp", "add", "--help"}, "mcp_add"},
        {{"lsp", "--help"}, "lsp"},
        {{"lsp", "probe", "-h"}, "lsp_probe"},
        {{"telemetry", "--help"}, "telemetry"},
        {{"telemetry", "dump", "--help"}, "telemetry_dump"},
        {{"plugin", "--help"}, "plugin"},
        {{"plugin", "marketplace", "--help"}, "plugin_marketplace"},
        {{"hooks", "--help"}, "hooks"},
        {{"schedule", "--help"}, "schedule"},
    };
    for (const Page& page : pages) {
        SCOPED_TRACE(cli_test_support::shown_args(page.args));
        const std::string expected = help_golden(page.golden);
        // A golden file that cannot be opened reads as an empty string, so this stops the test and
        // names the page.
        ASSERT_FALSE(expected.empty()) << page.golden;
        ParseError e = cli_test_support::parsed_error(page.args);
        EXPECT_EQ(e.kind, ParseErrorKind::DisplayHelp);
        EXPECT_EQ(e.exit_status(), 0);
        EXPECT_EQ(e.text, expected);
    }
}

TEST(HelpPages, TheHelpSubcommandShowsTheSamePages) {
    for (const std::vector<std::string>& path :
         std::vector<std::vector<std::string>>{{"review"}, {"mcp", "add"}, {"plugin", "marketplace"}}) {
        SCOPED_TRACE(cli_test_support::shown_args(path));
        // For {"mcp", "add"} the two forms compared are "help mcp add" and "mcp add --help".
        std::vector<std::string> asked = {"help"};
        asked.insert(asked.end(), path.begin(), path.end());
        std::vector<std::string> flagged = path;
        flagged.push_back("--help");
        EXPECT_EQ(cli_test_support::parsed_error(asked).text, cli_test_support::parsed_error(flagged).text);
    }
}

}  // namespace
}  // namespace quorvel::cli
