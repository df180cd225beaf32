// Shell call classification, poll exit codes and the middle clip of goal evidence.
#include "coding/runtime/goal_shell_evidence.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/utf8.hpp"

namespace quorvel::coding::runtime::controllers {
namespace {

// Pins down how a tool call is judged to be evidence for a goal: the tool name is matched first,
// then the command text or the output decides, and for polls the exit code in the output does. The
// last three tests cover clip_middle, which shortens long text to a head, an omission marker and a
// tail within a byte limit without splitting a character. The tests are table-driven or
// self-contained and share no state.
TEST(GoalEvidence, ShellToolNamesAreComparedExactly) {
    for (const char* name : {"bash", "bash_start", "bash_poll", "shell", "exec_command"})
        EXPECT_TRUE(is_shell_tool(name)) << name;
    for (const char* name : {"Bash", "bash_stop", "bash_kill", "pwsh", "pwsh_start", "bash ", ""})
        EXPECT_FALSE(is_shell_tool(name)) << name;
}

TEST(GoalEvidence, ClassifiesVerificationCalls) {
    struct Case {
        const char* name;
        const char* tool;
        const char* arguments;
        const char* output;
        bool verification;
    };
    // The rows fix the order of the checks. An excluded first word such as git wins even over
    // passing output, and it is compared case-sensitively: "Echo test" escapes the exclusion, and
    // its word test then counts. A command of 42 blocks the fallback to cmd, yet the output
    // markers are still consulted, so the same arguments give false with empty output and true
    // with "test result: ok".
    const std::vector<Case> cases = {
        {"test command", "bash", R"({"command":"cargo test"})", "", true},
        {"make check", "bash", R"({"command":"make check"})", "", true},
        {"npm run lint", "bash", R"({"command":"npm run lint"})", "", true},
        {"tsc flag", "exec_command", R"({"command":"tsc --noEmit"})", "", true},
        {"word inside a script name", "bash", R"({"command":"./my_test.sh"})", "", true},
        {"words lowered", "bash", R"({"command":"CTest --output-on-failure"})", "", true},
        {"a word, not a substring", "bash", R"({"command":"grep contest notes"})", "", false},
        {"never-verification first word", "bash", R"({"command":"git status"})", "test result: ok", false},
        {"first word case-sensitive", "bash", R"({"command":"Echo test"})", "", true},
        {"echo of a test word", "bash", R"({"command":"echo test"})", "", false},
        {"first word ends at a no-break space", "bash", "{\"command\":\"ls\u00a0tests\"}", "", false},
        {"leading white space skipped", "bash", R"({"command":"  cat tests.log"})", "", false},
        {"cmd when command is absent", "bash", R"({"cmd":"pytest -q"})", "", true},
        {"non-string command does not fall back", "bash", R"({"command":42,"cmd":"pytest"})", "", false},
        {"non-string command, test markers", "bash", R"({"command":42,"cmd":"pytest"})", "test result: ok", true},
        {"Ran and tests markers", "shell", R"({"command":"make"})", "Ran 12 tests in 0.3s\nOK", true},
        {"only one of the two markers", "shell", R"({"command":"make"})", "Ran 12 checks", false},
        {"unparsable arguments, markers", "bash", "not json", "test result: ok", true},
        {"unparsable arguments, no markers", "bash", "not json", "done", false},
        {"plain command", "bash", R"({"command":"cargo run"})", "hello", false},
        {"a start proves nothing", "bash_start", R"({"command":"pytest"})", "test result: ok", false},
        {"a poll with an exit code", "bash_poll", R"({"job_id":"j1"})", "status: exited (code 1)\nFAIL", true},
        {"a running poll", "bash_poll", R"({"job_id":"j1"})", "status: running\ntest result: ok", false},
        {"exit line not first", "bash_poll", R"({"job_id":"j1"})", "\nstatus: running\nstatus: exited (code 0)", false},
        {"not a shell tool", "read_file", R"({"command":"pytest"})", "test result: ok", false},
    };
    // For bash_poll the arguments name only a job, so the verdict rests on the output: exit code 1
    // still counts as verification, because a failed check is evidence too, while a running job is
    // not.
    for (const Case& c : cases)
        EXPECT_EQ(is_verification_call(c.tool, c.arguments, c.output), c.verification) << c.name;
}

TEST(GoalEvidence, ReadsTheExitCodeOfTheFirstPollLine) {
    struct Case {
        const char* text;
        // An empty optional means no readable code, which has to stay distinct from a real exit
        // code of 0.
        std::optional<std::int32_t> code;
    };
    // Leading blank lines are skipped and the first line with text decides alone, so "running"
    // followed by an exit line yields nothing. The number must fit 32 signed bits: 2147483647 is
    // read, while 2147483648 gives no code instead of wrapping. Text after the closing bracket
    // also rejects the line.
    const std::vector<Case> cases = {
        {"status: exited (code 0)", 0},
        {"status: exited (code 1)\nstderr tail", 1},
        {"status: exited (code +7)", 7},
        {"status: exited (code -2147483648)", INT32_MIN},
        {"status: exited (code 2147483647)", INT32_MAX},
        {"status: exited (code 2147483648)", std::nullopt},
        {"status: exited (code 99999999999)", std::nullopt},
        {"\n   \n  status: exited (code 3)\r\nmore", 3},
        {"status: running\nstatus: exited (code 0)", std::nullopt},
        {"status: exited (code )", std::nullopt},
        {"status: exited (code -)", std::nullopt},
        {"status: exited (code 1x)", std::nullopt},
        {"status: exited (code 1) and more", std::nullopt},
        {"status: killed", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(poll_exit_code(c.text), c.code) << c.text;
}

TEST(GoalEvidence, ClipMiddleKeepsShortTextsAndSplitsLongOnes) {
    EXPECT_EQ(clip_middle("0123456789", 80), "0123456789");
    // The limit is inclusive: 80 bytes at a limit of 80 come back unchanged.
    const std::string exact(80, 'x');
    EXPECT_EQ(clip_middle(exact, 80), exact);

    std::string long_text;
    // Cycling letters make a shifted cut visible: the head starts at 'a', and the tail at offset
    // 976 starts at 'o', since 976 % 26 is 14. The result is 24 + 11 + 24 = 59 bytes, under the
    // limit of 80.
    for (int i = 0; i < 1000; ++i) long_text += static_cast<char>('a' + i % 26);
    EXPECT_EQ(clip_middle(long_text, 80), long_text.substr(0, 24) + "\n[omitted]\n" + long_text.substr(976));
}

TEST(GoalEvidence, ClipMiddleDropsCharactersStraddlingEitherCut) {
    // Byte 23 starts a two-byte character that the 24-byte head would split; bytes 974-976 hold a
    // three-byte character whose middle the tail would start at.
    std::string text = std::string(23, 'h') + "\u00e9" + std::string(949, 'm') + "\u20ac" + std::string(23, 't');
    // Asserted because the cut positions depend on the total: 23 + 2 + 949 + 3 + 23 = 1000. Both
    // damaged characters are dropped whole, leaving 23 bytes on each side of the marker.
    ASSERT_EQ(text.size(), 1000u);
    EXPECT_EQ(clip_middle(text, 80), std::string(23, 'h') + "\n[omitted]\n" + std::string(23, 't'));
}

TEST(GoalEvidence, ClipMiddleStaysWithinTheLimitOnValidText) {
    std::string text;
    // Three characters take 3 + 4 + 1 = 8 bytes, so the text is 8000 bytes long and exceeds even
    // the largest limit.
    for (int i = 0; i < 3000; ++i) text += (i % 3 == 0) ? "\u4e2d" : (i % 3 == 1) ? "\U0001F600" : "a";
    for (std::size_t limit : {80u, 400u, 600u, 4000u}) {
        for (std::size_t length : {limit + 1, limit + 7, text.size()}) {
            const std::string input(utf8::truncate_bytes(text, length));
            const std::string clipped = clip_middle(input, limit);
            EXPECT_LE(clipped.size(), limit) << limit << " " << length;
            EXPECT_TRUE(utf8::is_valid(clipped)) << limit << " " << length;
            // The input can be shorter than the requested length. With limit 80, a cut at 81 falls
            // inside a three-byte character, and backing up to its start leaves exactly 80 bytes,
            // which need no marker.
            if (input.size() > limit) {
                EXPECT_NE(clipped.find("\n[omitted]\n"), std::string::npos);
            }
        }
    }
    // The marker alone takes 11 bytes and cannot fit in 10, so the result is a plain prefix.
    EXPECT_EQ(clip_middle(std::string(100, 'a'), 10), std::string(10, 'a'));
}

}  // namespace
}  // namespace quorvel::coding::runtime::controllers
