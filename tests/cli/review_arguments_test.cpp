// The review subcommand's options: defaults, accepted combinations, conflicts and bad values.
#include <gtest/gtest.h>

#include <functional>

#include "parse_fixture.hpp"

namespace quorvel::cli {
namespace {

namespace support = cli_test_support;

// Feeds review command lines through the whole parser and compares either the complete record or
// the refusal. An accepted line is paired with a function that applies its expected changes to a
// default record, so a field that changes without being named there fails the comparison.
// Conflicts are tried pair by pair in both orders for their kind and status, and selected refusals
// are then compared word for word. The shared helpers do the parsing and report a line that goes
// the wrong way.
struct ReviewLine {
    support::Args args;
    std::function<void(ReviewArgs&)> expect;  // changes from the defaults
};

TEST(ReviewArguments, AcceptedLinesFillTheRecord) {
    // The numbers sit on the limits: 18446744073709551615 is the largest unsigned 64-bit value and
    // 4294967295 the largest 32-bit one. The options in one row must be free of conflicts with
    // each other, or the parser refuses the line.
    const std::vector<ReviewLine> lines = {
        {{}, [](ReviewArgs&) {}},
        {{"--base", "main", "--staged"},
         [](ReviewArgs& a) {
             a.base = "main";
             a.staged = true;
         }},
        {{"--pr", "18446744073709551615"}, [](ReviewArgs& a) { a.pr = 18446744073709551615u; }},
        {{"--diff-file", "-"}, [](ReviewArgs& a) { a.diff_file = "-"; }},
        {{"--task", "explain", "--json", "--system-prompt", "be brief"},
         [](ReviewArgs& a) {
             a.task = "explain";
             a.json = true;
             a.system_prompt = "be brief";
         }},
        {{"--task-file", "-", "--system-prompt", "x", "--append-system-prompt-file", "extra.md"},
         [](ReviewArgs& a) {
             // The dash is stored as typed; parsing does not open anything. A system prompt given
             // as text can be joined by an appended prompt from a file, since only the two forms
             // of the same prompt exclude each other.
             a.task_file = "-";
             a.system_prompt = "x";
             a.append_system_prompt_file = "extra.md";
         }},
        {{"--system-prompt-file", "p.md", "--append-system-prompt", "more"},
         [](ReviewArgs& a) {
             a.system_prompt_file = "p.md";
             a.append_system_prompt = "more";
         }},
        {{"--skill-dir", "low", "--skill-dir=mid", "--skill-dir", "high"},
         [](ReviewArgs& a) {
             // Both spellings of the option add to one list, which keeps the order of the command
             // line.
             a.skill_dirs = {"low", "mid", "high"};
         }},
        {{"--max-rounds", "0", "--graph-max-files", "0", "--stream-timeout", "0", "--context-window", "4294967295",
          "--max-duration", "900"},
         [](ReviewArgs& a) {
             // Zero is a value of its own: the rounds and file limits then count as given, and the
             // timeout replaces its default of 180.
             a.max_rounds = 0;
             a.graph_max_files = 0;
             a.stream_timeout = 0;
             a.context_window = 4294967295u;
             a.max_duration = 900;
         }},
        {{"--model", "m", "--api-key", "k", "--base-url", "http://127.0.0.1:1", "--provider", "p"},
         [](ReviewArgs& a) {
             a.model = "m";
             a.api_key = "k";
             a.base_url = "http://127.0.0.1:1";
             a.provider = "p";
         }},
        {{"--no-telemetry", "--no-rules", "--no-web", "--no-coverage"},
         [](ReviewArgs& a) { a.no_telemetry = a.no_rules = a.no_web = a.no_coverage = true; }},
        // Paths need not be valid UTF-8.
        {{"--repo", "r\xe9po", "--config", "c\xe9.toml", "--rules-dir", "rules\xe9", "--skill-dir", "s\xe9"},
         [](ReviewArgs& a) {
             // The single byte e9 is not valid UTF-8 and must arrive unchanged. A hex escape takes
             // in every hex digit after it, so the next character in such a literal must not be a
             // digit or a letter from a to f.
             a.repo = "r\xe9po";
             a.config = "c\xe9.toml";
             a.rules_dir = "rules\xe9";
             a.skill_dirs = {"s\xe9"};
         }},
    };
    for (const ReviewLine& line : lines) {
        // The rows leave out the subcommand, so it is put in front here.
        support::Args args = {"review"};
        args.insert(args.end(), line.args.begin(), line.args.end());
        SCOPED_TRACE(support::shown_args(args));
        ReviewArgs expected;
        line.expect(expected);
        // The command needs a name of its own, because the pointer taken next refers into it.
        Command got = support::command_of(args);
        const ReviewArgs* review = std::get_if<ReviewArgs>(&got.value);
        // Stops before the pointer is used if the line gave the record of another subcommand.
        ASSERT_TRUE(review);
        // Compares whole records but prints no fields on failure; the traced argument line shows
        // which row it was.
        EXPECT_TRUE(*review == expected);
    }
}

TEST(ReviewArguments, TheDefaultsAreTheDocumentedOnes) {
    // Getting the wrong record type would throw here and so fail the test.
    ReviewArgs a = std::get<ReviewArgs>(support::command_of({"review"}).value);
    EXPECT_EQ(a.repo, ".");
    EXPECT_EQ(a.stream_timeout, 180u);
    EXPECT_FALSE(a.staged || a.no_telemetry || a.no_rules || a.json || a.no_web || a.no_coverage);
    // These test for presence, not for value: a limit given as 0 would count as set and fail.
    EXPECT_FALSE(a.base || a.pr || a.diff_file || a.config || a.task || a.max_rounds || a.graph_max_files);
    EXPECT_TRUE(a.skill_dirs.empty());
}

TEST(ReviewArguments, ConflictsHoldInBothDirections) {
    // Each pair is refused in either order, whichever of the two comes first.
    const std::vector<std::pair<support::Args, support::Args>> pairs = {
        {{"--base", "b"}, {"--pr", "1"}},
        {{"--base", "b"}, {"--diff-file", "d"}},
        {{"--staged"}, {"--pr", "1"}},
        {{"--staged"}, {"--diff-file", "d"}},
        {{"--pr", "1"}, {"--diff-file", "d"}},
        {{"--task", "t"}, {"--base", "b"}},
        {{"--task", "t"}, {"--staged"}},
        {{"--task", "t"}, {"--pr", "1"}},
        {{"--task", "t"}, {"--diff-file", "d"}},
        {{"--task-file", "f"}, {"--task", "t"}},
        {{"--task-file", "f"}, {"--staged"}},
        {{"--system-prompt", "s"}, {"--system-prompt-file", "f"}},
        {{"--append-system-prompt", "s"}, {"--append-system-prompt-file", "f"}},
    };
    for (const auto& [first, second] : pairs) {
        // The first pass keeps the pair as written and the second exchanges it, so a conflict that
        // is noticed in one order only is caught.
        for (bool swap : {false, true}) {
            support::Args args = {"review"};
            const support::Args& a = swap ? second : first;
            const support::Args& b = swap ? first : second;
            args.insert(args.end(), a.begin(), a.end());
            args.insert(args.end(), b.begin(), b.end());
            SCOPED_TRACE(support::shown_args(args));
            ParseError e = support::parsed_error(args);
            // Only the kind and the status are compared for the pairs; the wording has its own
            // test.
            EXPECT_EQ(e.kind, ParseErrorKind::ArgumentConflict);
            EXPECT_EQ(e.exit_status(), kUsageErrorStatus);
        }
    }
}

TEST(ReviewArguments, RefusedLinesGiveTheParserReport) {
    // A string is needed because the expected texts are joined with +, which a string view does
    // not offer for this.
    const std::string more(cli_test_support::kMoreInfo);
    // Reports must match to the last character, and the helper also requires the usage status and
    // stderr. One conflict is named within the sentence, while two are listed on lines of their
    // own. 4294967296 is one above the limit for rounds. The request number takes digits only, so
    // even "+1" is refused. The diff file must be valid UTF-8, unlike the repository and
    // configuration paths accepted above.
    support::expect_refused({
        {{"review", "--staged", "--diff-file", "x"},
         "error: the argument '--staged' cannot be used with '--diff-file <DIFF_FILE>'\n\n"
         "Usage: quorvel review --staged" +
             more},
        {{"review", "--task", "x", "--staged", "--pr", "3"},
         "error: the argument '--task <TASK>' cannot be used with:\n  --staged\n  --pr <PR>\n\n"
         "Usage: quorvel review --task <TASK>" +
             more},
        {{"review", "--skill-dirs", "x"},
         "error: unexpected argument '--skill-dirs' found\n\n  tip: a similar argument exists: '--skill-dir'\n\n"
         "Usage: quorvel review --skill-dir <DIR>" +
             more},
        {{"review", "--max-rounds", "4294967296"},
         "error: invalid value '4294967296' for '--max-rounds <MAX_ROUNDS>': 4294967296 is not in 0..=4294967295" +
             more},
        {{"review", "--pr", "abc"}, "error: invalid value 'abc' for '--pr <PR>': invalid digit found in string" + more},
        {{"review", "--pr=-1"}, "error: invalid value '-1' for '--pr <PR>': invalid digit found in string" + more},
        {{"review", "--pr", "+1"}, "error: invalid value '+1' for '--pr <PR>': invalid digit found in string" + more},
        {{"review", "--model", "a", "--model", "b"},
         "error: the argument '--model <MODEL>' cannot be used multiple times\n\nUsage: quorvel review [OPTIONS]" +
             more},
        {{"review", "--diff-file", "caf\xe9"},
         "error: invalid UTF-8 was detected in one or more arguments\n\nUsage: quorvel review [OPTIONS]" + more},
        // Each occurrence of a repeatable option needs its own value, at the end of the line or not.
        {{"review", "--skill-dir", "a", "--skill-dir"},
         "error: a value is required for '--skill-dir <DIR>' but none was supplied" + more},
        {{"review", "--skill-dir", "a", "--skill-dir", "--json"},
         "error: a value is required for '--skill-dir <DIR>' but none was supplied" + more},
    });
}

}  // namespace
}  // namespace quorvel::cli
