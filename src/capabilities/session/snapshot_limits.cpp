// Snapshot size limits.
#include "capabilities/session/snapshot_limits.hpp"

#include "capabilities/session/store_error.hpp"

namespace quorvel::capabilities::session {

namespace {

// The limit is inclusive, and `length` may be a byte length or a number of items; the caller's
// `kind` tells the reader of the error which one was measured.
Result<void> within(std::string_view kind, std::size_t length, std::uint64_t limit = kMessageFieldLimit) {
    if (length > limit) return too_large(std::string(kind), limit, length);
    return ok();
}

// An absent optional field passes; a present one falls under the default field limit.
Result<void> within(std::string_view kind, const std::optional<std::string>& text) {
    return text ? within(kind, text->size()) : ok();
}

}  // namespace

Result<void> validate_snapshot(const kernel::SessionSnapshot& snapshot) {
    // The version comes first, so a snapshot from a newer schema is reported as such and not as a
    // size problem.
    if (snapshot.version > 1) return future_schema("snapshot", snapshot.version, 1);
    // Checking the count before the loop bounds how many messages are walked.
    QV_TRY(within("snapshot messages", snapshot.messages.size(), kSnapshotMessagesLimit));
    for (const auto& m : snapshot.messages) {
        QV_TRY(within("message text", m.text.size()));
        QV_TRY(within("tool call id", m.tool_call_id));
        QV_TRY(within("message reasoning", m.reasoning));
        for (const auto& call : m.tool_calls) {
            QV_TRY(within("tool call id", call.id.size()));
            QV_TRY(within("tool name", call.name.size()));
            QV_TRY(within("tool arguments", call.arguments.size()));
        }
        for (const auto& image : m.images) {
            QV_TRY(within("image media type", image.media_type.size()));
            // Image data has its own, larger limit of 32 MiB against 8 MiB for the other fields,
            // measured on the string as stored.
            QV_TRY(within("image base64", image.data.size(), kImageDataLimit));
        }
        for (const auto& block : m.reasoning_blocks) {
            QV_TRY(within("reasoning block text", block.text.size()));
            QV_TRY(within("reasoning opaque payload", block.opaque));
            QV_TRY(within("reasoning provider", block.provider));
        }
    }
    return ok();
}

}  // namespace quorvel::capabilities::session
