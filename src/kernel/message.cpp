// Message markers and small helpers over the conversation records.
#include "kernel/message.hpp"

#include <algorithm>

namespace quorvel::kernel {

// Names roles, merges token counts, and creates and recognises the special user messages kept in a
// conversation. Recognition relies on internal_origin, so code that copies or stores messages must
// preserve it.
std::string_view role_name(Role role) {
    switch (role) {
        case Role::System: return "System";
        case Role::User: return "User";
        case Role::Assistant: return "Assistant";
        case Role::Tool: return "Tool";
    }
    // Reached only by a value outside the enumerators, such as one cast from a stored number.
    return "User";
}

TokenUsage merge_token_usage(const TokenUsage& so_far, const TokenUsage& report) {
    // Takes the maximum, not the sum: completion reports of 5 and then 20 give 20.
    return TokenUsage{std::max(so_far.prompt, report.prompt),
                      std::max(so_far.completion, report.completion),
                      std::max(so_far.cached, report.cached)};
}

namespace message {

Message user_interruption_marker() {
    Message m;
    m.role = Role::User;
    m.text = std::string(kInterruptionText);
    m.synthetic = true;
    m.internal_origin = std::string(kInterruptionOrigin);
    return m;
}

bool is_user_interruption(const Message& message) {
    // The current marker text lacks the phrase tested below, so a marker is recognised by its
    // origin alone.
    if (message.internal_origin == kInterruptionOrigin) return true;
    return message.synthetic && message.role == Role::User &&
           message.text.find("interrupted by the user before completing") != std::string::npos;
}

std::string strip_retention_note(const Message& message) {
    const std::string& text = message.text;
    // Origin and prefix must both match, so a message that merely begins with the same words keeps
    // them. At most one note is removed.
    if (message.internal_origin == kRetainedContextOrigin && text.starts_with(kTaskSpecNote)) {
        return text.substr(kTaskSpecNote.size());
    }
    if (message.internal_origin == kCompactionRetainedOrigin &&
        text.starts_with(kCompactionRetainedNote)) {
        return text.substr(kCompactionRetainedNote.size());
    }
    return text;
}

}  // namespace message

}  // namespace quorvel::kernel
