// The shell tools' shared text helpers.
#include "capabilities/shell/output_helpers.hpp"

#include <algorithm>
#include <array>

#include "base/text.hpp"
#include "capabilities/shell/bash_syntax.hpp"
#include "capabilities/shell/shell_commands.hpp"

namespace quorvel::capabilities::shell::background {

namespace output_helpers_detail {

// A mismatch leaves `text` untouched, so a caller can try one prefix after another on the same
// view.
bool consume(std::string_view& text, std::string_view prefix) {
    if (!text.starts_with(prefix)) return false;
    text.remove_prefix(prefix.size());
    return true;
}

// Cuts the line down step by step: indentation, "fatal: ", one of the three failure phrases, an
// opening quote. What is left must start with an http or https scheme, so the same failure for an
// ssh remote does not count.
bool is_credential_failure_line(std::string_view line) {
    line = text::trim_start(line);
    if (!consume(line, "fatal: ")) return false;
    constexpr std::array<std::string_view, 3> kFailures = {
        "could not read Username for ", "could not read Password for ", "Authentication failed for "};
    bool matched = false;
    // Once one phrase has matched, the short-circuit keeps `consume` from running again, so
    // exactly one phrase is cut.
    for (std::string_view failure : kFailures) matched = matched || consume(line, failure);
    if (!matched) return false;
    // With nothing but quotes left, `find_first_not_of` gives npos; the `min` turns that into the
    // view's size, because `remove_prefix` must not go past the end.
    line.remove_prefix(std::min(line.size(), line.find_first_not_of("'\"")));
    return line.starts_with("https://") || line.starts_with("http://");
}

}  // namespace output_helpers_detail

bool is_git_credential_failure(std::string_view text) {
    std::size_t start = 0;
    // The `<=` lets `start` equal the size after a trailing line feed; that last empty line finds
    // no further line feed and ends the loop. Empty text takes one pass and gives false.
    while (start <= text.size()) {
        const std::size_t end = text.find('\n', start);
        const std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (output_helpers_detail::is_credential_failure_line(line)) return true;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return false;
}

Result<std::optional<std::uint64_t>> check_tail_lines(std::optional<std::uint64_t> requested, bool has_store) {
    // Comes before the store check, so a call that asks for no count succeeds without a store too.
    if (!requested) return std::optional<std::uint64_t>();
    if (!has_store)
        return Error(ErrorKind::invalid_input, "output_tail_lines requires a configured output artifact store");
    // 0 and 2001 are refused, 1 and 2000 pass. The message spells the limit out, so it has to
    // change together with `kMaxTailLines`.
    if (*requested < 1 || *requested > kMaxTailLines)
        return Error(ErrorKind::invalid_input, "output_tail_lines must be between 1 and 2000");
    return requested;
}

bool is_wrapped_command(std::string_view command) { return bash_syntax::command_masks_exit_status(command); }

void append_wrapped_status_note(std::string& output, bool has_store) {
    output +=
        "\n\n[execution note: wrapped command status]\nThe reported status belongs to the entire pipeline/wrapper. "
        "Unless the original build/test/install status was explicitly preserved, zero does not establish its "
        "success. Check existing logs or status evidence before claiming success. Do not rerun completed work "
        "solely to recover its exit status.";
    // The extra advice names `output_tail_lines`, which `check_tail_lines` refuses without a
    // store, so it is given only when there is one.
    if (has_store)
        output +=
            " For future runs, execute the original command directly; use output_tail_lines on bash or bash_poll "
            "instead of shell output filters, and fetch_output for saved output.";
}

void append_git_credential_hint(std::string& text, bool final_nonzero, std::optional<int> exit_code,
                                bool credential_failure) {
    // An `exit_code` without a value does not equal 0, so a final failure that has no code still
    // gets the hint.
    if (!credential_failure || !final_nonzero || exit_code == 0) return;
    // Puts the hint on a line of its own without opening an empty text with a blank line.
    if (!text.empty() && text.back() != '\n') text.push_back('\n');
    text +=
        "[hint] Git reported a credential failure. With GIT_TERMINAL_PROMPT=0, Git cannot prompt in the terminal. "
        "Check or refresh this remote's Git credential helper/PAT in an external terminal before retrying.";
}

// Line breaks end a command in bash, so they stay in the key: `echo rm -rf x` approved for good
// must not cover `echo` followed by `rm -rf x` on the next line.
std::string command_approval_key(std::string_view command) {
    const std::string stripped = permission_rules::strip_shell_comments(command);
    std::string key;
    std::string_view rest = stripped;
    while (!rest.empty()) {
        // Either character ends a piece, so "\r\n" yields an empty piece in between; it is dropped
        // below, and "a\r\n\r\nb" gives the key "a\nb". Without a line break, `end` is npos and
        // `substr` takes all that remains.
        const std::size_t end = rest.find_first_of("\r\n");
        const std::string line = permission_rules::normalize_command(rest.substr(0, end));
        if (!line.empty()) {
            if (!key.empty()) key.push_back('\n');
            key += line;
        }
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return key;
}

}  // namespace quorvel::capabilities::shell::background
