// The headless run's standard-error lines and exit-code rules as pure functions.
#include <gtest/gtest.h>

#include "cli/launch/headless_lines.hpp"
#include "cli/launch/headless_run.hpp"
#include "cli/launch/preview_line.hpp"

namespace quorvel::cli {
namespace {

using kernel::StopReason;

// Each row gives the code so far, the turn's end and the denial flag. The rows fix an order of
// precedence: a failed snapshot yields 1 even for Cancelled, then Cancelled yields 130, then an
// earlier error or a reason such as MaxRounds yields 1, and only then does a denial yield 2. So
// MaxRounds with a denial stays 1, while RateLimited with one becomes 2.
TEST(HeadlessLinesTest, ExitCodeByStopReasonErrorAndDenial) {
    struct Case {
        StopReason reason;
        bool snapshot_failed;
        int before;  // 1 after an error event
        bool denied;
        int exit;
    };
    const std::vector<Case> cases{
        {StopReason::Stopped, false, 0, false, 0},
        {StopReason::Stopped, false, 0, true, 2},
        {StopReason::Stopped, false, 1, true, 1},      // an error wins over a denial
        {StopReason::RateLimited, false, 0, false, 0},
        {StopReason::RateLimited, false, 0, true, 2},
        {StopReason::Cancelled, false, 0, false, 130},
        {StopReason::Cancelled, false, 1, true, 130},  // cancelled wins over everything
        {StopReason::MaxRounds, false, 0, false, 1},
        {StopReason::MaxRounds, false, 0, true, 1},
        {StopReason::ProviderError, false, 1, false, 1},
        {StopReason::ToolLoopDetected, false, 0, false, 1},
        {StopReason::Stopped, true, 0, false, 1},      // the snapshot could not be taken
        {StopReason::Cancelled, true, 0, false, 1},
    };
    for (const Case& c : cases) {
        // The rows share one loop body, so the trace is what tells which row failed.
        SCOPED_TRACE(std::string(kernel::stop_reason_name(c.reason)) + (c.snapshot_failed ? " snapshot" : "") +
                     (c.denied ? " denied" : "") + " before=" + std::to_string(c.before));
        // The second member carries the snapshot's error text; nullopt means the snapshot was
        // taken.
        TurnTerminal terminal{c.reason, c.snapshot_failed ? std::optional<std::string>("gone") : std::nullopt};
        EXPECT_EQ(turn_exit_code(c.before, terminal, c.denied), c.exit);
    }
}

// The deny_all option beats skip_permissions, which in turn beats the tool's name. With neither
// set, "bash" and "bash_start" pass, and a note in parentheses after the name does not change the
// verdict. "bashful" is refused, so a match on the leading letters alone is not enough.
TEST(HeadlessLinesTest, ApprovalRules) {
    struct Case {
        const char* tool;
        bool skip;
        bool deny_all;
        bool allowed;
    };
    for (const Case& c : {Case{"bash", false, false, true}, Case{"bash_start", false, false, true},
                          Case{"write_file", false, false, false}, Case{"bash_kill", false, false, false},
                          Case{"write_file", true, false, true}, Case{"bash", false, true, false},
                          Case{"write_file", true, true, false},
                          Case{"bash (writes outside the workspace)", false, false, true},
                          Case{"write_file (outside the workspace)", false, false, false},
                          Case{"bashful", false, false, false}}) {
        SCOPED_TRACE(std::string(c.tool) + (c.skip ? " skip" : "") + (c.deny_all ? " deny_all" : ""));
        HeadlessOptions options;
        options.skip_permissions = c.skip;
        options.deny_all = c.deny_all;
        EXPECT_EQ(approval_allowed(options, c.tool), c.allowed);
    }
}

// ThinkingLine remembers in `open` whether its last output stopped in mid-line. Text that ends in
// a line feed leaves it closed, so the next piece would start with the prefix again.
TEST(HeadlessLinesTest, ThinkingLinesOpenAndClose) {
    ThinkingLine line;
    EXPECT_EQ(line.print("a\nb\n"), "[thinking] a\n[thinking] b\n");
    EXPECT_FALSE(line.open);

    ThinkingLine pieces;
    EXPECT_EQ(pieces.print("a"), "[thinking] a");
    EXPECT_TRUE(pieces.open);
    EXPECT_EQ(pieces.print("b"), "b") << "a piece continues the open line";
    // The first feed ends the open "ab" line and the second leaves an empty line without a prefix.
    // The prefix is written only once "c" gives the new line some text.
    EXPECT_EQ(pieces.print("\n\nc"), "\n\n[thinking] c");
    EXPECT_TRUE(pieces.open);
    // The line is still open here, yet an empty piece must add neither a prefix nor a feed.
    EXPECT_EQ(pieces.print(""), "");
}

// The time is rounded to one decimal, so 1.46 prints as 1.5s. Token counts stay plain at 999 and
// get two decimals with a unit above that: 1234 becomes 1.23K. A normal stop has no suffix,
// MaxRounds adds stopped=, and a snapshot error switches to the completion=, reason= and error=
// form.
TEST(HeadlessLinesTest, DoneLineWithTokenCountsAndStopSuffix) {
    struct Case {
        std::uint64_t tokens;
        TurnTerminal terminal;
        std::string line;
    };
    const std::vector<Case> cases{
        {999, {StopReason::Stopped, std::nullopt}, "[done] 1.5s tokens=999 turns=2 tool_calls=3"},
        {1234, {StopReason::Stopped, std::nullopt}, "[done] 1.5s tokens=1.23K turns=2 tool_calls=3"},
        {2500000, {StopReason::MaxRounds, std::nullopt},
         "[done] 1.5s tokens=2.50M turns=2 tool_calls=3 stopped=MaxRounds"},
        {0, {StopReason::ProviderError, std::string("closed")},
         "[done] 1.5s tokens=0 turns=2 tool_calls=3 completion=SnapshotUnavailable reason=ProviderError error=closed"},
    };
    for (const Case& c : cases) EXPECT_EQ(done_line(1.46, c.tokens, 2, 3, c.terminal), c.line);
}

// Auto-continuing is decided first, with missing seconds shown as 0. Otherwise a reset time wins
// over the 40 seconds, and the label "soon" is not printed. A server message is trimmed before
// use, and one of blanks only leaves no empty part between the dashes.
TEST(HeadlessLinesTest, RateLimitLines) {
    struct Case {
        RateLimitView view;
        std::string line;
    };
    const std::vector<Case> cases{
        {{"", "", 40, true, std::nullopt}, "[rate-limited] auto-continuing in 40s…"},
        {{"", "", std::nullopt, true, std::nullopt}, "[rate-limited] auto-continuing in 0s…"},
        {{"14:00", "x", 40, false, std::nullopt}, "[rate-limited] 5h window exhausted — resets around 14:00"},
        {{"", "soon", 40, false, std::nullopt}, "[rate-limited] 5h window exhausted — resets in 40s, retry later"},
        {{"", "soon", std::nullopt, false, std::nullopt}, "[rate-limited] 5h window exhausted — paused, retry later"},
        {{"", "", 9, false, std::string_view(" slow down \n")},
         "[rate-limited] HTTP 429 — slow down — retry later (in 9s)"},
        {{"", "", std::nullopt, false, std::string_view("  ")}, "[rate-limited] HTTP 429 — paused, retry later"},
    };
    for (const Case& c : cases) EXPECT_EQ(rate_limit_line(c.view), c.line);
}

TEST(HeadlessLinesTest, PreviewsAndToolResultCounts) {
    EXPECT_EQ(preview_line("a\nb", 10), "a b");
    // The limit counts the kept characters only: the three dots come on top of it, and only when
    // something was cut.
    EXPECT_EQ(preview_line("abcdef", 3), "abc...");
    EXPECT_EQ(preview_line("abc", 3), "abc");
    EXPECT_EQ(preview_line("日本語テキスト", 3), "日本語...") << "cut at characters, never inside one";
    // Characters are counted, not bytes: "héllo" takes six bytes in UTF-8 but counts as 5.
    EXPECT_EQ(tool_result_line(false, "héllo"), "[tool← ok] 5 chars");
    EXPECT_EQ(tool_result_line(true, ""), "[tool← error] 0 chars");
    // "[progress] " + "step 1" + a line feed.
    EXPECT_EQ(tool_result_line(false, "\x1estep 1  \n\n"), "[tool← ok] 18 chars");
    // The sender's name is printed in quotes for a Peer, while Memory without a name is the bare
    // word.
    EXPECT_EQ(injection_kind_text(harness::frontend::InjectionKind::Peer, std::string("lead")),
              "Peer { from: \"lead\" }");
    EXPECT_EQ(injection_kind_text(harness::frontend::InjectionKind::Memory, std::nullopt), "Memory");
}

}  // namespace
}  // namespace quorvel::cli
