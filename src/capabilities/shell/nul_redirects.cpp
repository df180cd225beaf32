// Redirections to the Windows null device name rewritten to /dev/null before bash runs them.
#include "capabilities/shell/nul_redirects.hpp"

#include <vector>

namespace quorvel::capabilities::shell::bash {

namespace nul_redirect_detail {

// A character outside this set continues the word, which keeps `nul.txt` and `null` as ordinary
// file names.
bool ends_nul_word(char c) {
    switch (c) {
    case '\t': case '\n': case '\r': case ' ': case '&': case ')': case ';': case '<': case '>': case '|': case '`':
        return true;
    default:
        return false;
    }
}

bool is_nul_at(std::string_view text, std::size_t at) {
    if (at + 3 > text.size()) return false;
    // Setting this bit maps an ASCII capital to its small letter, and no bytes but `N` and `n`
    // give `n`, so the comparison accepts nothing else.
    auto lower = [&](std::size_t i) { return static_cast<char>(text[i] | 0x20); };
    if (lower(at) != 'n' || lower(at + 1) != 'u' || lower(at + 2) != 'l') return false;
    return at + 3 == text.size() || ends_nul_word(text[at + 3]);
}

}  // namespace nul_redirect_detail

std::string rewrite_nul_redirects(std::string_view command) {
    // The scan below cannot tell a here-document's body from shell code, and a `>` in the body is
    // plain text that must stay as it is.
    if (command.find('>') == std::string_view::npos || command.find("<<") != std::string_view::npos)
        return std::string(command);
    std::vector<std::size_t> matches;
    std::size_t i = 0;
    while (i < command.size()) {
        const char c = command[i];
        // Backslash has no meaning inside single quotes, so the next quote closes them; an
        // unclosed one hides the rest of the command.
        if (c == '\'') {
            const auto close = command.find('\'', i + 1);
            i = close == std::string_view::npos ? command.size() : close + 1;
        } else if (c == '"') {
            ++i;
            while (i < command.size() && command[i] != '"') i += command[i] == '\\' ? 2 : 1;
            ++i;
        } else if (c == '\\') {
            // Skips the escaped character too, so `\>` is not read as a redirection. The index may
            // pass the end here, which just ends the loop.
            i += 2;
        } else if (c == '>') {
            std::size_t j = i + 1;
            while (j < command.size() && (command[j] == '>' || command[j] == '|')) ++j;
            while (j < command.size() && (command[j] == ' ' || command[j] == '\t')) ++j;
            if (nul_redirect_detail::is_nul_at(command, j)) matches.push_back(j);
            // Resumes at the target itself, so a quoted target still goes through the quote
            // branches.
            i = j;
        } else {
            ++i;
        }
    }
    if (matches.empty()) return std::string(command);
    std::string out;
    std::size_t copied = 0;
    // Positions were found left to right, so `copied` never passes `at`. For `ls >NUL; x` the
    // match is 4: `ls >` is copied, the new target added, and copying resumes at 7 with `; x`.
    for (std::size_t at : matches) {
        out.append(command.substr(copied, at - copied));
        out += "/dev/null";
        copied = at + 3;
    }
    out.append(command.substr(copied));
    return out;
}

}  // namespace quorvel::capabilities::shell::bash
