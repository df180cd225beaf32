// The headless run's standard-error lines and its exit-code rules.
#include "cli/launch/headless_lines.hpp"

#include <algorithm>
#include <cstdio>

#include "cli/launch/headless_run.hpp"
#include "cli/launch/preview_line.hpp"
#include "i18n/text_helpers.hpp"

namespace quorvel::cli {

namespace headless_lines_detail {

// A single control byte; content starting with it is counted as a progress record by
// tool_result_line.
constexpr std::string_view kRecordSeparator = "\x1e";

// A missing text gives an empty pair of quotes. Only quotes and backslashes are escaped; a line
// feed passes through as it is.
std::string quoted(const std::optional<std::string>& text) {
    std::string out = "\"";
    for (char c : text.value_or(std::string())) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// A fixed ASCII list, independent of the locale and valid for negative char values, which
// std::isspace does not accept.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace headless_lines_detail

namespace hl = headless_lines_detail;

// Prefixes each non-empty line of streamed reasoning once, however the stream is cut. `open`
// carries over between calls: "a" then "b" gives "[thinking] ab" in total, while "a\n" then "b"
// starts a second prefixed line.
std::string ThinkingLine::print(std::string_view reasoning) {
    std::string text;
    if (reasoning.empty()) return text;
    if (!open) {
        text = "[thinking] ";
        open = true;
    }
    std::size_t start = 0;
    std::size_t feed = reasoning.find('\n');
    text.append(reasoning.substr(0, feed));
    while (feed != std::string_view::npos) {
        start = feed + 1;
        feed = reasoning.find('\n', start);
        // When the text ends in a line feed, `start` equals its size; substr allows that and gives
        // an empty piece.
        const std::string_view piece = reasoning.substr(start, feed == std::string_view::npos ? feed : feed - start);
        text.push_back('\n');
        open = false;
        // The prefix waits until the line has text, so "a\n\nb" keeps its middle line blank and a
        // closing line feed leaves no stray prefix behind.
        if (!piece.empty()) {
            text += "[thinking] ";
            text.append(piece);
            open = true;
        }
    }
    return text;
}

// `from` is read only for Peer, ToMember and TeamNote; for the other kinds it is ignored.
std::string injection_kind_text(harness::frontend::InjectionKind kind, const std::optional<std::string>& from) {
    using K = harness::frontend::InjectionKind;
    switch (kind) {
        case K::Peer: return "Peer { from: " + hl::quoted(from) + " }";
        case K::Memory: return "Memory";
        case K::Reminder: return "Reminder";
        case K::Continuation: return "Continuation";
        case K::CompactionSummary: return "CompactionSummary";
        case K::ToMember: return "PersonToMember { member: " + hl::quoted(from) + " }";
        case K::TeamNote: return "TeamNote { member: " + hl::quoted(from) + " }";
    }
    return "Unknown";
}

std::string tool_result_line(bool is_error, std::string_view content) {
    std::size_t count = 0;
    if (content.starts_with(hl::kRecordSeparator)) {
        std::string_view rest = content.substr(hl::kRecordSeparator.size());
        while (!rest.empty() && hl::is_space(rest.back())) rest.remove_suffix(1);
        // The marker byte and trailing whitespace are left out, and the prefix and one more are
        // added: a marker followed by "50%\n" counts 11 + 3 + 1 = 15.
        count = char_count("[progress] ") + char_count(rest) + 1;
    } else {
        count = char_count(content);
    }
    return std::string("[tool← ") + (is_error ? "error" : "ok") + "] " + std::to_string(count) + " chars";
}

// The first matching case wins: automatic resumption, then a reset time, then a reset label, and
// last the plain HTTP 429 line. Only that last one quotes the server's message.
std::string rate_limit_line(const RateLimitView& view) {
    const auto& secs = view.seconds_until_reset;
    // An unknown wait is printed as 0s here, while the later cases use a wording without seconds.
    if (view.auto_resuming) return "[rate-limited] auto-continuing in " + std::to_string(secs.value_or(0)) + "s…";
    if (!view.reset_at.empty())
        return "[rate-limited] 5h window exhausted — resets around " + std::string(view.reset_at);
    if (!view.reset_label.empty()) {
        if (secs) return "[rate-limited] 5h window exhausted — resets in " + std::to_string(*secs) + "s, retry later";
        return "[rate-limited] 5h window exhausted — paused, retry later";
    }
    std::string suffix;
    // A message of nothing but whitespace counts as none, so no dangling dash is printed.
    if (view.server_message && !hl::trimmed(*view.server_message).empty())
        suffix = " — " + std::string(hl::trimmed(*view.server_message));
    if (secs) return "[rate-limited] HTTP 429" + suffix + " — retry later (in " + std::to_string(*secs) + "s)";
    return "[rate-limited] HTTP 429" + suffix + " — paused, retry later";
}

std::uint8_t turn_outcome_class(const TurnTerminal& terminal) {
    using R = kernel::StopReason;
    // A snapshot error outranks the stop reason, so even a turn that ended with Stopped is classed
    // as 2.
    if (terminal.snapshot_error) return 2;
    switch (terminal.reason) {
        case R::Stopped: return 0;
        case R::MaxRounds:
        case R::MaxContinuations: return 3;
        case R::RepeatLoop:
        case R::ToolLoopDetected: return 4;
        case R::Cancelled: return 1;
        // RateLimited lands here as well, although turn_exit_code does not raise the exit code for
        // it.
        default: return 2;
    }
}

std::string done_line(double elapsed_secs, std::uint64_t total_tokens, std::uint64_t rounds, std::uint64_t tool_calls,
                      const TurnTerminal& terminal) {
    char seconds[64];
    std::snprintf(seconds, sizeof seconds, "%.1f", elapsed_secs);
    std::string line = "[done] " + std::string(seconds) + "s tokens=" + i18n::compact_count(total_tokens) +
                       " turns=" + std::to_string(rounds) + " tool_calls=" + std::to_string(tool_calls);
    const std::string name(kernel::stop_reason_name(terminal.reason));
    // With a snapshot error the reason is printed even when it is Stopped; without one, Stopped
    // adds nothing to the line.
    if (terminal.snapshot_error) {
        line += " completion=SnapshotUnavailable reason=" + name + " error=" + *terminal.snapshot_error;
    } else if (terminal.reason != kernel::StopReason::Stopped) {
        line += " stopped=" + name;
    }
    return line;
}

// Folds one turn into the code so far. std::max keeps a higher earlier code, whereas a cancelled
// turn replaces it with 130; Stopped and RateLimited leave it alone.
int turn_exit_code(int exit_code, const TurnTerminal& terminal, bool denied) {
    using R = kernel::StopReason;
    if (terminal.snapshot_error) {
        exit_code = std::max(exit_code, 1);
    } else if (terminal.reason == R::Cancelled) {
        exit_code = 130;
    } else if (terminal.reason != R::Stopped && terminal.reason != R::RateLimited) {
        exit_code = std::max(exit_code, 1);
    }
    // A denial shows only if nothing else went wrong: a Stopped turn with a denial turns 0 into 2,
    // but after MaxRounds the code is already 1 and stays so.
    if (exit_code == 0 && denied) exit_code = 2;
    return exit_code;
}

bool approval_allowed(const HeadlessOptions& options, std::string_view tool) {
    // Checked first, so deny_all wins when both options are set.
    if (options.deny_all) return false;
    if (options.skip_permissions) return true;
    // Gates name the tool with their reason after it: "bash (writes outside the workspace)".
    const std::string_view name = tool.substr(0, tool.find(" ("));
    // Compares the whole name, so another tool that merely starts with "bash" is refused. A tool
    // without a reason is compared in full, since substr with npos takes it all.
    return name == "bash" || name == "bash_start";
}

}  // namespace quorvel::cli
