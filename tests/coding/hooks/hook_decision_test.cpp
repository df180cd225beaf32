// Reading hook answers: the JSON decision, the exit-code-2 refusal and its broken-command
// exceptions, matchers, and how the decisions of several hooks add up.
#include "coding/hooks/hook_decision.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::coding::hook_decision_test {

namespace d = kernel::decision;
using cc_hooks::HookAnswer;
using cc_hooks::HookOutput;
using kernel::MiddlewareDecision;

TEST(HookDecision, ParseReadsEveryFieldAndIgnoresWhatIsNotAJsonObject) {
    // No value in `want` means that the output is not a JSON object. That differs from an object
    // with nothing usable in it, which still counts as an answer.
    struct Case {
        std::string out;
        std::optional<HookAnswer> want;
    };
    // `args` and `updated_input` are held as compact JSON text, not as parsed values, so they are
    // compared as strings.
    HookAnswer full;
    full.action = "modify";
    full.decision = "block";
    full.reason = "r";
    full.args = R"({"command":"ls"})";
    full.permission_decision = "deny";
    full.permission_decision_reason = "pr";
    full.updated_input = R"({"a":[1,2]})";
    full.updated_tool_output = "new text";
    full.additional_context = "ctx";
    // A tool output given as an object is kept as its JSON text, `{"k":1}`, while one given as a
    // string is kept as the bare string, `new text` without quotes.
    HookAnswer structured_output;
    structured_output.updated_tool_output = R"({"k":1})";
    // An answer with every field unset is what `{}` gives, and also what is left when each value
    // has the wrong kind. A wrong value drops only itself and does not spoil the whole answer.
    HookAnswer empty_answer;
    const std::vector<Case> cases{
        {"", std::nullopt},
        {"  \n", std::nullopt},
        {"all good", std::nullopt},
        {"[1,2]", std::nullopt},
        {R"("text")", std::nullopt},
        {R"({"action":"modify")", std::nullopt},  // cut off
        {"{}", empty_answer},
        {R"(  {"action":"modify","decision":"block","reason":"r","args":{"command":"ls"},
              "hookSpecificOutput":{"permissionDecision":"deny","permissionDecisionReason":"pr",
              "updatedInput":{"a":[1,2]},"updatedToolOutput":"new text","additionalContext":"ctx"}}
)",
         full},
        {R"({"hookSpecificOutput":{"updatedToolOutput":{"k":1}}})", structured_output},
        // Values of the wrong kind are left out rather than misread.
        {R"({"decision":true,"reason":3,"hookSpecificOutput":"deny"})", empty_answer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(cc_hooks::parse_decision(c.out), c.want);
    }
}

TEST(HookDecision, MergeKeepsTheHigherRankAndTheLaterOnATie) {
    struct Case {
        MiddlewareDecision earlier;
        MiddlewareDecision later;
        MiddlewareDecision want;
    };
    // The rows place Allow above Continue, Ask and Deny above Allow, and Refuse and Replace above
    // Deny. Order matters only between equals: Deny "a" followed by Deny "b" gives "b", while Deny
    // "a" followed by Allow stays Deny "a".
    const std::vector<Case> cases{
        {d::Continue{}, d::Continue{}, d::Continue{}},
        {d::Allow{}, d::Continue{}, d::Allow{}},
        {d::Allow{}, d::Deny{"b"}, d::Deny{"b"}},
        {d::Deny{"a"}, d::Allow{}, d::Deny{"a"}},
        {d::Ask{}, d::Allow{}, d::Ask{}},
        {d::Allow{}, d::Ask{}, d::Ask{}},
        {d::Deny{"a"}, d::Deny{"b"}, d::Deny{"b"}},
        {d::Refuse{"r"}, d::Deny{"b"}, d::Refuse{"r"}},
        {d::Deny{"a"}, d::Replace{"o", "x"}, d::Replace{"o", "x"}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cc_hooks::merge_decision(cases[i].earlier, cases[i].later), cases[i].want);
    }
}

TEST(HookDecision, ExitTwoGivesTheTrimmedOutputUnlessTheCommandIsBroken) {
    // In `want`, an empty string is still a refusal, only one without a text; no value means that
    // the command itself is broken and its exit code 2 must not block anything.
    struct Case {
        std::string out;
        std::string err;
        std::optional<std::string> want;
    };
    // Standard output is the reason if anything is left of it after trimming, otherwise standard
    // error is. So `"  \n"` with `"  denied by policy \n"` gives "denied by policy". The
    // broken-command phrases are looked for only in the text chosen this way, whichever stream it
    // came from.
    const std::vector<Case> cases{
        {"nope\n", "ignored", "nope"},
        {"  \n", "  denied by policy \n", "denied by policy"},
        {"", "", ""},
        {"", "bash: line 1: lintx: command not found\n", std::nullopt},
        {"python3: can't open file '/x/hook.py'", "", std::nullopt},
        {"", "bash: ./hook.sh: cannot execute: required file not found", std::nullopt},
        {"", "ModuleNotFoundError: No module named 'yaml'", std::nullopt},
        {"", "ImportError: cannot import name", std::nullopt},
        // Only the text that would be the reason counts.
        {"refused", "command not found", "refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out + "|" + c.err);
        EXPECT_EQ(cc_hooks::exit_two_reason(c.out, c.err), c.want);
    }
}

TEST(HookDecision, MatchersFitWholeToolNames) {
    struct Case {
        std::optional<std::string> matcher;
        std::string tool;
        bool want;
    };
    // No matcher, an empty one and `*` fit every tool. `*` needs a rule of its own, since it is
    // not a valid expression and would otherwise be taken as a literal name. Anything else must
    // cover the whole name, case included: `file` does not fit `read_file`, and `bash` does not
    // fit `bash_start`.
    const std::vector<Case> cases{
        {std::nullopt, "bash", true},
        {"", "bash", true},
        {"*", "write_file", true},
        {"bash", "bash", true},
        {"bash", "bash_start", false},
        {"bash", "Bash", false},
        {"write_file|edit_file", "edit_file", true},
        {"write_file|edit_file", "read_file", false},
        {"mcp__github__.*", "mcp__github__create_issue", true},
        {"mcp__github__.*", "mcp__gitlab__x", false},
        {"file", "read_file", false},
        // Not a valid expression: only the very name.
        {"bash(", "bash(", true},
        {"bash(", "bash", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.matcher.value_or("<none>") + " " + c.tool);
        EXPECT_EQ(cc_hooks::matcher_matches(c.matcher, c.tool), c.want);
    }
}

TEST(HookDecision, PreToolUseAnswersAndExitCodesBecomeDecisions) {
    struct Case {
        std::string out;
        std::optional<int> exit_code;
        std::string err;
        MiddlewareDecision want;
    };
    // `permissionDecisionReason` comes before the plain `reason`, so the first row gives "pr" and
    // not "r". A block without any reason gets a text built from the tool's name. `approve` and
    // `modify` decide nothing here. Without a JSON answer only exit code 2 blocks; code 1, a
    // missing code and a broken command all let the call continue.
    const std::vector<Case> cases{
        {R"({"hookSpecificOutput":{"permissionDecision":"deny","permissionDecisionReason":"pr"},"reason":"r"})", 0, "",
         d::Deny{"pr"}},
        {R"({"decision":"block","reason":"r"})", 0, "", d::Deny{"r"}},
        {R"({"action":"block"})", 0, "", d::Deny{"blocked by hook (bash)"}},
        // A JSON answer wins over the exit code.
        {R"({"action":"allow"})", 2, "", d::Allow{}},
        {R"({"hookSpecificOutput":{"permissionDecision":"allow"}})", 0, "", d::Allow{}},
        {R"({"hookSpecificOutput":{"permissionDecision":"ask"}})", 0, "", d::Ask{}},
        {R"({"decision":"approve","action":"modify"})", 0, "", d::Continue{}},
        {"nope", 2, "", d::Deny{"nope"}},
        {"", 2, "", d::Deny{"blocked by hook (bash)"}},
        {"", 2, "bash: lintx: command not found", d::Continue{}},
        {"nope", 1, "", d::Continue{}},
        {"", std::nullopt, "", d::Continue{}},
    };
    for (const Case& c : cases) {
        // -1 stands for a missing exit code in the trace only; the output under test gets the
        // optional itself.
        SCOPED_TRACE(c.out + " exit " + std::to_string(c.exit_code.value_or(-1)));
        HookOutput output;
        output.out = c.out;
        output.err = c.err;
        output.exit_code = c.exit_code;
        // The parsed answer and the raw output go in together, because the exit code and standard
        // error count only when there was no JSON answer.
        EXPECT_EQ(cc_hooks::pre_tool_output_decision(cc_hooks::parse_decision(c.out), output, "bash"), c.want);
    }
}

}  // namespace quorvel::coding::hook_decision_test
