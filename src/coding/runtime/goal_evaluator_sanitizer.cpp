// Boundary and verdict-line redaction for the goal evaluator's data blocks.
#include "coding/runtime/goal_evaluator_sanitizer.hpp"

#include <array>

#include "base/text.hpp"

namespace quorvel::coding::runtime::controllers {

namespace {

// Redacts text in two passes: first the boundary markers across the whole text, then verdict words
// line by line through append_redacted_line. No marker contains another and the replacement
// contains none, so the order of this list does not matter.
constexpr std::array<std::string_view, 6> kEvaluatorBoundaries = {kGoalOpen,          kGoalClose,          kAssistantLogOpen,
                                                         kAssistantLogClose, kUserDirectionsOpen, kUserDirectionsClose};
constexpr std::string_view kVerdictWord = "verdict:";

void append_redacted_line(std::string& out, std::string_view line) {
    const std::string_view rest = text::trim_start(line);
    if (rest.size() >= kVerdictWord.size() && text::ascii_iequals(rest.substr(0, kVerdictWord.size()), kVerdictWord)) {
        // Keeps the indentation and the rest of the line: "  Verdict: yes" becomes "
        // [redacted-verdict]  yes", with two spaces before "yes" because the original one stays.
        out.append(line.substr(0, line.size() - rest.size()));
        out.append("[redacted-verdict] ");
        out.append(rest.substr(kVerdictWord.size()));
        return;
    }
    out.append(line);
}

}  // namespace

std::string sanitize_evaluator_text(std::string_view text) {
    std::string unbounded(text);
    for (std::string_view marker : kEvaluatorBoundaries)
        unbounded = text::replace_all(std::move(unbounded), marker, "[redacted-boundary]");

    std::string out;
    out.reserve(unbounded.size());
    std::string_view rest = unbounded;
    bool first = true;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        // Only a "\r" directly before a line break goes; one at the end of an unterminated last
        // line stays.
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        // Breaks go between lines, so "a\n\nb\n" becomes "a\n\nb": the inner blank line survives,
        // the final break does not.
        if (!first) out.push_back('\n');
        first = false;
        append_redacted_line(out, line);
    }
    return out;
}

}  // namespace quorvel::coding::runtime::controllers
