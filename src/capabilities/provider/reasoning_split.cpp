// Think-tag splitting and the reasoning history setting.
#include "capabilities/provider/reasoning_split.hpp"

#include "base/text.hpp"

#include <cstdint>
#include <limits>

#include "capabilities/provider/detail/text_util.hpp"

namespace quorvel::capabilities::provider {

namespace reasoning {

namespace {

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Reports the first complete tag, or the first '<' that more input could still turn into one, so
// the caller can hold text from that point. Offsets come from the lowercased copy and are applied
// to the original text.
TagMatch find_think_tag(std::string_view text, bool closing) {
    const std::string lower = detail::ascii_lower(text);
    const std::string_view word = closing ? "</think" : "<think";
    std::size_t from = 0;
    while (true) {
        const std::size_t lt = lower.find('<', from);
        if (lt == std::string::npos) return {};
        const std::string_view rest = std::string_view(lower).substr(lt);
        // Compares only as much as has arrived: "ab<th" gives possible with begin 2, while "a<b"
        // is ruled out and the search moves on.
        const std::size_t n = std::min(rest.size(), word.size());
        if (rest.substr(0, n) != word.substr(0, n)) {
            from = lt + 1;
            continue;
        }
        if (rest.size() < word.size()) return {TagMatch::Kind::possible, lt, 0};
        const std::size_t gt = lower.find('>', lt + word.size());
        if (gt == std::string::npos) return {TagMatch::Kind::possible, lt, 0};
        const std::size_t after = lt + word.size();
        // Accepts "<think>", "<thinking>" and "<think x>" but not "<think-x>" or "<think1>". This
        // is judged only once a '>' has arrived, so "<think1" stays possible until then.
        if (gt == after || ascii_letter(lower[after]) || detail::is_space(lower[after]))
            return {TagMatch::Kind::tag, lt, gt + 1};
        from = lt + 1;
    }
}

std::string_view history_word(ReasoningHistory mode) {
    switch (mode) {
        case ReasoningHistory::Include: return "include";
        case ReasoningHistory::Preserve: return "preserve";
        case ReasoningHistory::Exclude: return "exclude";
    }
    return "include";
}

std::variant<std::optional<ReasoningHistory>, std::string> parse_reasoning_history(std::optional<std::string_view> value) {
    if (!value) return std::optional<ReasoningHistory>{};
    // A setting from the configuration: trimmed of Unicode white space like every other.
    const std::string_view trimmed = text::trim(*value);
    if (trimmed.empty()) return std::optional<ReasoningHistory>{};
    const std::string lower = detail::ascii_lower(trimmed);
    if (lower == "include") return std::optional<ReasoningHistory>{ReasoningHistory::Include};
    if (lower == "preserve") return std::optional<ReasoningHistory>{ReasoningHistory::Preserve};
    if (lower == "exclude") return std::optional<ReasoningHistory>{ReasoningHistory::Exclude};
    return "invalid `reasoning_history` value \"" + lower +
           "\" — expected \"include\", \"preserve\", or \"exclude\" (unset = auto-detect)";
}

bool is_deepseek_v4_or_later(std::string_view model) {
    if (detail::contains(model, "deepseek-flash")) return true;
    const std::size_t at = model.find("deepseek-v");
    if (at == std::string_view::npos) return false;
    // Skips the 10 characters of "deepseek-v" to reach the digits: "deepseek-v3.1" reads 3 and
    // gives false, "deepseek-v12" reads 12 and gives true.
    std::size_t i = at + 10;
    std::uint64_t n = 0;
    const std::size_t start = i;
    while (i < model.size() && ascii_digit(model[i])) {
        n = n * 10 + static_cast<std::uint64_t>(model[i] - '0');
        // Checked after each digit, so a long run of digits returns false before the 64-bit value
        // can wrap.
        if (n > std::numeric_limits<std::uint32_t>::max()) return false;
        ++i;
    }
    if (i == start) return false;
    return n >= 4;
}

}  // namespace reasoning

// Moves the first count bytes of the buffer to the visible text. The first byte that is not white
// space sets plain_, which ends the search for opening tags; leading blank lines do not, so a
// think block may follow them.
void ThinkTagSplitter::to_visible(SplitText& out, std::size_t count) {
    const std::string_view part = std::string_view(buffer_).substr(0, count);
    for (char c : part)
        if (!detail::is_space(c)) {
            plain_ = true;
            break;
        }
    out.visible.append(part);
    buffer_.erase(0, count);
}

// Loops until the buffer is empty or holds only a possible tag. Feeding "<th" returns nothing;
// feeding "ink>a</think>b" next returns reasoning "a" and visible "b".
SplitText ThinkTagSplitter::feed(std::string_view fragment) {
    using reasoning::TagMatch;
    buffer_.append(fragment);
    SplitText out;
    while (!buffer_.empty()) {
        if (in_think_) {
            const TagMatch m = reasoning::find_think_tag(buffer_, /*closing=*/true);
            if (m.kind == TagMatch::Kind::tag) {
                out.reasoning.append(buffer_, 0, m.begin);
                buffer_.erase(0, m.end);
                in_think_ = false;
                continue;
            }
            // Only text from a possible closing tag onward is held back; the rest of the reasoning
            // goes out at once.
            const std::size_t take = m.kind == TagMatch::Kind::possible ? m.begin : buffer_.size();
            out.reasoning.append(buffer_, 0, take);
            buffer_.erase(0, take);
            break;
        }
        if (!plain_) {
            const TagMatch m = reasoning::find_think_tag(buffer_, /*closing=*/false);
            if (m.kind == TagMatch::Kind::tag) {
                to_visible(out, m.begin);
                // Real text stood before the tag, so the tag is part of the answer: it stays in
                // the buffer and the next pass emits it as visible text.
                if (plain_) continue;
                // to_visible has already removed the bytes before the tag, so the tag now starts
                // at 0 and only its own length is erased.
                buffer_.erase(0, m.end - m.begin);
                in_think_ = true;
                continue;
            }
            to_visible(out, m.kind == TagMatch::Kind::possible ? m.begin : buffer_.size());
            break;
        }
        to_visible(out, buffer_.size());
        break;
    }
    // What remains here is an unfinished tag, such as "<think" with no '>' in sight. Past the
    // limit it is released as ordinary text. in_think_ is kept, so an open block goes on as
    // reasoning, but no new block is recognised after it.
    if (buffer_.size() > kBufferLimit) {
        if (in_think_) {
            out.reasoning.append(buffer_);
        } else {
            out.visible.append(buffer_);
        }
        buffer_.clear();
        plain_ = true;
    }
    return out;
}

SplitText ThinkTagSplitter::flush() {
    SplitText out;
    (in_think_ ? out.reasoning : out.visible) = std::move(buffer_);
    // A moved-from string has an unspecified value, so it is cleared explicitly. The two flags are
    // not reset, so a new response needs a new splitter.
    buffer_.clear();
    return out;
}

}  // namespace quorvel::capabilities::provider
