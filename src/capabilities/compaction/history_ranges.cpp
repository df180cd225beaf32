// Verbatim-tail boundaries, anchored-summary tests and tool-output digests over a conversation.
#include "capabilities/compaction/history_ranges.hpp"

#include <algorithm>

#include "kernel/message_assembly.hpp"

namespace quorvel::capabilities::compaction {

using kernel::Message;
using kernel::Role;

// Decides where the kept tail of a conversation begins and shortens tool results to digests. The
// budget computed here feeds turn_boundary, which moves back over whole turns, and keep_boundary,
// which refines that result when the last turn alone is too large. A window of 128,000 gives
// 32,000, one of 10,000 gives 5,000 because half the window overrides the 8,000 minimum, and a
// limit of 100,000 caps the budget at 25,000. Sizes are estimates, and digests find their tool's
// name through CallNames.
std::uint64_t keep_budget(bool limit_configured, std::uint32_t token_limit, std::uint32_t context_window) {
    std::uint64_t budget = std::max<std::uint64_t>(context_window / 4, 8000);  // floor(0.25 × window)
    budget = std::min<std::uint64_t>(budget, context_window / 2);
    if (limit_configured) budget = std::min<std::uint64_t>(budget, token_limit / 4);
    return std::min<std::uint64_t>(budget, 256000);
}

namespace {

// Synthetic user messages do not open a turn, so they stay with the turn before them.
bool starts_turn(const Message& m) { return m.role == Role::User && !m.synthetic; }

}  // namespace

// With no real user message it returns `start`, so the whole range counts as tail. Otherwise whole
// turns are added backwards while they fit: turns of 5,000, 4,000 and 3,000 tokens under a budget
// of 8,000 keep the last two, 7,000 in all.
std::size_t turn_boundary(const std::vector<Message>& messages, std::uint64_t budget, std::size_t start) {
    const std::size_t n = messages.size();
    start = std::min(start, n);
    std::vector<std::size_t> turn_starts;
    for (std::size_t i = 0; i < n; ++i)
        if (starts_turn(messages[i])) turn_starts.push_back(i);
    if (turn_starts.empty()) return start;

    std::size_t tail = turn_starts.back();
    std::uint64_t total = 0;
    for (std::size_t i = tail; i < n; ++i) total += kernel::message::estimate_tokens(messages[i]);
    for (auto it = turn_starts.rbegin() + 1; it != turn_starts.rend(); ++it) {
        const std::size_t earlier = *it;
        if (earlier < start) break;
        std::uint64_t add = 0;
        for (std::size_t i = earlier; i < tail; ++i) add += kernel::message::estimate_tokens(messages[i]);
        if (total + add > budget) break;
        total += add;
        tail = earlier;
    }
    return std::max(tail, start);
}

std::size_t keep_boundary(const std::vector<Message>& messages, std::uint64_t budget, std::size_t start) {
    const std::size_t n = messages.size();
    start = std::min(start, n);
    std::size_t boundary = turn_boundary(messages, budget, start);
    std::uint64_t tail = 0;
    for (std::size_t i = boundary; i < n; ++i) tail += kernel::message::estimate_tokens(messages[i]);
    if (tail > budget && n > 0) {
        // One oversized last turn: keep as many trailing messages as fit, the last always.
        std::size_t cut = n - 1;
        std::uint64_t sum = kernel::message::estimate_tokens(messages[cut]);
        while (cut > start) {
            const std::uint64_t next = kernel::message::estimate_tokens(messages[cut - 1]);
            if (sum + next > budget) break;
            sum += next;
            --cut;
        }
        // A tool result must not be parted from its call, so leading results are pushed out of the
        // tail. With a budget of 8,000 and a turn of user 100, assistant 9,000, tool 3,000 and
        // assistant 2,000, the cut first lands on the tool result and then moves to the last
        // assistant message.
        std::size_t moved = cut;
        while (moved < n && messages[moved].role == Role::Tool) ++moved;
        if (moved == n) {
            // Every message of the candidate tail is a tool result.
            moved = n;
            // Steps back to the nearest message that is not a tool result, even if the tail then
            // exceeds the budget. If there is none from `start` on, the boundary stays at n.
            for (std::size_t i = n; i > start; --i) {
                if (messages[i - 1].role != Role::Tool) {
                    moved = i - 1;
                    break;
                }
            }
        }
        boundary = moved;
    }
    return std::clamp(boundary, start, n);
}

bool has_summarizable(const std::vector<Message>& messages, std::size_t from, std::size_t to) {
    to = std::min(to, messages.size());
    for (std::size_t i = from; i < to; ++i)
        if (!is_anchored_summary(messages[i])) return true;
    return false;
}

CallNames::CallNames(const std::vector<Message>& messages) {
    for (const Message& m : messages) {
        if (m.role != Role::Assistant) continue;
        // try_emplace keeps the first name seen when a call id occurs twice.
        for (const kernel::ToolCall& call : m.tool_calls) names_.try_emplace(call.id, call.name);
    }
}

std::string_view CallNames::of(const Message& result) const {
    if (!result.tool_call_id) return "tool";
    auto it = names_.find(*result.tool_call_id);
    return it == names_.end() ? std::string_view("tool") : it->second;
}

// Runs to the end of the conversation; `protect_from` shields only read_file results, not the
// other tools.
Replacements tool_output_digests(const std::vector<Message>& messages, std::size_t from, std::size_t protect_from,
                                 std::size_t min_len) {
    Replacements out;
    const CallNames names(messages);
    for (std::size_t i = from; i < messages.size(); ++i) {
        const Message& m = messages[i];
        if (m.role != Role::Tool || m.text.size() <= min_len) continue;
        const std::string_view name = names.of(m);
        if (i >= protect_from && name == "read_file") continue;
        out.emplace_back(i, kernel::message::tool_result_digest(name, m.text, !m.is_error));
    }
    return out;
}

}  // namespace quorvel::capabilities::compaction
