// Formatting and printing of parser reports.
#include "cli/parse_error.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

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
    bool written = std::fwrite(error.text.data(), 1, error.text.size(), out) == error.text.size();
    written = std::fflush(out) == 0 && written;
    // Help or version that never arrived is no success (a closed pipe, a full device).
    if (!written && error.to_stdout()) {
        std::fprintf(stderr, "quorvel: cannot write to standard output: %s\n", std::strerror(errno));
        return kWriteFailureStatus;
    }
    return error.exit_status();
}

}  // namespace quorvel::cli
