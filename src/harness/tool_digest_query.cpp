// Picking the first long tool result to digest.
#include "harness/tool_digest_query.hpp"

#include "kernel/message_assembly.hpp"

namespace quorvel::harness::messages {

// Scans the conversation from the start and stops at the first tool message that is long enough
// and not flagged, returning its digest with its position in `list`.
std::optional<ToolDigest> first_tool_digest(std::span<const kernel::Message> list,
                                            const std::map<std::string, std::string>& tool_names,
                                            const MessageFlag& flagged) {
    for (std::size_t i = 0; i < list.size(); ++i) {
        const kernel::Message& message = list[i];
        // A 500-byte text is passed over and a 501-byte one qualifies; bytes are counted, not
        // characters.
        if (message.role != kernel::Role::Tool || message.text.size() < kDigestMinBytes) continue;
        // An empty `std::function` throws when called, so it is tested first.
        if (flagged && flagged(i, message)) continue;
        std::string tool = "tool";
        if (message.tool_call_id)
            if (auto named = tool_names.find(*message.tool_call_id); named != tool_names.end()) tool = named->second;
        return ToolDigest{i, kernel::message::tool_result_digest(tool, message.text, !message.is_error)};
    }
    return std::nullopt;
}

}  // namespace quorvel::harness::messages
