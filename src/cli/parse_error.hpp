// What the parser reports instead of a result: a help or version page, or a usage error.
#pragma once

#include <string>
#include <string_view>

#include "cli/spec.hpp"

namespace quorvel::cli {

enum class ParseErrorKind {
    DisplayHelp,
    DisplayVersion,
    // A command group invoked bare: its help, reported as a usage error.
    DisplayHelpOnMissingArgumentOrSubcommand,
    UnknownArgument,
    InvalidSubcommand,
    InvalidValue,
    ValueValidation,
    ArgumentConflict,
    MissingRequiredArgument,
    MissingSubcommand,
    TooManyValues,
    InvalidUtf8,
};

inline constexpr int kUsageErrorStatus = 2;
// Help, version or a completion script could not be written to standard output.
inline constexpr int kWriteFailureStatus = 1;

struct ParseError {
    ParseErrorKind kind;
    std::string text;  // the whole report, ending with a line feed

    bool to_stdout() const {
        return kind == ParseErrorKind::DisplayHelp || kind == ParseErrorKind::DisplayVersion;
    }
    int exit_status() const { return to_stdout() ? 0 : kUsageErrorStatus; }
};

// A report built from a message alone, with the command's usage and the pointer to --help:
// "error: <message>\n\nUsage: ...\n\nFor more information, try '--help'.\n".
// `cmd` must come from build_tree.
ParseError raw_parse_error(ParseErrorKind kind, std::string_view message, const CommandSpec& cmd);

// Prints the report where it belongs (help and version to stdout, errors to stderr) and
// returns the exit status the process should end with: kWriteFailureStatus when help or version
// could not be written.
int print_parse_error(const ParseError& error);

}  // namespace quorvel::cli
