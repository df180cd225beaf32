// Commands the /bin/sh fallback cannot run: bash syntax that a plain POSIX sh (dash) lacks.
#include "capabilities/shell/sh_fallback.hpp"

namespace quorvel::capabilities::shell::bash {

namespace detail {

// Screens a command for two bash features before sh gets it, and words the refusal. The reason
// returned by sh_incompatibility is the text sh_refusal_message builds its message around. The
// scan for process substitution tracks quotes and backslashes in one pass and counts `<(` only
// where a word starts: in `cat <(ls)` the `<` follows a space and is reported, in `a<(b)` it is
// not.
bool sh_word_start(std::string_view text, std::size_t at) {
    if (at == 0) return true;
    const char before = text[at - 1];
    return before == ' ' || before == '\t' || before == '\n' || before == '\r' || before == '\f';
}

// `<(` or `>(` opening a word outside quotes; a backslash outside single quotes escapes.
bool has_process_substitution(std::string_view text) {
    bool in_single = false, in_double = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_single) {
            // A backslash has no meaning inside single quotes, so only the next single quote ends
            // this state.
            in_single = c != '\'';
        } else if (c == '\\') {
            ++i;
        } else if (c == '"') {
            in_double = !in_double;
        } else if (c == '\'' && !in_double) {
            in_single = true;
        } else if (!in_double && (c == '<' || c == '>') && i + 1 < text.size() && text[i + 1] == '(' &&
                   sh_word_start(text, i)) {
            return true;
        }
    }
    return false;
}

}  // namespace detail

std::optional<std::string> sh_incompatibility(std::string_view command) {
    // This test comes first, so a command with both features gets the here-string reason.
    if (command.find("<<<") != std::string_view::npos) {
        return "here-string `<<<` — sh does not support here-strings";
    }
    if (command.find("< <(") != std::string_view::npos || detail::has_process_substitution(command)) {
        return "process substitution `< <(...)` / `>(...)` — sh has no process substitution";
    }
    return std::nullopt;
}

std::string sh_refusal_message(std::string_view reason) {
    return "bash is not installed and sh cannot run this command: " + std::string(reason) +
           ". Rewrite for sh (use a pipe or a temporary file instead), or install bash.";
}

}  // namespace quorvel::capabilities::shell::bash
