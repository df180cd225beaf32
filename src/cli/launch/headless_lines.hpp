// The headless run's decisions and standard-error lines, as pure functions of what it saw.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "harness/frontend.hpp"
#include "kernel/stop_reason.hpp"

namespace quorvel::cli {

struct HeadlessOptions;

// "[thinking] " lines on standard error: reasoning pieces joined, one prefix per line.
struct ThinkingLine {
    bool open = false;
    // The text to print (no line feed of its own); empty for empty reasoning.
    std::string print(std::string_view reasoning);
};

// `Peer { from: "x" }`, `Memory`, `PersonToMember { member: "x" }`, ...
std::string injection_kind_text(harness::frontend::InjectionKind kind, const std::optional<std::string>& from);

// "[tool← ok] 12 chars"; content starting with U+001E is counted as its progress line.
std::string tool_result_line(bool is_error, std::string_view content);

struct RateLimitView {
    std::string_view reset_at;
    std::string_view reset_label;
    std::optional<std::uint64_t> seconds_until_reset;
    bool auto_resuming = false;
    std::optional<std::string_view> server_message;
};
std::string rate_limit_line(const RateLimitView& view);

// How the turn ended: a stop reason, or a completion snapshot that could not be taken.
struct TurnTerminal {
    kernel::StopReason reason = kernel::StopReason::Stopped;
    std::optional<std::string> snapshot_error;
};

// The turn-end notification's outcome class: 0 done, 1 cancelled, 2 failed, 3 out of rounds, 4 looping.
std::uint8_t turn_outcome_class(const TurnTerminal& terminal);

// "[done] 1.5s tokens=1.23K turns=2 tool_calls=3" and its stop suffix.
std::string done_line(double elapsed_secs, std::uint64_t total_tokens, std::uint64_t rounds, std::uint64_t tool_calls,
                      const TurnTerminal& terminal);

// The exit code once the turn ended: 0, 1, 2 (a denied permission) or 130 (cancelled).
int turn_exit_code(int exit_code, const TurnTerminal& terminal, bool denied);

// Whether a permission request for `tool` is allowed: deny_all denies, skip_permissions allows,
// else only the shell tools are. A gate's reason after the name ("write_file (outside the
// workspace)") does not change the tool.
bool approval_allowed(const HeadlessOptions& options, std::string_view tool);

// Adds without wrapping.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}  // namespace quorvel::cli
