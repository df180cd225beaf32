// The phrase lists of the execution restriction and the quotation rule they are read under.
#include "coding/runtime/restriction.hpp"

#include <array>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "config/unicode_case.hpp"

namespace quorvel::coding::runtime {

namespace restriction_detail {

// Entries in these lists must be lower case, since they are sought in lower-cased text. The
// declared size must equal the number of entries: a size too large leaves empty views at the end,
// and an empty phrase is found in every message.
constexpr std::array<std::string_view, 16> kNoCommandPhrases = {
    "不要运行任何命令", "禁止运行任何命令", "不许运行任何命令", "别运行任何命令",
    "不要执行任何命令", "禁止执行任何命令", "不许执行任何命令", "不要使用 shell",
    "禁止使用 shell", "不要用 bash", "禁止用 bash", "do not run any command",
    "don't run any command", "do not execute any command", "don't execute any command", "no shell command",
};

constexpr std::array<std::string_view, 17> kNoBuildPhrases = {
    "不要编译", "禁止编译", "不许编译", "别编译", "无需编译", "不用编译",
    "不要构建", "禁止构建", "不许构建", "别构建", "do not compile", "don't compile",
    "without compiling", "do not build", "don't build", "skip the build", "skip build",
};

constexpr std::array<std::string_view, 22> kNoTestPhrases = {
    "不要测试", "禁止测试", "不许测试", "别测试", "无需测试", "不用测试",
    "不要跑测试", "禁止跑测试", "不许跑测试", "别跑测试", "不要运行测试", "禁止运行测试",
    "不要执行测试", "禁止执行测试", "不做测试", "do not test", "don't test", "do not run tests",
    "don't run tests", "without testing", "skip the tests", "skip tests",
};

constexpr std::array<std::string_view, 14> kNoScriptPhrases = {
    "不要执行脚本", "不要执行任何脚本", "禁止执行脚本", "禁止执行任何脚本", "不许执行脚本",
    "别执行脚本", "不要运行脚本", "不要运行任何脚本", "禁止运行脚本", "do not run scripts",
    "don't run scripts", "do not execute scripts", "don't execute scripts", "without running scripts",
};

// Matching is literal, so the comma and the blank forms each need an entry. The bare "不验证" is left
// out because it would match inside longer sentences; detect_execution_restriction accepts it only
// as the whole message.
constexpr std::array<std::string_view, 28> kNoVerificationPhrases = {
    "不要做验证", "不要做任何验证", "跳过验证", "省略验证", "无需做验证", "不用做验证",
    "不需要做验证", "只改代码，不验证", "只改代码 不验证", "只改代码，不做验证", "只改代码 不做验证",
    "只修改代码，不验证", "只修改代码 不验证", "只修改代码，不做验证", "只修改代码 不做验证",
    "直接写代码，不验证", "直接写代码 不验证", "直接写代码，不做验证", "直接写代码 不做验证",
    "直接写完代码，不验证", "直接写完代码 不验证", "直接写完代码，不做验证", "直接写完代码 不做验证",
    "do not verify", "don't verify", "without verification", "skip verification", "no verification",
};

// Plain substring search without word boundaries: "no shell command" is also found in "no shell
// commands".
template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& phrases) {
    for (std::string_view phrase : phrases)
        if (text.find(phrase) != std::string_view::npos) return true;
    return false;
}

// The mark that closes a quotation opened by `open`; 0 when `open` opens none.
char32_t closing_mark(char32_t open) {
    // The straight quote and the backtick close themselves. The apostrophe is no mark here,
    // otherwise "don't" would open a quotation and swallow what follows.
    switch (open) {
        case U'"': return U'"';
        case U'`': return U'`';
        case U'\u201C': return U'\u201D';  // “ ”
        case U'\u300C': return U'\u300D';  // 「 」
        case U'\u300E': return U'\u300F';  // 『 』
        default: return 0;
    }
}

// White space and the punctuation a one-word answer ends with ("不验证。", "不验证!") cut from both ends.
std::string_view trim_sentence_marks(std::string_view text) {
    constexpr std::array<std::string_view, 8> kMarks{",", "，", "。", ".", "!", "！", ";", "；"};
    bool cut = true;
    // Repeats until a pass cuts nothing, because removing one mark can uncover white space or a
    // mark already tried. "不验证。!" loses "!" in the first pass and "。" in the second, and the third
    // ends the loop. Text made only of marks ends up empty.
    while (cut) {
        cut = false;
        const std::string_view trimmed = text::trim(text);
        if (trimmed.size() != text.size()) cut = true;
        text = trimmed;
        for (std::string_view mark : kMarks) {
            if (text.starts_with(mark)) {
                text.remove_prefix(mark.size());
                cut = true;
            }
            if (text.ends_with(mark)) {
                text.remove_suffix(mark.size());
                cut = true;
            }
        }
    }
    return text;
}

}  // namespace restriction_detail

std::string strip_quoted_passages(std::string_view text) {
    // Lower-casing can change byte lengths, so all offsets below refer to `lowered`, never to
    // `text`.
    const std::string lowered = config::unicode_lower(text);
    std::string out;
    out.reserve(lowered.size());
    char32_t closing = 0;  // the mark the open quotation waits for; 0 outside one
    std::size_t at = 0;
    while (at < lowered.size()) {
        const std::size_t start = at;
        const utf8::Decoded step = utf8::decode(std::string_view(lowered).substr(at));
        at += step.length;
        const char32_t c = step.scalar;
        // Inside a quotation only the awaited mark counts; other opening marks are dropped with
        // the rest, so quotations don't nest.
        if (closing != 0) {
            if (c == closing) {
                out.push_back(' ');
                closing = 0;
            }
            continue;
        }
        if (const char32_t close = restriction_detail::closing_mark(c); close != 0) {
            // The blanks keep the text on both sides apart: 不要"x"测试 becomes 不要 and 测试 with two
            // blanks between, which matches nothing, whereas joined up it would read as a ban on
            // tests.
            out.push_back(' ');
            closing = close;
            continue;
        }
        // Copies the original bytes instead of encoding the scalar again.
        out.append(lowered, start, at - start);
    }
    return out;
}

std::uint8_t detect_execution_restriction(std::string_view text) {
    using namespace restriction_detail;
    const std::string plain = strip_quoted_passages(text);
    // Returns at once, as kNoCommands already includes the build, test and script bits. The
    // verification phrases are not looked at then, so the result is 15 even if one is present.
    if (contains_any(plain, kNoCommandPhrases)) return restriction::kNoCommands;
    // The remaining lists are independent and their bits add up: "Don't build, skip tests" gives 1
    // | 2 = 3.
    std::uint8_t bits = 0;
    if (contains_any(plain, kNoBuildPhrases)) bits |= restriction::kNoBuild;
    if (contains_any(plain, kNoTestPhrases)) bits |= restriction::kNoTests;
    if (contains_any(plain, kNoScriptPhrases)) bits |= restriction::kNoScripts;
    // "不验证。" is trimmed to the bare phrase and gives 16, while "为什么不验证" is neither equal to it nor
    // in the list and gives 0.
    if (contains_any(plain, kNoVerificationPhrases) || trim_sentence_marks(plain) == "不验证")
        bits |= restriction::kNoVerification;
    return bits;
}

}  // namespace quorvel::coding::runtime
