// The command classes the execution restriction judges.
#include "coding/policy_rows/command_class.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "capabilities/shell/deny_texts.hpp"
#include "capabilities/shell/syntax_tree.hpp"
#include "coding/runtime/restriction.hpp"

namespace quorvel::coding::policy_rows {

namespace command_class_detail {

using capabilities::shell::permission_rules::SimpleCommand;
namespace bits = command_class_bits;

constexpr std::array<std::string_view, 18> kScriptKeys{
    "bash", "sh", "zsh", "fish", "cmd", "powershell", "pwsh", "python", "python3",
    "node", "ruby", "perl", "eval", "source", "call", "xargs", "npx", "deno",
};
constexpr std::array<std::string_view, 8> kScriptSuffixes{".sh", ".bat", ".cmd", ".ps1", ".py", ".js", ".rb", ".pl"};
constexpr std::array<std::string_view, 15> kAlwaysBuildKeys{
    "gradle", "gradlew", "mvn", "mvnw", "make", "cmake", "ninja", "msbuild",
    "rustc", "gcc", "g++", "clang", "clang++", "tsc", "javac",
};

template <std::size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& words) {
    for (std::string_view w : words)
        if (w == word) return true;
    return false;
}

std::string_view strip_quote_marks(std::string_view word) {
    while (!word.empty() && (word.front() == '\'' || word.front() == '"')) word.remove_prefix(1);
    while (!word.empty() && (word.back() == '\'' || word.back() == '"')) word.remove_suffix(1);
    return word;
}

// What follows the last '/' once every '\' reads as '/', ASCII letters lowered.
std::string last_component_lowered(std::string_view program) {
    std::string path(program);
    for (char& c : path)
        if (c == '\\') c = '/';
    const std::size_t slash = path.rfind('/');
    return text::ascii_lower(slash == std::string::npos ? path : path.substr(slash + 1));
}

std::string key_of(std::string name) {
    for (std::string_view ext : {".exe", ".bat", ".cmd"})
        if (name.ends_with(ext)) {
            name.resize(name.size() - ext.size());
            break;
        }
    const std::size_t first = name.find_first_not_of('.');
    return first == std::string::npos ? std::string() : name.substr(first);
}

struct ClassifiedWords {
    std::vector<std::string> args;
    // An argument bash expands at run time (`cargo $T`) could be any of the words asked about.
    bool dynamic = false;
    bool any(std::initializer_list<std::string_view> words) const {
        if (dynamic) return true;
        for (const std::string& arg : args)
            for (std::string_view w : words)
                if (arg == w) return true;
        return false;
    }
};

std::uint8_t build_and_test_bits(const std::string& key, const ClassifiedWords& a) {
    std::uint8_t out = 0;
    auto set = [&out](bool build, bool test) {
        if (build) out |= bits::kBuild;
        if (test) out |= bits::kTest;
    };
    if (key == "cargo") {
        set(a.any({"build", "check", "clippy", "run", "bench", "install"}), a.any({"test", "bench"}));
    } else if (key == "npm" || key == "pnpm" || key == "yarn" || key == "bun") {
        set(a.any({"run", "build", "compile", "lint", "check"}), a.any({"test"}));
    } else if (one_of(key, kAlwaysBuildKeys)) {
        const bool java = key == "gradle" || key == "gradlew" || key == "mvn" || key == "mvnw";
        // `make test`, `make check` and a `test` target run the project's tests.
        const bool native = key == "make" || key == "ninja" || key == "cmake";
        set(true, (java && a.any({"test"})) || (native && a.any({"test", "check"})));
    } else if (key == "pytest") {
        set(false, true);
    } else if (key == "go") {
        set(a.any({"build", "run"}), a.any({"test", "bench"}));
    } else if (key == "dotnet") {
        set(a.any({"build"}), a.any({"test"}));
    } else if (key == "eval" || key == "call" || key == "xargs") {
        set(a.any({"build", "check"}), a.any({"test", "pytest"}));
    } else {
        const bool build = key.find("build") != std::string::npos || key.find("compile") != std::string::npos ||
                           key.find("check") != std::string::npos;
        set(build, key.find("test") != std::string::npos);
    }
    return out;
}

std::string command_of(std::string_view arguments) {
    const nlohmann::json parsed = nlohmann::json::parse(arguments, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object()) return {};
    auto it = parsed.find("command");
    return it != parsed.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The restriction bit that forbids every shell command, whatever it runs.
constexpr std::uint8_t kAnyCommandBit = 8;
constexpr std::uint8_t kJudgedBits = runtime::restriction::kNoCommands;

bool forbidden(std::uint8_t cls, std::uint8_t restriction) {
    return (cls & restriction & (bits::kBuild | bits::kTest)) != 0 ||
           ((restriction & runtime::restriction::kNoScripts) != 0 && (cls & bits::kScript) != 0);
}

bool forbidden_words(const std::vector<std::string>& words, std::size_t from, std::uint8_t restriction) {
    if (from >= words.size()) return false;
    SimpleCommand simple{words[from], {words.begin() + static_cast<std::ptrdiff_t>(from) + 1, words.end()}};
    return forbidden(command_class(simple), restriction);
}

std::vector<std::string> blank_separated(std::string_view line) {
    std::vector<std::string> words;
    for (std::string_view rest = line; !rest.empty();) {
        const std::size_t start = rest.find_first_not_of(" \t\r\n\v\f");
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        const std::size_t end = std::min(rest.find_first_of(" \t\r\n\v\f"), rest.size());
        words.emplace_back(rest.substr(0, end));
        rest.remove_prefix(end);
    }
    return words;
}

// Bash runs more than the words as written: the name with its quoting removed (`c\argo`,
// `'car'go`), the command after a prefix (`env`, `sudo`, `time`), the script handed to `bash -c`
// or `eval`. Each such reading is judged too; a program named at run time (`$C test`) could be
// anything, so it is refused.
bool bash_readings_forbidden(const std::string& command, std::uint8_t restriction) {
    const auto tree = capabilities::shell::bash_syntax::parse_bash(command);
    if (!tree) return true;
    const auto texts = capabilities::shell::permission_rules::shell_deny_texts(*tree);
    if (!texts) return true;
    for (const std::string& line : *texts)
        if (forbidden_words(blank_separated(line), 0, restriction)) return true;
    return false;
}

// PowerShell runs a text handed to `iex`, `&` or `cmd /c` as a command; any word of a statement
// may start what runs, so every one is judged as a program with the words after it.
bool powershell_readings_forbidden(const std::string& command, std::uint8_t restriction) {
    for (const std::string& statement : capabilities::shell::permission_rules::powershell_statements(command)) {
        const std::vector<std::string> words = blank_separated(statement);
        for (std::size_t i = 0; i < words.size(); ++i)
            if (forbidden_words(words, i, restriction)) return true;
    }
    return false;
}

}  // namespace command_class_detail

std::uint8_t command_class(const capabilities::shell::permission_rules::SimpleCommand& command) {
    using namespace command_class_detail;
    const std::string_view program = strip_quote_marks(command.name);
    const std::string last = last_component_lowered(program);
    const std::string key = key_of(last);
    ClassifiedWords words;
    words.args.reserve(command.args.size());
    for (const std::string& arg : command.args) {
        words.args.push_back(text::ascii_lower(strip_quote_marks(arg)));
        if (words.args.back().find_first_of("$`") != std::string::npos) words.dynamic = true;
    }

    std::uint8_t cls = 0;
    bool script = program.find_first_of("/\\") != std::string_view::npos || one_of(key, kScriptKeys);
    for (std::string_view suffix : kScriptSuffixes)
        if (last.ends_with(suffix)) script = true;
    if (script) cls |= bits::kScript;
    cls |= build_and_test_bits(key, words);
    // `python3 -m pytest` runs the module as its program: it builds or tests as that program would.
    if (key.starts_with("python")) {
        for (std::size_t i = 0; i + 1 < command.args.size(); ++i) {
            if (strip_quote_marks(command.args[i]) != "-m") continue;
            SimpleCommand module{command.args[i + 1], {command.args.begin() + static_cast<std::ptrdiff_t>(i) + 2,
                                                       command.args.end()}};
            cls |= command_class(module) & (bits::kBuild | bits::kTest);
            break;
        }
    }
    return cls;
}

bool is_judged_shell_tool(std::string_view tool) {
    return tool == "bash" || tool == "bash_start" || tool == "pwsh" || tool == "pwsh_start";
}

bool restriction_refuses(const kernel::ToolCall& call, std::uint8_t restriction) {
    using namespace command_class_detail;
    if (!is_judged_shell_tool(call.name)) return false;
    const std::string command = command_of(call.arguments);
    if ((restriction & kAnyCommandBit) != 0) return true;
    // The no-verification bit alone forbids no command here.
    if ((restriction & kJudgedBits) == 0) return false;
    // An empty command runs nothing.
    if (text::trim(command).empty()) return false;
    const auto commands = capabilities::shell::permission_rules::parse_shell_commands(command);
    if (!commands) return true;
    for (const SimpleCommand& simple : *commands)
        if (forbidden(command_class(simple), restriction)) return true;
    if (bash_readings_forbidden(command, restriction)) return true;
    return (call.name == "pwsh" || call.name == "pwsh_start") && powershell_readings_forbidden(command, restriction);
}

}  // namespace quorvel::coding::policy_rows
