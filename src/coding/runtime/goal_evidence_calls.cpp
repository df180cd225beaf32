// Tool result to call pairing.
#include "coding/runtime/goal_evidence_calls.hpp"

#include <string_view>
#include <unordered_map>

namespace quorvel::coding::runtime::controllers {

// Walks the messages once and remembers the newest call for each id, so a result finds its call
// without a backward search. The returned entries point into the messages, which must outlive
// them.
std::vector<std::optional<CallSite>> pair_tool_results(std::span<const kernel::Message> messages,
                                                       std::size_t from) {
    std::vector<std::optional<CallSite>> paired(messages.size());
    std::unordered_map<std::string_view, CallSite> latest;
    for (std::size_t i = from; i < messages.size(); ++i) {
        const kernel::Message& message = messages[i];
        if (message.role == kernel::Role::Tool && message.tool_call_id) {
            const auto found = latest.find(*message.tool_call_id);
            if (found != latest.end()) paired[i] = found->second;
        }
        // Recorded after the lookup, so a message never matches its own calls; a reused id
        // replaces the older call for later results.
        for (const kernel::ToolCall& call : message.tool_calls) latest[call.id] = CallSite{i, &call};
    }
    return paired;
}

}  // namespace quorvel::coding::runtime::controllers
