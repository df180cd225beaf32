// Conversion of hand-made parse results: what a parse by the tree itself never produces.
#include "cli/command_from_matches.hpp"

#include <gtest/gtest.h>

#include "cli/root_command.hpp"

namespace quorvel::cli {
namespace {

// The root's parse result with `name` as its subcommand holding `sub`.
Matches root_level(std::string name, Matches sub) {
    Matches root;
    // Both parameters are taken by value and moved on, so a caller that moves its `Matches` in
    // should not use that object afterwards.
    root.set_subcommand(std::move(name), std::move(sub));
    return root;
}

// Cuts off the usage lines that follow the message. A text without a newline comes back whole,
// because `find` then returns `npos` and `substr` takes everything.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

TEST(CommandFromMatches, ConversionErrorsNameWhatIsMissing) {
    // The specification supplies the labels in the messages, such as `--port <PORT>` for the id
    // "port".
    const CommandSpec root = root_command();
    // Each case owns its parse result, because the conversion works on a mutable `Matches` and
    // takes values out of it.
    struct Case {
        const char* what;
        Matches level;
        ParseErrorKind kind;
        std::string message;
    };
    Matches review;  // every field absent: the first plain field in order is reported
    Matches mcp_without_nested;
    Matches plugin_with_bare_marketplace;
    // The outer group has its nested command and the inner one does not, so the check for a
    // missing subcommand must also run one level down.
    plugin_with_bare_marketplace.set_subcommand("marketplace", Matches{});
    Matches mcp_with_unknown_nested;
    // `remove` exists under `plugin marketplace` but not under `mcp`, so a name has to be looked
    // up in its own group.
    mcp_with_unknown_nested.set_subcommand("remove", Matches{});
    Matches askpass;
    Matches daemon;
    // The value is present and numeric but above 65535, the top of the port range, so the failure
    // comes from the range check and not from a missing argument.
    daemon.insert("port", true).values = {"70000"};
    Matches completion;
    completion.insert("shell", true).values = {"cmd"};
    // Filled with `push_back` so that the parse results can be moved in; the elements of a braced
    // list would be copied.
    std::vector<Case> cases;
    cases.push_back({"plain review field", root_level("review", std::move(review)),
                     ParseErrorKind::MissingRequiredArgument,
                     "error: the following required argument was not provided: staged"});
    cases.push_back({"group without nested", root_level("mcp", std::move(mcp_without_nested)),
                     ParseErrorKind::MissingSubcommand, "error: a subcommand is required but one was not provided"});
    cases.push_back({"nested group without nested", root_level("plugin", std::move(plugin_with_bare_marketplace)),
                     ParseErrorKind::MissingSubcommand, "error: a subcommand is required but one was not provided"});
    cases.push_back({"unknown nested", root_level("mcp", std::move(mcp_with_unknown_nested)),
                     ParseErrorKind::InvalidSubcommand, "error: the subcommand 'remove' wasn't recognized"});
    cases.push_back({"unknown subcommand", root_level("Login", Matches{}), ParseErrorKind::InvalidSubcommand,
                     "error: the subcommand 'Login' wasn't recognized"});
    cases.push_back({"required positional", root_level("__askpass", std::move(askpass)),
                     ParseErrorKind::MissingRequiredArgument,
                     "error: the following required argument was not provided: prompt"});
    cases.push_back({"number out of range", root_level("daemon", std::move(daemon)), ParseErrorKind::ValueValidation,
                     "error: invalid value '70000' for '--port <PORT>': 70000 is not in 0..=65535"});
    cases.push_back({"name outside the enumeration", root_level("completion", std::move(completion)),
                     ParseErrorKind::InvalidValue, "error: invalid value 'cmd' for '[SHELL]'"});
    // The reference is not const because the conversion modifies `c.level`.
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        Result<Command, ParseError> r = command_from_matches(c.level, root);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(first_line(r.error().text), c.message);
        EXPECT_EQ(r.error().exit_status(), kUsageErrorStatus);
    }
}

// Fills the fields that would otherwise be reported earlier. With an empty `Matches` the error
// names `staged`, as in the test above; with these seven entries in place the conversion reaches
// `stream_timeout`.
TEST(CommandFromMatches, AReviewWithoutItsStreamTimeoutNamesIt) {
    Matches review;
    // Each flag needs its own "false" entry, since an absent entry counts as missing and not as
    // off.
    for (const char* flag : {"staged", "no_telemetry", "no_rules", "json", "no_web", "no_coverage"})
        review.insert(flag, false).values = {"false"};
    review.insert("repo", false).values = {"."};
    Matches level = root_level("review", std::move(review));
    Result<Command, ParseError> r = command_from_matches(level, root_command());
    ASSERT_FALSE(r);
    EXPECT_EQ(first_line(r.error().text), "error: the following required argument was not provided: stream_timeout");
}

// The conversion moves values out of the parse result instead of copying them, so the same
// `Matches` cannot be converted a second time with the same outcome.
TEST(CommandFromMatches, TakesTheValuesOut) {
    Matches resume;
    resume.insert("session", true).values = {"abc"};
    Matches level = root_level("resume", std::move(resume));
    Result<Command, ParseError> r = command_from_matches(level, root_command());
    ASSERT_TRUE(r);
    EXPECT_EQ(std::get<Command::Resume>(r->value).session, "abc");
    // The entry for "session" is still there, with its list of values now empty.
    EXPECT_TRUE(level.subcommand()->get("session")->values.empty());
}

}  // namespace
}  // namespace quorvel::cli
