// Shell call classification and the middle clip.
#include "coding/runtime/goal_shell_evidence.hpp"

#include <array>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace quorvel::coding::runtime::controllers {

namespace shell_evidence_detail {

// Judges from a tool call's name, arguments and output whether it was a verification run, and
// shortens long texts for the evaluator. is_verification_call puts the rules in order: the tool
// name first, then the command's first word against this list, then verification words anywhere in
// the command, and last the markers in the output. Polls skip the command rules and are judged by
// poll_exit_code alone. The functions share no state and can be called in any order.
constexpr std::array<std::string_view, 8> kNeverVerification = {"echo", "printf", "pwd", "ls",
                                                                 "cat",  "find",   "git", "ps"};
// Compared with whole lowercased words, so "npm run test:unit" matches through "test" but "latest"
// does not. Entries must be lowercase ASCII letters or digits, or they can never match.
constexpr std::array<std::string_view, 15> kVerificationWords = {
    "test", "tests", "pytest", "unittest", "nextest",   "vitest", "jest",        "ctest",
    "build", "typecheck", "tsc", "check",  "lint",      "verify", "verification"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& words, std::string_view word) {
    for (std::string_view candidate : words)
        if (candidate == word) return true;
    return false;
}

// `command`, else `cmd`; a `command` that is present but not a string gives the empty command.
std::string command_of(std::string_view arguments) {
    // Parsing without exceptions turns malformed arguments into a discarded value, which gives the
    // empty command.
    const nlohmann::json args = nlohmann::json::parse(arguments, nullptr, false);
    if (args.is_discarded() || !args.is_object()) return {};
    auto command = args.find("command");
    // "cmd" is consulted only when "command" is absent.
    if (command == args.end()) command = args.find("cmd");
    if (command == args.end() || !command->is_string()) return {};
    return command->get<std::string>();
}

// Returns a view into the caller's text, which must outlive it. For "git status" the scan stops
// with 7 of 10 bytes left, so the first 3, "git", are returned.
std::string_view first_word(std::string_view command) {
    command = text::trim_start(command);
    std::string_view rest = command;
    while (!rest.empty()) {
        const utf8::Decoded decoded = utf8::decode(rest);
        if (text::is_unicode_space(decoded.scalar)) break;
        rest.remove_prefix(decoded.length);
    }
    return command.substr(0, command.size() - rest.size());
}

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Any character that is not an ASCII letter or digit separates words, so "type-check" is read as
// "type" and "check" and matches on the second.
bool has_verification_word(std::string_view command) {
    std::size_t start = 0;
    while (start < command.size()) {
        while (start < command.size() && !is_ascii_alnum(command[start])) ++start;
        std::size_t end = start;
        while (end < command.size() && is_ascii_alnum(command[end])) ++end;
        if (end > start && listed(kVerificationWords, text::ascii_lower(command.substr(start, end - start))))
            return true;
        start = end;
    }
    return false;
}

bool shows_test_markers(std::string_view output) {
    if (output.find("test result:") != std::string_view::npos) return true;
    // Both pieces are required, in any order, because "Ran " alone is common in ordinary output.
    return output.find("Ran ") != std::string_view::npos && output.find(" tests") != std::string_view::npos;
}

std::optional<std::int32_t> parse_int32(std::string_view digits) {
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        // Allows one more than the largest positive value so that -2147483648 can be read; the
        // unsigned form of that number is rejected below. Testing after each digit also keeps the
        // 64-bit value from overflowing on long input.
        if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return std::nullopt;
    }
    if (negative) value = -value;
    if (value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

// UTF-8 bytes of the form 10xxxxxx continue a character and must not begin the tail of a clip.
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace shell_evidence_detail

bool is_shell_tool(std::string_view name) {
    return name == "bash" || name == "bash_start" || name == "bash_poll" || name == "shell" || name == "exec_command";
}

bool is_verification_call(std::string_view tool_name, std::string_view arguments, std::string_view result_text) {
    namespace d = shell_evidence_detail;
    // Starting a background command has no result yet; its later poll is what can count.
    if (!is_shell_tool(tool_name) || tool_name == "bash_start") return false;
    if (tool_name == "bash_poll") return poll_exit_code(result_text).has_value();
    const std::string command = d::command_of(arguments);
    // Must come before the word search: "git commit -m 'fix test'" contains "test" but runs
    // nothing. It also keeps test output that was merely printed with "cat" from counting.
    if (d::listed(d::kNeverVerification, d::first_word(command))) return false;
    if (d::has_verification_word(command)) return true;
    return d::shows_test_markers(result_text);
}

std::optional<std::int32_t> poll_exit_code(std::string_view poll_text) {
    constexpr std::string_view kPrefix = "status: exited (code ";
    while (!poll_text.empty()) {
        const std::size_t end = poll_text.find('\n');
        // Without a newline, end is npos and substr takes all the remaining text.
        const std::string_view line = text::trim(poll_text.substr(0, end));
        poll_text = end == std::string_view::npos ? std::string_view() : poll_text.substr(end + 1);
        if (line.empty()) continue;
        if (!line.starts_with(kPrefix) || !line.ends_with(')') || line.size() < kPrefix.size() + 1)
            return std::nullopt;
        // Cuts out what lies between the prefix and the closing bracket: "status: exited (code
        // -1)" has 24 bytes, the prefix 21, leaving the two characters "-1".
        return shell_evidence_detail::parse_int32(line.substr(kPrefix.size(), line.size() - kPrefix.size() - 1));
    }
    return std::nullopt;
}

std::string clip_middle(std::string_view text, std::size_t max_bytes) {
    // Room set aside for the marker, which takes 11 bytes; it must stay at least as long as the
    // marker or the result could exceed max_bytes.
    constexpr std::size_t kReserved = 32;
    if (text.size() <= max_bytes) return std::string(text);
    if (max_bytes < kReserved) return std::string(utf8::truncate_bytes(text, max_bytes));
    const std::size_t budget = max_bytes - kReserved;
    const std::string_view head = utf8::truncate_bytes(text, budget / 2);
    // The tail gets what the head left of the budget. With 200 bytes and a limit of 100, the
    // budget is 68, the head takes 34 and the tail starts at 166, for 79 bytes with the marker.
    // Moving the start forward past continuation bytes only shortens the tail, so the limit still
    // holds.
    std::size_t tail_start = text.size() - budget + head.size();
    while (tail_start < text.size() && shell_evidence_detail::is_continuation_byte(text[tail_start])) ++tail_start;
    std::string out;
    out.reserve(head.size() + kClipMarker.size() + (text.size() - tail_start));
    out += head;
    out += kClipMarker;
    out += text.substr(tail_start);
    return out;
}

}  // namespace quorvel::coding::runtime::controllers
