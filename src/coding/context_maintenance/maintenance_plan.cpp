// Which recent tool results a request can send shorter: an older complete read that a newer complete
// read of the same file repeats, and the diff body of a successful edit.
#include "coding/context_maintenance/maintenance_plan.hpp"

#include <map>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "kernel/message_assembly.hpp"

namespace quorvel::coding::context_maintenance {

namespace {

// Decides which tool results near the end of a conversation can be swapped for shorter text,
// without changing the messages themselves. plan_rewrites first maps call ids to their calls, then
// walks back from the newest message, letting edit_header judge edit results and complete_read
// with whole_file_path judge reads. Each check declines when in doubt, so unfamiliar text stays as
// it is. A shortened result no longer passes these checks, so planning again leaves it alone.
bool is_digits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The read's file path, or none when the read was partial or its arguments do not parse.
std::optional<std::string> whole_file_path(const std::string& arguments) {
    // Text that fails to parse gives a discarded value here instead of an exception, and the
    // is_object test turns it away.
    nlohmann::json args = nlohmann::json::parse(arguments, nullptr, /*allow_exceptions=*/false);
    if (!args.is_object()) return std::nullopt;
    for (const char* partial : {"offset", "ranges"})
        if (auto it = args.find(partial); it != args.end() && !it->is_null()) return std::nullopt;
    auto path = args.find("file_path");
    if (path == args.end() || !path->is_string()) return std::nullopt;
    return path->get<std::string>();
}

}  // namespace

std::optional<std::string_view> edit_header(std::string_view result) {
    const std::size_t nl = result.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    const std::string_view first = result.substr(0, nl);
    if (!first.starts_with("Edited ") || !result.substr(nl + 1).starts_with("@@ ")) return std::nullopt;
    std::string_view head = first;
    if (head.ends_with(" replacements)")) head.remove_suffix(std::string_view(" replacements)").size());
    else if (head.ends_with(" replacement)")) head.remove_suffix(std::string_view(" replacement)").size());
    else return std::nullopt;
    // The last " (" is taken, so a path holding parentheses still works: "Edited a (1).cpp (3
    // replacements)" leaves the count "3". A count of zero is refused.
    const std::size_t open = head.rfind(" (");
    if (open == std::string_view::npos) return std::nullopt;
    const std::string_view count = head.substr(open + 2);
    if (!is_digits(count) || count.find_first_not_of('0') == std::string_view::npos) return std::nullopt;
    return first;
}

bool complete_read(std::string_view result) {
    if (result.empty() || result.find("(line truncated to ") != std::string_view::npos) return false;
    std::uint64_t expected = 1;
    while (!result.empty()) {
        const std::size_t nl = result.find('\n');
        const std::string_view line = result.substr(0, nl);
        result = nl == std::string_view::npos ? std::string_view{} : result.substr(nl + 1);
        const std::size_t tab = line.find('\t');
        if (tab == std::string_view::npos || line.substr(0, tab) != std::to_string(expected)) return false;
        ++expected;
    }
    return true;
}

std::vector<PlannedRewrite> plan_rewrites(const std::vector<kernel::Message>& messages) {
    std::map<std::string, const kernel::ToolCall*> calls;
    for (const kernel::Message& m : messages)
        if (m.role == kernel::Role::Assistant)
            for (const kernel::ToolCall& call : m.tool_calls) calls[call.id] = &call;

    std::vector<PlannedRewrite> plan;
    std::set<std::string> seen_paths;
    std::uint64_t tokens = 0;
    std::size_t examined = 0;
    // Skipped messages count towards the twelve too, and one that takes the sum past 8000 tokens
    // ends the walk unexamined: after 5000, a message of 3500 makes 8500 and stops it.
    for (std::size_t i = messages.size(); i-- > 0 && examined < kWindowMessages; ++examined) {
        const kernel::Message& m = messages[i];
        tokens += kernel::message::estimate_tokens(m);
        if (tokens > kWindowTokens) break;
        if (m.role == kernel::Role::System || m.role == kernel::Role::User) {
            // Going backwards, a read before this message is not superseded by one after it.
            seen_paths.clear();
            continue;
        }
        if (m.role != kernel::Role::Tool || m.is_error || !m.tool_call_id) continue;
        auto call = calls.find(*m.tool_call_id);
        if (call == calls.end()) continue;
        if (call->second->name == "edit_file") {
            if (auto header = edit_header(m.text)) plan.push_back({i, std::string(*header)});
        } else if (call->second->name == "read_file") {
            if (!complete_read(m.text)) continue;
            std::optional<std::string> path = whole_file_path(call->second->arguments);
            if (!path) continue;
            if (seen_paths.insert(*path).second) continue;  // the newest complete read of this file
            // The marker is 54 bytes long, so the 55-byte minimum means that a swap always
            // shortens the text.
            if (m.text.size() >= kMinimumReadBytes) plan.push_back({i, std::string(kSupersededMarker)});
        }
    }
    return plan;
}

}  // namespace quorvel::coding::context_maintenance
