// The shell tools' output helpers: terminal sequences cleaned away, git credential failures,
// the tail-line count, masked exit statuses, the notes and the approval key.
#include <gtest/gtest.h>

#include <string>

#include "capabilities/shell/output_helpers.hpp"
#include "capabilities/shell/output_sanitizer.hpp"

namespace quorvel::capabilities::shell::background {
namespace {

// Sequences are removed whole, including their parameters and string bodies, while tabs, line
// breaks and ordinary UTF-8 text stay. A carriage return makes later text replace what stood
// before it on that line.
TEST(SanitizeOutput, RemovesTerminalSequencesAndControls) {
    struct Case {
        std::string input;
        std::string expected;
    };
    // Some literals are split in two because a hex escape swallows every hex digit after it:
    // "\x9b" followed directly by "1m" would be read as one longer escape. For carriage returns,
    // "a\rb\nc\rd\r" becomes "b\nd": the last text written on each line wins, and a return with
    // nothing after it does not blank the line. Returns directly before a line break go away with
    // it.
    const Case cases[] = {
        {"", ""},
        {"\x1b[31mword\x1b[0m", "word"},
        {"\x1b[?25l\x1b[1 qshown", "shown"},               // private parameters, an intermediate byte
        {"x\x1b[12", "x"},                                  // a control sequence cut off at the end
        {"\xc2\x9b" "1mC1\xc2\x9b" "0m", "C1"},               // the one-byte introducer's UTF-8 form
        {"\x1b]0;title\x07text", "text"},                   // window title ended by BEL
        {"\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\", "link"},  // hyperlink ended by ESC backslash
        {"\x1bPq#0;2\x1b\\after", "after"},                 // device control string
        {"\x1b_app\x07\x1b^pm\x07\x1bXsos\x07ok", "ok"},
        {"\xc2\x9dtitle\xc2\x9c" "after", "after"},           // C1 string opener and terminator
        {"keep\x1b]0;never ends\nnot this", "keep"},        // an unterminated string runs to the end
        {"\x1b" "7plain\x1b" "8", "plain"},                  // ESC and any other byte go together
        {"\x1b(Bplain\x1b[m\x1b$)C", "plain"},             // character-set designations, whole
        {"end\x1b", "end"},                                 // a lone ESC at the end is a control
        {"\xc2\xa9 2024", "\xc2\xa9 2024"},                 // 0xC2 of an ordinary character stays
        {"a\xc2\x85" "b\x7f" "c", "abc"},                     // C1 control and DEL dropped
        {std::string("a\0b", 3), "ab"},
        {"a\tb\x01\x08", "a\tb"},
        {"a\xff" "b", "a\xef\xbf\xbd" "b"},                   // invalid UTF-8 becomes U+FFFD
        {"10%\r50%\r100%", "100%"},
        {"line\r\nnext\r\r\n", "line\nnext\n"},
        {"a\rb\nc\rd\r", "b\nd"},
        {"\x1b[32m 10%\x1b[0m\r\x1b[32m100%\x1b[0m\n", "100%\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(sanitize_output(c.input), c.expected) << "input: " << c.input;
}

TEST(SanitizeOutput, NulInsideTheInputIsDroppedNotATerminator) {
    // The explicit length is needed because building from the literal alone would stop at the
    // first zero byte. It counts 6 letters, the zero, 5 letters and the 4-byte reset sequence,
    // which makes 16, plus the literal's own terminator, so a zero byte at the very end is covered
    // too.
    const std::string input("before\0after\x1b[0m", 17);
    EXPECT_EQ(sanitize_output(input), "beforeafter");
}

// A line counts only if "fatal:" comes first on it after optional blanks, in exactly that case,
// followed by one of Git's two credential messages and an http or https address. The address may
// stand in quotes or bare, and other lines may come before.
TEST(GitCredentialFailure, RecognisesOnlyGitsOwnFatalLinesForHttpRemotes) {
    struct Case {
        std::string text;
        bool expected;
    };
    const Case cases[] = {
        {"Cloning into 'x'...\nfatal: could not read Password for 'https://u@example.com': terminal prompts disabled\n", true},
        {"  \tfatal: could not read Username for 'http://example.com': No such device", true},
        {"fatal: Authentication failed for \"'https://example.com/repo.git/'", true},
        {"fatal: Authentication failed for https://example.com/", true},
        {"error: fatal: could not read Password for 'https://example.com'", false},
        {"fatal: could not read Password for 'ssh://example.com'", false},
        {"fatal: repository 'https://example.com/' not found", false},
        {"Fatal: could not read Password for 'https://example.com'", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_git_credential_failure(c.text), c.expected) << c.text;
}

// A count that was not given succeeds as nullopt even without a store. Once a count is given, the
// missing store is reported before the range, so 0 without a store gets the store message and 0
// with one gets the range message. Both ends, 1 and 2000, are accepted.
TEST(CheckTailLines, AsksForAStoreFirstThenARange) {
    constexpr const char* kNoStore = "output_tail_lines requires a configured output artifact store";
    constexpr const char* kRange = "output_tail_lines must be between 1 and 2000";
    struct Case {
        std::optional<std::uint64_t> requested;
        bool has_store;
        std::optional<std::uint64_t> count;
        // Empty means that the call is expected to succeed.
        std::string error;
    };
    const Case cases[] = {
        {std::nullopt, false, std::nullopt, ""}, {std::nullopt, true, std::nullopt, ""},
        {5, false, std::nullopt, kNoStore},     {0, false, std::nullopt, kNoStore},
        {0, true, std::nullopt, kRange},        {2001, true, std::nullopt, kRange},
        {1, true, 1, ""},                       {2000, true, 2000, ""},
    };
    for (const Case& c : cases) {
        auto result = check_tail_lines(c.requested, c.has_store);
        if (c.error.empty()) {
            // A fatal assertion, because the next line reads the value, which is not there when
            // the check returned an error.
            ASSERT_TRUE(result.has_value());
            EXPECT_EQ(*result, c.count);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().message(), c.error);
            EXPECT_EQ(result.error().kind(), ErrorKind::invalid_input);
        }
    }
}

// A pipeline reports the status of its last command, so a failed cargo build piped into tail still
// looks like success. With pipefail the failure shows through, and a build run directly hides
// nothing, so neither is reported.
TEST(WrappedCommand, IsABuildWhoseStatusAPipelineHides) {
    EXPECT_TRUE(is_wrapped_command("cargo build 2>&1 | tail -n 20"));
    EXPECT_FALSE(is_wrapped_command("set -o pipefail; cargo build 2>&1 | tail -n 20"));
    EXPECT_FALSE(is_wrapped_command("cargo build"));
    EXPECT_FALSE(is_wrapped_command("cargo build | tail -n 20 )"));  // a syntax error
    // The pipeline is the same as in the first check, and only the 65536 characters of comment
    // make the difference: a command of that length is not reported.
    EXPECT_FALSE(is_wrapped_command("cargo build | tail -n 20 # " + std::string(65536, 'x')));
}

// The note is appended in place after a blank line.
TEST(ShellNotes, WrappedStatusNoteMentionsArtifactsOnlyWithAStore) {
    const std::string base =
        "out\n\n[execution note: wrapped command status]\nThe reported status belongs to the entire pipeline/wrapper. "
        "Unless the original build/test/install status was explicitly preserved, zero does not establish its "
        "success. Check existing logs or status evidence before claiming success. Do not rerun completed work "
        "solely to recover its exit status.";
    std::string without = "out";
    append_wrapped_status_note(without, /*has_store=*/false);
    EXPECT_EQ(without, base);
    std::string with = "out";
    append_wrapped_status_note(with, /*has_store=*/true);
    // The store only adds a closing sentence, so the shorter note must remain an exact prefix of
    // the longer one.
    EXPECT_EQ(with, base +
                        " For future runs, execute the original command directly; use output_tail_lines on bash or "
                        "bash_poll instead of shell output filters, and fetch_output for saved output.");
}

// All conditions must hold together: the final flag, a credential failure, and an exit code other
// than 0. A missing code does not suppress the hint, but a code of 0 does, even when the flag says
// nonzero.
TEST(ShellNotes, CredentialHintOnlyForAFinalNonZeroExitAfterACredentialFailure) {
    const std::string hint =
        "[hint] Git reported a credential failure. With GIT_TERMINAL_PROMPT=0, Git cannot prompt in the terminal. "
        "Check or refresh this remote's Git credential helper/PAT in an external terminal before retrying.";
    struct Case {
        std::string text;
        bool final_nonzero;
        std::optional<int> exit_code;
        bool credential;
        std::string expected;
    };
    // The hint starts on a line of its own: a line break is added only when the text is not empty
    // and does not already end in one, as the first three rows show.
    const Case cases[] = {
        {"fatal: x", true, 128, true, "fatal: x\n" + hint},
        {"fatal: x\n", true, 128, true, "fatal: x\n" + hint},
        {"", true, 128, true, hint},
        {"out", true, std::nullopt, true, "out\n" + hint},
        {"out", true, 0, true, "out"},
        {"out", false, 128, true, "out"},
        {"out", true, 128, false, "out"},
    };
    for (const Case& c : cases) {
        // A copy, because the hint is appended in place and the table is const.
        std::string text = c.text;
        append_git_credential_hint(text, c.final_nonzero, c.exit_code, c.credential);
        EXPECT_EQ(text, c.expected);
    }
}

// Runs of blanks and tabs shrink to one space, and comments and outer blanks are dropped, so two
// spellings of one command share an approval.
TEST(CommandApprovalKey, EveryCommandIsKeyedOnItsNormalisedText) {
    EXPECT_EQ(command_approval_key("cat   .env  # show it\n"), "cat .env");
    EXPECT_EQ(command_approval_key("ls\t-la"), "ls -la");
    // Remembering one command must never cover another: keys differ whenever the words do.
    EXPECT_NE(command_approval_key("ls -la"), command_approval_key("rm -rf build"));
    EXPECT_FALSE(command_approval_key("ls -la").empty());
    // A line break separates commands, so it never collapses into a space.
    EXPECT_NE(command_approval_key("echo rm -rf x"), command_approval_key("echo\nrm -rf x"));
    // A carriage return is kept apart from a space in the same way as a line feed.
    EXPECT_NE(command_approval_key("echo rm -rf x"), command_approval_key("echo\rrm -rf x"));
    // The blank line, the indentation, the comment and the final line break all vanish, but the
    // break between the two commands stays.
    EXPECT_EQ(command_approval_key("make  build\n\n  make   test  # both\n"), "make build\nmake test");
}

}  // namespace
}  // namespace quorvel::capabilities::shell::background
