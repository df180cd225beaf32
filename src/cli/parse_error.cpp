// Formatting and printing of parser reports.
#include "cli/parse_error.hpp"

#include <cstdio>

#include "cli/help.hpp"

namespace quorvel::cli {

ParseError raw_parse_error(ParseErrorKind kind, std::string_view message, const CommandSpec& cmd) {
    std::string text = "error: ";
    text += message;
    text += "\n\n";
    text += help_usage(cmd);
    text += "\n\nFor more information, try '--help'.\n";
    return ParseError{kind, std::move(text)};
}

int print_parse_error(const ParseError& error) {
    std::FILE* out = error.to_stdout() ? stdout : stderr;
    std::fwrite(error.text.data(), 1, error.text.size(), out);
    std::fflush(out);
    return error.exit_status();
}

}  // namespace quorvel::cli
