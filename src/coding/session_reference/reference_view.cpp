/*
 * Turns a stored session's projection into the view that both excerpts and queries read. Each
 * message is paired with a summary flag, and the two predicates decide from that pair what may be
 * shown or searched. The directory check is separate, and callers run it before loading. The text
 * helpers cut by Unicode scalars, not bytes.
 */
#include "coding/session_reference/reference_view.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "base/utf8.hpp"
#include "capabilities/session/reference_projection.hpp"
#include "capabilities/session/store_error.hpp"
#include "kernel/anchored_summary.hpp"

namespace quorvel::coding::session_reference {

bool is_visible_dialogue(const ViewRecord& record) {
    const kernel::Message& m = record.message;
    return !record.summary && (m.role == kernel::Role::User || m.role == kernel::Role::Assistant) && !m.synthetic &&
           !m.internal_origin && !m.text.empty();
}

bool is_query_candidate(const ViewRecord& record) { return record.summary || is_visible_dialogue(record); }

Result<ReferenceView> load_reference_view(const std::filesystem::path& bucket_dir, std::string_view id,
                                                             bool historical, std::string_view query, Clock& clock) {
    std::optional<std::string_view> wanted;
    // An empty query is passed on as no query at all.
    if (!query.empty()) wanted = query;
    auto projection = capabilities::session::reference::load_projection(bucket_dir, id, wanted, historical, clock);
    if (!projection) return Error(ErrorKind::other, projection.error().to_string());
    ReferenceView view;
    view.records.reserve(projection->messages.size());
    for (kernel::Message& message : projection->messages) {
        // The flag is taken before the message is moved into its record.
        const bool summary = kernel::compaction::is_anchored_summary(message);
        view.records.push_back(ViewRecord{std::move(message), summary});
    }
    view.partial = projection->shortened;
    view.captured_through_seq = projection->last_sequence;
    view.title = projection->meta.name;
    view.working_dir = projection->meta.working_dir;
    view.updated_at_ms = projection->meta.updated_at;
    view.delegated = projection->meta.origin == capabilities::session::SessionOrigin::Delegated;
    return view;
}

std::optional<std::string> bucket_dir_refusal(const std::filesystem::path& bucket_dir) {
    struct stat st {};
    // lstat does not follow a symbolic link, so a link to a directory fails the directory test
    // below.
    if (::lstat(bucket_dir.c_str(), &st) != 0) {
        return capabilities::session::IoFailure::from_errno(errno).display();
    }
    if (!S_ISDIR(st.st_mode)) return std::string(kUnsafeProjectDir);
    return std::nullopt;
}

std::string first_chars(std::string_view text, std::size_t count) { return std::string(utf8::truncate_scalars(text, count)); }

// Drops a prefix of total minus count scalars, so no multi-byte character is split. For "abcdef"
// and a count of 2, the prefix is "abcd" and "ef" remains.
std::string last_chars(std::string_view text, std::size_t count) {
    const std::size_t total = utf8::scalar_count(text);
    if (total <= count) return std::string(text);
    return std::string(text.substr(utf8::truncate_scalars(text, total - count).size()));
}

}  // namespace quorvel::coding::session_reference
