// Permission rules: syntax, tool names, wildcards, match arguments, and decisions over whole calls
// with their explanations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "capabilities/shell/match_arguments.hpp"
#include "capabilities/shell/permission_rules.hpp"
#include "capabilities/shell/permission_settings.hpp"
#include "capabilities/shell/sensitive_paths.hpp"
#include "capabilities/tools/tool_paths.hpp"
#include "config/permissions.hpp"
#include "config/product_dirs.hpp"

namespace quorvel::capabilities::shell::permission_rules {
namespace {

using Texts = std::vector<std::string>;

// Blanks around the text and just inside the outer parentheses are trimmed. The pattern runs from
// the first opening parenthesis to the final closing one, so "Bash(echo (a))" keeps "echo (a)".
// Empty parentheses are an error and not a rule without a pattern.
TEST(PermissionRuleSyntax, ParsesToolAndPatternOrRejectsTheText) {
    struct Case {
        std::string text;
        bool valid;
        std::string tool;
        // nullopt marks a bare tool rule, which places no condition on the arguments.
        std::optional<std::string> pattern;
    };
    const Case cases[] = {
        {"  Bash(npm test:*)  ", true, "bash", "npm test:*"},
        {"Read", true, "readfile", std::nullopt},
        {"*", true, "*", std::nullopt},
        {"apply_patch( src/* )", true, "applypatch", "src/*"},
        {"Bash(echo (a))", true, "bash", "echo (a)"},
        {"Bash()", false, "", std::nullopt},
        {"(x)", false, "", std::nullopt},
        {"Bash(x", false, "", std::nullopt},
        {"Bash x)", false, "", std::nullopt},
        {"", false, "", std::nullopt},
        {"   ", false, "", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto rule = parse_rule(c.text);
        ASSERT_EQ(rule.has_value(), c.valid) << c.text;
        // A rejected text has no rule to look into.
        if (!rule) continue;
        EXPECT_EQ(rule->tool, c.tool) << c.text;
        EXPECT_EQ(rule->pattern, c.pattern) << c.text;
        // Parsing leaves the source unset; whoever loads the rule fills it in.
        EXPECT_FALSE(rule->source) << c.text;
    }
    // Rejected texts are kept exactly as written, the deny list's first.
    const PermissionRules rules({"Read", "Bash()", "  "}, {"Bash x)", "Write", "(x)"});
    EXPECT_EQ(rules.invalid(), (Texts{"Bash x)", "(x)", "Bash()", "  "}));
    // One of the three texts in each list is well formed, and only that one becomes a rule.
    EXPECT_EQ(rules.allow().size(), 1u);
    EXPECT_EQ(rules.deny().size(), 1u);
}

// Case is folded, also beyond ASCII, and underscores are dropped while hyphens stay. Known aliases
// then map to one name, so "ls" and "List" both end as "listdirectory". Rules and calls can be
// compared only once both have gone through this.
TEST(PermissionRuleSyntax, ToolNamesNormaliseThroughTheAliases) {
    const std::pair<std::string, std::string> cases[] = {
        {"read_file", "readfile"},   {"Read", "readfile"},          {"READ_FILE", "readfile"},
        {"write", "writefile"},      {"Edit", "editfile"},          {"ls", "listdirectory"},
        {"List", "listdirectory"},   {"MultiEdit", "paralleleditfiles"}, {"parallel_edit", "paralleleditfiles"},
        {"Shell", "bash"},           {"Terminal", "bash"},          {"PowerShell", "pwsh"},
        {"todo", "todowrite"},       {"bash_start", "bashstart"},   {"apply_patch", "applypatch"},
        {"web-fetch", "web-fetch"},  {"ÜBER_Tool", "übertool"},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(normalize_tool_name(name), want) << name;
    // This check takes names as the tools themselves report them and does not resolve aliases,
    // hence the false for "PowerShell".
    EXPECT_TRUE(is_powershell_tool("pwsh"));
    EXPECT_TRUE(is_powershell_tool("pwsh_start"));
    EXPECT_FALSE(is_powershell_tool("PowerShell"));
}

// A pattern must cover the whole text and is case-sensitive. "*" stands for any run of characters,
// including none and including slashes, and "?" for exactly one character.
TEST(PermissionRuleMatching, WildcardsAndPrefixForm) {
    struct Case {
        std::string pattern;
        std::string text;
        bool want;
    };
    // "rm *" does not match a bare "rm", because the blank before the star is part of the pattern.
    // The prefix form checked below the table lifts that limit: "npm test:*" takes the command
    // both alone and with arguments.
    const Case cases[] = {
        {"rm *", "rm -rf build", true},
        {"rm *", "rm *.log", true},
        {"rm *", "rm", false},
        {"git status", "git status", true},
        {"git status", "git status -s", false},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"a*b", "a*xb", true},  // a "*" in the text never turns the pattern's "*" into a literal
        {"a**", "a", true},
        {"*.rs", "src/ü.rs", true},
        {"?", "ü", true},  // one character, not one byte
        {"Rm *", "rm x", false},
        {"*x*y", "axbxcy", true},
        {"", "", true},
        {"", "a", false},
    };
    for (const Case& c : cases) EXPECT_EQ(wildcard_match(c.pattern, c.text), c.want) << c.pattern << " / " << c.text;

    const auto prefix = parse_rule("Bash(npm test:*)");
    EXPECT_TRUE(prefix->matches("bash", {"npm test -- --watch"}));
    EXPECT_TRUE(prefix->matches("bash", {"npm test"}));
    EXPECT_FALSE(prefix->matches("bash", {"npm install"}));
    // With nothing to match against, a rule with a pattern never applies, while the bare tool
    // rules below still do.
    EXPECT_FALSE(prefix->matches("bash", {}));
    EXPECT_FALSE(prefix->matches("read_file", {"npm test"}));
    for (const char* name : {"Bash", "bash", "shell", "Terminal"}) EXPECT_TRUE(parse_rule(name)->matches("bash", {}));
    EXPECT_TRUE(parse_rule("Read")->matches("read_file", {}));
    EXPECT_TRUE(parse_rule("*")->matches("anything_at_all", {}));
    EXPECT_FALSE(parse_rule("*(x)")->matches("anything_at_all", {}));
}

// Each path is offered resolved against the working directory and as it was written, and each of
// these with its separators swapped first and then unchanged. Texts that come out equal are listed
// once. The expected order is part of the check, since the vectors are compared element by
// element.
TEST(PermissionMatchArguments, PathsResolveAndAppearWithBothSeparators) {
    const std::filesystem::path cwd = "/work/proj";
    struct Case {
        std::string tool;
        std::string arguments;
        Texts want;
    };
    const Case cases[] = {
        {"read_file", R"({"file_path":"src/a.rs"})",
         {"\\work\\proj\\src\\a.rs", "/work/proj/src/a.rs", "src\\a.rs", "src/a.rs"}},
        {"read_file", R"({"path":"/etc/hosts"})", {"\\etc\\hosts", "/etc/hosts"}},
        {"read_file", R"({"path":"C:\\x\\y.txt"})", {"C:/x/y.txt", "C:\\x\\y.txt"}},
        {"grep", R"({"pattern":"TODO","path":"/a"})", {"\\a", "/a", "\\work\\proj\\TODO", "/work/proj/TODO", "TODO"}},
        {"apply_patch", R"({"file_paths":["/a/b",7,"c"]})", {"\\a\\b", "/a/b", "\\work\\proj\\c", "/work/proj/c", "c"}},
        {"parallel_edit_files", R"({"files":[{"path":"/p","file_path":"/f"},{"file_path":"/g"},"x"]})",
         {"\\p", "/p", "\\f", "/f", "\\g", "/g"}},
        {"bash", R"({"command":"git   status  # check"})", {"git status"}},
        {"pwsh", R"({"command":"  Get-Item  x ; rm y  "})", {"Get-Item  x ; rm y"}},
        {"bash", R"({"command":7})", {}},
        {"read_file", R"({"file_path":)", {}},
        {"read_file", R"(["src/a.rs"])", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(match_arguments(c.tool, c.arguments, cwd), c.want) << c.arguments;
}

// One row of the decision tables, run by expect_decisions.
struct Decision {
    // Only the pointer is kept, so it must refer to text that outlives the row, such as a literal.
    const char* name;
    Texts allow;
    Texts deny;
    std::string tool;
    std::string arguments;
    PermissionDecision want;
    // The complete explanation, compared exactly. Its lines come in a fixed order: matching deny
    // rule, matching allow rule, then the reason why the call is not granted.
    std::string explain;
};

// Wraps a command as the JSON arguments of a shell call. Only quotes, backslashes and line feeds
// are escaped, so a command with any other control character would give invalid JSON.
std::string shell_call(const std::string& command) {
    std::string escaped;
    for (char c : command) {
        // Adds just the backslash; the character itself follows at the end of the loop body.
        if (c == '"' || c == '\\') escaped.push_back('\\');
        if (c == '\n') {
            escaped += "\\n";
            // Skips the push below, as a raw line feed is not allowed inside a JSON string.
            continue;
        }
        escaped.push_back(c);
    }
    return "{\"command\":\"" + escaped + "\"}";
}

constexpr auto kDeny = PermissionDecision::Deny;
constexpr auto kAllow = PermissionDecision::Allow;
constexpr auto kUndecided = PermissionDecision::Undecided;
// Shown for rules that carry no source of their own, as is the case for those built from plain
// texts.
const std::string kStartup = " [startup configuration / injected rules]";
const std::string kNone(kNoRuleExplanation);

// Runs the decision and its explanation separately on the same input, so a row fails if the two
// drift apart. Relative paths in the rows are resolved against "/work/proj".
void expect_decisions(const std::vector<Decision>& cases) {
    const sensitive_path::SensitivePaths sensitive(config::ProductDirs{});
    const std::filesystem::path cwd = "/work/proj";
    for (const Decision& c : cases) {
        const PermissionRules rules(c.allow, c.deny);
        EXPECT_EQ(rules.evaluate(sensitive, c.tool, c.arguments, cwd), c.want) << c.name;
        EXPECT_EQ(rules.explain(sensitive, c.tool, c.arguments, cwd), c.explain) << c.name;
    }
}

// The line is split into simple commands. A deny rule needs to match only one of them and beats
// any allow rule. An allow needs every command covered, except that read-only ones may ride along:
// "cat a.txt | grep b" passes under Bash(cat *), but "grep b" alone stays undecided because no
// allow rule matched anything. Sensitive arguments keep even a bare Bash rule from granting the
// call.
TEST(PermissionRulesEvaluate, ShellCalls) {
    // Deny patterns meet the words bash would run, without quotes, assignments, redirections or
    // prefixes: "sudo -u bob env A=1 rm x" is judged as "rm x". When the line cannot be split, the
    // program name is computed or the arguments come as an array, each deny rule with a pattern
    // for that tool refuses the call, since a match cannot be ruled out. Deny rules for other
    // tools do not, which is why Read(x) is missing from the message for bash_start.
    expect_decisions({
        {"no rules decide nothing", {}, {}, "bash", shell_call("rm -rf /"), kUndecided,
         "No project/user allow rule covers: rm -rf /"},
        {"no rules still name an ineligible structure", {}, {}, "bash", shell_call("echo $(date)"), kUndecided,
         "Shell structure is not eligible for composed command grants."},
        {"a bare tool rule covers every command", {"Shell"}, {}, "bash", shell_call("make && ./run.sh"), kAllow,
         "allow: Shell" + kStartup},
        {"prefix form with arguments", {"Bash(npm test:*)"}, {}, "bash", shell_call("npm test -- --watch"), kAllow,
         "allow: Bash(npm test:*)" + kStartup},
        {"prefix form alone", {"Bash(npm test:*)"}, {}, "bash", shell_call("npm test"), kAllow,
         "allow: Bash(npm test:*)" + kStartup},
        {"exact rule, other command", {"Bash(git status)"}, {}, "bash", shell_call("git status -s"), kUndecided,
         "No project/user allow rule covers: git status -s"},
        {"exact rule covers the whole line", {"Bash(git status)"}, {}, "bash", shell_call("git  status"), kAllow,
         "allow: Bash(git status)" + kStartup},
        {"one command left uncovered", {"Bash(git status)"}, {}, "bash", shell_call("git status; rm x"), kUndecided,
         "allow: Bash(git status)" + kStartup + "\nNo project/user allow rule covers: rm x"},
        {"read-only commands pass beside a covered one", {"Bash(cat *)"}, {}, "bash", shell_call("cat a.txt | grep b"),
         kAllow, "allow: Bash(cat *)" + kStartup},
        {"read-only alone is not allowed by rules", {"Bash(cat *)"}, {}, "bash", shell_call("grep b"), kUndecided,
         kNone},
        {"deny finds a command inside a list", {"Bash"}, {"Bash(rm *)"}, "bash", shell_call("echo hi && rm -rf build"),
         kDeny, "deny: Bash(rm *)" + kStartup + "\nallow: Bash" + kStartup},
        {"deny keeps expansion arguments", {}, {"Bash(rm $DIR)"}, "bash", shell_call("FOO=1 rm $DIR > log"), kDeny,
         "deny: Bash(rm $DIR)" + kStartup},
        {"deny sees the name bash runs", {}, {"Bash(rm -rf *)"}, "bash", shell_call("\\rm -rf x; /bin/'rm' \"-rf\" y"),
         kDeny, "deny: Bash(rm -rf *)" + kStartup},
        {"deny sees through command prefixes", {}, {"Bash(rm *)"}, "bash", shell_call("sudo -u bob env A=1 rm x"),
         kDeny, "deny: Bash(rm *)" + kStartup},
        {"an unreadable line fails closed", {}, {"Bash(rm *)"}, "bash", shell_call("ls\necho \"open"), kDeny,
         "The shell command could not be split into simple commands, so deny rules with a pattern refuse it: "
         "Bash(rm *)"},
        {"a computed program name fails closed", {}, {"*(rm *)", "Read(x)"}, "bash_start", shell_call("$RM -rf x"),
         kDeny,
         "The shell command could not be split into simple commands, so deny rules with a pattern refuse it: "
         "*(rm *)"},
        {"arguments by position fail closed", {"Bash"}, {"Bash(rm *)"}, "bash", R"(["rm -rf build"])", kDeny,
         "allow: Bash" + kStartup + "\nThe arguments are given by position, so deny rules with a pattern refuse them: "
         "Bash(rm *)"},
        {"a file by position fails closed", {}, {"Read(/w/secret/*)"}, "read_file", R"(["/w/secret/key"])", kDeny,
         "The arguments are given by position, so deny rules with a pattern refuse them: Read(/w/secret/*)"},
        {"a PowerShell line by position meets the bash rules", {}, {"Bash(rm *)"}, "pwsh", R"(["rm x"])", kDeny,
         "The arguments are given by position, so deny rules with a pattern refuse them: Bash(rm *)"},
        {"an unreadable line without pattern deny rules", {"Bash(ls)"}, {"Read"}, "bash", shell_call("ls\necho \"open"),
         kUndecided, "Shell structure is not eligible for composed command grants."},
        {"a loop is not granted", {"Bash(make *)"}, {}, "bash", shell_call("for f in a b; do make $f; done"),
         kUndecided, "Shell structure is not eligible for composed command grants."},
        {"a numeric loop is granted", {"Bash(make test)"}, {}, "bash",
         shell_call("for i in 1 2 3; do make test; done"), kAllow, "allow: Bash(make test)" + kStartup},
        {"sensitive arguments are never allowed", {"Bash"}, {}, "bash", shell_call("cat ~/.ssh/id_rsa"), kUndecided,
         "allow: Bash" + kStartup +
             "\nSensitive arguments require a separate safety approval; allow rules do not bypass it."},
        {"blank command", {"Bash(rm *)"}, {"Bash(rm *)"}, "bash", shell_call("  "), kUndecided,
         "Shell structure is not eligible for composed command grants."},
    });
}

TEST(PermissionRulesEvaluate, APrefixBeforeManyWordsIsNotListedButFailsClosed) {
    // Every suffix of 100,000 words would be a text of its own: far too many bytes to list.
    std::string line = "env";
    // Makes 3 + 2 * 100000 = 200003 bytes. Listing every suffix would take about 2 + 4 + ... +
    // 200000 bytes, some ten billion.
    for (int i = 0; i < 100000; ++i) line += " a";
    const sensitive_path::SensitivePaths sensitive(config::ProductDirs{});
    // The rm behind the long run of words cannot be reached by listing, so the denial comes from
    // failing closed.
    const PermissionRules deny({}, {"Bash(rm *)"});
    EXPECT_EQ(deny.evaluate(sensitive, "bash", shell_call(line + " rm x"), "/w"), kDeny);
    // The deny list is not empty, but its only rule is for another tool. The same oversized line
    // is therefore not refused and can still be allowed.
    const PermissionRules allow({"Bash(env *)"}, {"Read(x)"});
    EXPECT_EQ(allow.evaluate(sensitive, "bash", shell_call(line), "/w"), kAllow);
}

// Deny rules written for bash also stop the matching PowerShell tool, but allow rules do not cross
// over: only "allow: pwsh" is listed in the first row, not Bash. Even that matching rule does not
// grant the call, so a pwsh call ends as denied or undecided.
TEST(PermissionRulesEvaluate, PowerShellCalls) {
    // Statements end at semicolons, pipes, "&&" and line feeds, but not inside quotes. "Write-Host
    // 'a;b' ; Get-Item x | rm -rf build" gives three statements, and the last one meets Bash(rm
    // *).
    expect_decisions({
        {"allow rules never allow pwsh", {"pwsh", "Bash"}, {}, "pwsh", shell_call("Get-Item x"), kUndecided,
         "allow: pwsh" + kStartup + "\nShell structure is not eligible for composed command grants."},
        {"a bash deny rule stops pwsh", {}, {"Bash(rm *)"}, "pwsh", shell_call("rm -rf build"), kDeny,
         "deny: Bash(rm *)" + kStartup},
        {"each statement is checked", {}, {"Bash(rm *)"}, "pwsh",
         shell_call("Write-Host 'a;b' ; Get-Item x | rm -rf build"), kDeny,
         "deny: Bash(rm *)" + kStartup},
        {"splits at && and line feeds", {}, {"pwsh(del *)"}, "pwsh", shell_call("cd x && echo \"a&&b\"\ndel y"),
         kDeny, "deny: pwsh(del *)" + kStartup},
        {"bash_start rules stop pwsh_start", {}, {"bash_start(rm *)"}, "pwsh_start", shell_call("rm x"), kDeny,
         "deny: bash_start(rm *)" + kStartup},
        {"quoted separators do not split", {}, {"Bash(rm *)"}, "pwsh", shell_call("echo 'x; rm y'"), kUndecided,
         "Shell structure is not eligible for composed command grants."},
    });
}

// For tools that touch several files, one denied path is enough to refuse the call, while an allow
// needs every path covered. An apply_patch call without any path is not allowed even by a bare
// rule, as there is nothing that could be shown to be covered.
TEST(PermissionRulesEvaluate, FileCalls) {
    // The explanation can list a matching allow rule although the call stays undecided, as with
    // the sensitive and the partly covered rows. Broken JSON yields no texts to match, so Read(*)
    // applies neither as allow nor as deny; this differs from arguments given by position, which
    // pattern deny rules refuse.
    expect_decisions({
        {"relative path against an absolute rule", {"Read(/work/proj/src/*)"}, {}, "read_file",
         R"({"file_path":"src/a.rs"})", kAllow, "allow: Read(/work/proj/src/*)" + kStartup},
        {"backslash rule", {"Read(src\\*)"}, {}, "read_file", R"({"file_path":"src/a.rs"})", kAllow,
         "allow: Read(src\\*)" + kStartup},
        {"no allow rule matches", {"Read(docs/*)"}, {}, "read_file", R"({"file_path":"src/a.rs"})", kUndecided, kNone},
        {"sensitive path is never allowed but can be denied", {"Read"}, {"Read(*id_rsa)"}, "read_file",
         R"({"file_path":"/home/u/.ssh/id_rsa"})", kDeny,
         "deny: Read(*id_rsa)" + kStartup + "\nallow: Read" + kStartup +
             "\nSensitive arguments require a separate safety approval; allow rules do not bypass it."},
        {"sensitive path undecided", {"Read"}, {}, "read_file", R"({"file_path":"/home/u/.ssh/config"})", kUndecided,
         "allow: Read" + kStartup +
             "\nSensitive arguments require a separate safety approval; allow rules do not bypass it."},
        {"every tool rule", {"*"}, {}, "web_fetch", R"({"url":"https://x"})", kAllow, "allow: *" + kStartup},
        {"invalid JSON keeps pattern rules from matching", {"Read(*)"}, {"Read(*)"}, "read_file", "{", kUndecided,
         kNone},
        {"apply_patch needs every path covered", {"apply_patch(src/*)"}, {}, "apply_patch",
         R"({"file_paths":["src/a","docs/b"]})", kUndecided, "allow: apply_patch(src/*)" + kStartup},
        {"apply_patch with every path covered", {"apply_patch(src/*)"}, {}, "apply_patch",
         R"({"file_paths":["src/a","src/b"]})", kAllow, "allow: apply_patch(src/*)" + kStartup},
        {"apply_patch with no paths", {"apply_patch"}, {}, "apply_patch", R"({"file_paths":[]})", kUndecided,
         "allow: apply_patch" + kStartup},
        {"multi-file edit: deny sees every file", {}, {"parallel_edit_files(*passwd)"}, "parallel_edit_files",
         R"({"files":[{"file_path":"src/a"},{"path":"/etc/passwd"}]})", kDeny,
         "deny: parallel_edit_files(*passwd)" + kStartup},
        {"multi-file edit: one covered file does not allow the rest", {"parallel_edit_files(/work/proj/src/*)"}, {},
         "parallel_edit_files", R"({"files":[{"file_path":"src/a"},{"path":"/etc/hosts"}]})", kUndecided,
         "allow: parallel_edit_files(/work/proj/src/*)" + kStartup},
        {"multi-file edit: every file covered", {"MultiEdit(/work/proj/src/*)"}, {}, "parallel_edit_files",
         R"({"files":[{"file_path":"src/a"},{"path":"src/b"}]})", kAllow,
         "allow: MultiEdit(/work/proj/src/*)" + kStartup},
    });
}

// "." and ".." steps, doubled separators and the home folder written out or as "~" are judged as the
// one path they name, so a deny rule cannot be walked around and an allow rule cannot be climbed out of.
TEST(PermissionRulesEvaluate, PathsAreJudgedAsThePathTheyName) {
    const auto home = tools::home_dir();
    // The rows are built from the real home folder of whoever runs the test. With "/" as home, the
    // joined paths would start with a doubled separator and no longer be the plain spelling.
    if (!home || home->string() == "/") GTEST_SKIP() << "no home folder";
    const std::string h = home->string();
    // The explanation repeats the rule as it was written, with "~" not expanded.
    const std::string read_deny = "deny: Read(~/private/**)" + kStartup;
    const std::string edit_deny = "deny: Edit(/etc/*)" + kStartup;
    std::vector<Decision> cases;
    // All of these name the same file; for instance, the step into "x" and back out cancels
    // itself. They share a fixed row name because each path is a temporary string.
    for (const std::string& path : {h + "/private/key", h + "/x/../private/key", h + "//private/./key",
                                    std::string("~//private/key"), std::string("~\\private\\key")})
        cases.push_back({"home folder", {}, {"Read(~/private/**)"}, "read_file",
                         nlohmann::json{{"file_path", path}}.dump(), kDeny, read_deny});
    // From "/work/proj", "../../etc/passwd" climbs two levels to the root and lands on
    // "/etc/passwd". The JSON library escapes the backslashes, so the last path arrives as
    // written.
    for (const char* path : {"/etc/../etc/passwd", "//etc/passwd", "/./etc/passwd", "../../etc/passwd",
                             "/etc//passwd", "\\etc\\passwd"})
        cases.push_back({path, {}, {"Edit(/etc/*)"}, "edit_file", nlohmann::json{{"file_path", path}}.dump(), kDeny,
                         edit_deny});
    for (const char* path : {"src/../../etc/passwd", "src/../secret", "src\\..\\..\\x", "/work/proj/src/../x"})
        cases.push_back({path, {"Edit(src/*)", "Edit(/work/proj/src/*)"}, {}, "edit_file",
                         nlohmann::json{{"file_path", path}}.dump(), kUndecided, kNone});
    // The counterpart: a harmless "./" must not cost a path its grant.
    cases.push_back({"./ in front", {"Edit(src/*)"}, {}, "edit_file", R"({"file_path":"./src/a"})", kAllow,
                     "allow: Edit(src/*)" + kStartup});
    expect_decisions(cases);
}

// A rule with a source shows it in brackets in place of the startup text.
TEST(PermissionRulesEvaluate, SourcesNameWhereARuleCameFrom) {
    auto rule = *parse_rule("Bash(rm *)");
    rule.source = "project settings";
    // The vector types are spelled out to pick the constructor for parsed rules, since there is
    // also one taking plain texts.
    const PermissionRules rules(std::vector<PermissionRule>{}, std::vector<PermissionRule>{rule});
    const sensitive_path::SensitivePaths sensitive(config::ProductDirs{});
    EXPECT_EQ(rules.explain(sensitive, "bash", shell_call("rm x"), "/w"), "deny: Bash(rm *) [project settings]");
}

// A malformed rule does not stop the loading; the valid rule beside it in each list stays in
// force.
TEST(PermissionSettings, MalformedConfiguredRulesAreLeftOutWithAWarningEach) {
    config::PermissionsConfig config;
    config.allow = {"Bash(git *)", "Bash(x"};
    config.deny = {"Bash(rm *)", ""};
    const PermissionSettings settings = load_permission_rules(config);
    EXPECT_EQ(settings.rules->allow().size(), 1u);
    EXPECT_EQ(settings.rules->deny().size(), 1u);
    // Warnings for the deny list come first. The first message has two blanks after "rule" because
    // the malformed text it quotes is empty.
    EXPECT_EQ(settings.warnings,
              (Texts{"[permissions] ignoring malformed rule  (expected `Tool` or `Tool(pattern)`, e.g. `Bash(git *)`)",
                     "[permissions] ignoring malformed rule Bash(x (expected `Tool` or `Tool(pattern)`, e.g. "
                     "`Bash(git *)`)"}));
}

}  // namespace
}  // namespace quorvel::capabilities::shell::permission_rules
