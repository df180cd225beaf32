// Shared helpers of the command-line tests: parse a line, expect a record or a report.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cli.hpp"

namespace quorvel::cli::cli_test_support {

using Args = std::vector<std::string>;

inline std::string shown_args(const Args& args) {
    std::string line = "args:";
    for (const std::string& a : args) line += " [" + a + "]";
    return line;
}

inline Cli parsed_ok(const Args& args) {
    Result<Cli, ParseError> r = parse_cli(args);
    if (!r) {
        ADD_FAILURE() << "unexpected parse error for args: " << r.error().text;
        return {};
    }
    return *r;
}

inline ParseError parsed_error(const Args& args) {
    Result<Cli, ParseError> r = parse_cli(args);
    if (r) {
        ADD_FAILURE() << "expected a parse error";
        return {ParseErrorKind::UnknownArgument, ""};
    }
    return r.error();
}

// The subcommand record of an accepted line; Acp when the line has none (with a failure).
inline Command command_of(const Args& args) {
    Cli cli = parsed_ok(args);
    if (!cli.command) {
        ADD_FAILURE() << "no subcommand in the record";
        return {Command::Acp{}};
    }
    return std::move(*cli.command);
}

// An accepted line and the record it must give.
struct AcceptedLine {
    Args args;
    Command expected;
};

// A refused line and the parser's whole report (printed to stderr, status 2).
struct RefusedLine {
    Args args;
    std::string report;
};

inline void expect_accepted(const std::vector<AcceptedLine>& lines) {
    for (const AcceptedLine& line : lines) {
        SCOPED_TRACE(shown_args(line.args));
        Command got = command_of(line.args);
        EXPECT_TRUE(got == line.expected);
        // The record's name is the subcommand typed: the name table follows the variant's order.
        EXPECT_EQ(got.name(), line.args.front());
    }
}

inline void expect_refused(const std::vector<RefusedLine>& lines) {
    for (const RefusedLine& line : lines) {
        SCOPED_TRACE(shown_args(line.args));
        ParseError e = parsed_error(line.args);
        EXPECT_EQ(e.text, line.report);
        EXPECT_EQ(e.exit_status(), kUsageErrorStatus);
        EXPECT_FALSE(e.to_stdout());
    }
}

inline constexpr std::string_view kMoreInfo = "\n\nFor more information, try '--help'.\n";

}  // namespace quorvel::cli::cli_test_support
