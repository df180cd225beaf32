// Credential literals, credential names and environment readers in shell commands.
#include "capabilities/shell/credentials.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <re2/re2.h>

#include "base/text.hpp"
#include "capabilities/shell/shell_commands.hpp"

namespace quorvel::capabilities::shell::credential_bash_gate {

namespace detail {

// RE2 has no extended syntax, so the alternatives are written out on one line each:
// a bearer authorization header; an API-key header; a user option user:secret; a
// credential-named field assignment. The capture is the value up to a quote, a blank or a
// shell or bracket delimiter.
constexpr const char* kCredentialLiteral =
    "(?:"
    "authorization\\s*:\\s*bearer"
    "|x-api-key\\s*:"
    "|(?:^|\\s)(?:-u|--user)\\s+[\"']?[^\\s:\"']+:"
    "|(?:access_token|private_token|auth_token|api[_-]?key|client_secret|\\bpassword|\\bpasswd|\\bsecret|\\btoken)\\s*="
    ")"
    "\\s*[\"']?([^\\s\"';&|)\\]}]*)";

// Compared with a whole lower-cased word, so `TOKEN` matches and `tokens` does not.
constexpr std::array<std::string_view, 11> kExactNames = {
    "tok", "token", "auth", "authorization", "secret", "password", "passwd", "api_key", "apikey", "access_token", "pat"};
// The leading underscore makes the ending a separate part of the name: `GITHUB_TOKEN` matches
// "_token", while `compat` does not match "_pat".
constexpr std::array<std::string_view, 9> kSuffixes = {
    "_token", "_secret", "_password", "_api_key", "_access_key", "_key_id", "_pat", "_webhook", "_webhook_url"};
// Entries must be lower case because they are searched for in the lower-cased command.
constexpr std::array<std::string_view, 5> kEnvReaders = {"os.environ", "process.env", "getenv(", "std::env", "$env:"};

bool is_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

const re2::RE2* compile_credential_literal() {
    re2::RE2::Options options;
    options.set_case_sensitive(false);
    options.set_log_errors(false);
    auto* pattern = new re2::RE2(kCredentialLiteral, options);
    // The pattern is a constant, so a failure to compile is a programming error; stopping here
    // keeps a broken pattern from quietly matching nothing.
    if (!pattern->ok()) {
        std::fputs("credential literal regex is valid\n", stderr);
        std::abort();
    }
    return pattern;
}

}  // namespace detail

const re2::RE2& credential_literal() {
    // Compiled once on first use and never deleted, so the returned reference stays valid even
    // while static objects are being destroyed at exit.
    static const re2::RE2* pattern = detail::compile_credential_literal();
    return *pattern;
}

bool is_credential_name(std::string_view name) {
    const std::string lowered = quorvel::text::ascii_lower(name);
    if (std::find(detail::kExactNames.begin(), detail::kExactNames.end(), lowered) != detail::kExactNames.end())
        return true;
    return std::any_of(detail::kSuffixes.begin(), detail::kSuffixes.end(),
                       [&](std::string_view suffix) { return lowered.ends_with(suffix); });
}

// Splits the text at characters outside letters, digits and underscore and tests each run.
// `$GITHUB_TOKEN` yields GITHUB_TOKEN and matches, while `api-key` yields "api" and "key", neither
// of which is a credential name.
bool mentions_credential_name(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && !detail::is_word_char(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && detail::is_word_char(text[i])) ++i;
        if (i > start && is_credential_name(text.substr(start, i - start))) return true;
    }
    return false;
}

bool exposes_credential_variable(std::string_view command) {
    const std::string lowered = quorvel::text::ascii_lower(command);
    // The reader and the name need not be adjacent: `os.environ` in one place and `GITHUB_TOKEN`
    // in another are enough.
    if (mentions_credential_name(command) &&
        std::any_of(detail::kEnvReaders.begin(), detail::kEnvReaders.end(),
                    [&](std::string_view reader) { return lowered.find(reader) != std::string::npos; }))
        return true;
    std::size_t i = 0;
    while (i < command.size()) {
        const char c = command[i];
        if (c != '$' && c != '%') {
            ++i;
            continue;
        }
        // `start` is at most the command's length, so the `substr` below cannot throw when the
        // sign is the last character.
        std::size_t start = i + 1;
        if (c == '$') {
            if (start < command.size() && command[start] == '{') ++start;
            // Looked up in the lower-cased copy so that `$Env:API_KEY` is handled like
            // `$env:API_KEY`. Offsets are shared between both strings, which relies on lowering
            // keeping the length.
            if (std::string_view(lowered).substr(start, 4) == "env:") start += 4;
        }
        std::size_t end = start;
        while (end < command.size() && detail::is_word_char(command[end])) ++end;
        if (end > start && is_credential_name(command.substr(start, end - start))) return true;
        // Moves at least one character, so a bare `$` cannot stall the loop. The character at
        // `end` is examined again: in `%PATH%TOKEN%` the second `%` also opens a name, and TOKEN
        // is found.
        i = std::max(end, i + 1);
    }
    return false;
}

// Quotes anywhere in the word are dropped: `c'url'` runs curl.
std::string program_base_name(std::string_view word) {
    std::string text;
    for (char c : word)
        if (c != '"' && c != '\'') text.push_back(c);
    // Backslashes become slashes so Windows paths split as well: `C:\Tools\Curl.exe` gives
    // "curl.exe", with its extension kept.
    std::replace(text.begin(), text.end(), '\\', '/');
    const auto slash = text.rfind('/');
    return quorvel::text::ascii_lower(slash == std::string::npos ? text : text.substr(slash + 1));
}

namespace detail {

// Limits the repeated parsing of ever shorter prefixes; when it is used up, the answer is true.
constexpr int kMaxPrefixParses = 8;

bool commands_run_any(const std::vector<permission_rules::SimpleCommand>& commands, const ProgramList& programs) {
    return std::any_of(commands.begin(), commands.end(), [&](const permission_rules::SimpleCommand& simple) {
        const std::string name = program_base_name(simple.name);
        return std::find(programs.begin(), programs.end(), name) != programs.end();
    });
}

}  // namespace detail

// Bash runs the complete lines before a syntax error (`curl ... <newline> )` runs curl), so a command
// line that does not parse is judged by its longest leading run of whole lines that does.
bool runs_any_program(std::string_view command, const ProgramList& programs) {
    auto tree = bash_syntax::parse_bash(command);
    if (!tree) return false;
    if (auto commands = permission_rules::parse_shell_commands(*tree))
        return detail::commands_run_any(*commands, programs);
    // Bash runs a valid line whose words the reader refuses (bytes that are not UTF-8, deep nesting).
    if (!tree->has_error()) return true;
    // Cuts at the last line feed first, so the longest prefix is tried first. For the lines `curl
    // x`, `ls`, `)` the first attempt is the two leading lines, and their programs decide the
    // result.
    std::size_t end = command.rfind('\n');
    for (int tries = 0; end != std::string_view::npos; ++tries) {
        if (tries == detail::kMaxPrefixParses) return true;
        if (auto commands = permission_rules::parse_shell_commands(command.substr(0, end)))
            return detail::commands_run_any(*commands, programs);
        // With `end` at 0, `end - 1` would wrap to npos and the search would start again from the
        // end of the text.
        if (end == 0) break;
        end = command.rfind('\n', end - 1);
    }
    return false;
}

namespace detail {

// Subcommand words that print a stored credential, by program.
struct PrintingCommand {
    std::string_view program;
    std::string_view first;
    std::string_view second;  // empty: any
};
// The words must occur in this order after the program, but others may stand between or before
// them: `aws --profile x configure get y` matches.
constexpr std::array<PrintingCommand, 10> kPrintingCommands = {{
    {"gh", "auth", "token"},
    {"git", "credential", "fill"},
    {"gcloud", "auth", "print-access-token"},
    {"gcloud", "auth", "print-identity-token"},
    {"az", "account", "get-access-token"},
    {"aws", "configure", "get"},
    {"aws", "configure", "export-credentials"},
    {"security", "find-generic-password", ""},
    {"security", "find-internet-password", ""},
    {"kubectl", "config", "view"},
}};

std::string plain_word(std::string_view word) {
    std::string out;
    for (char c : word)
        if (c != '"' && c != '\'' && c != '\\') out.push_back(c);
    return out;
}

// `env` prints the variables when it has only options and assignments; in `env A=1 make` the plain
// word `make` is a program to run, so the answer is false. `set` lists variables only without
// arguments. The final test applies to other programs that name a process's environ file, such as
// `cat /proc/self/environ`.
bool prints_environment(const std::string& program, const std::vector<std::string>& args) {
    if (program == "printenv") return true;
    if (program == "env")
        return std::all_of(args.begin(), args.end(), [](const std::string& a) {
            return a.starts_with("-") || a.find('=') != std::string::npos;
        });
    if (program == "set") return args.empty();
    return std::any_of(args.begin(), args.end(), [](const std::string& a) {
        return a.starts_with("/proc/") && a.ends_with("/environ");
    });
}

bool prints_stored_credential(const std::string& program, const std::vector<std::string>& args) {
    for (const PrintingCommand& entry : kPrintingCommands) {
        if (entry.program != program) continue;
        const auto first = std::find(args.begin(), args.end(), entry.first);
        if (first == args.end()) continue;
        // `first + 1` is valid because `first` is not the end here. An empty second word makes the
        // first one sufficient.
        if (entry.second.empty() || std::find(first + 1, args.end(), entry.second) != args.end()) return true;
    }
    // Covers forms such as `gh auth status --show-token`, where the flag, not a subcommand, causes
    // the printing.
    if (program == "gh" && std::find(args.begin(), args.end(), "auth") != args.end())
        return std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == "-t" || a == "--show-token"; });
    return false;
}

bool has_credential_literal(std::string_view command) {
    re2::StringPiece input(command.data(), command.size());
    re2::StringPiece value;
    // Each match moves `input` forward, so an empty value does not hide a later one: `TOKEN=""
    // PASSWORD=abc` first captures nothing, then "abc".
    while (re2::RE2::FindAndConsume(&input, credential_literal(), &value))
        if (!value.empty()) return true;
    return false;
}

}  // namespace detail

bool exposes_credentials(std::string_view command) {
    // These text checks need no parse, so they also cover lines the command reader refuses.
    if (detail::has_credential_literal(command) || exposes_credential_variable(command)) return true;
    auto commands = permission_rules::parse_shell_commands(command);
    if (!commands) return false;
    return std::any_of(commands->begin(), commands->end(), [](const permission_rules::SimpleCommand& simple) {
        const std::string program = program_base_name(simple.name);
        std::vector<std::string> args;
        args.reserve(simple.args.size());
        // Quotes and backslashes are removed so that `gh "auth" token` compares equal to the plain
        // words in the table.
        for (const std::string& arg : simple.args) args.push_back(detail::plain_word(arg));
        return detail::prints_environment(program, args) || detail::prints_stored_credential(program, args);
    });
}

}  // namespace quorvel::capabilities::shell::credential_bash_gate
