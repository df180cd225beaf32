// Another session seen as reference material: its messages marked summary or not, whether the
// view is incomplete, the last sequence it covers and what its metadata says.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "kernel/message.hpp"

namespace quorvel::coding::session_reference {

inline constexpr std::size_t kMaxSessionReferences = 4;
inline constexpr std::string_view kUnsafeProjectDir = "Unsafe session project directory";
inline constexpr std::string_view kDelegatedRefused = "A delegated session cannot be referenced independently";

struct ViewRecord {
    kernel::Message message;
    bool summary = false;
};

struct ReferenceView {
    std::vector<ViewRecord> records;
    bool partial = false;
    std::optional<std::uint64_t> captured_through_seq;
    std::string title;
    std::string working_dir;
    std::int64_t updated_at_ms = 0;
    bool delegated = false;
};

// Not a summary, a person's or the assistant's own words, with text.
bool is_visible_dialogue(const ViewRecord& record);
// A summary, or visible dialogue.
bool is_query_candidate(const ViewRecord& record);

// Historical: the raw records; otherwise the current effective dialogue and summary. Errors are
// the store's texts.
Result<ReferenceView> load_reference_view(const std::filesystem::path& bucket_dir, std::string_view id,
                                                             bool historical, std::string_view query,
                                                             Clock& clock = system_clock());

// Empty when `base/bucket` is a real folder (a link to one is not); else the refusal: the
// lstat failure's text, or "Unsafe session project directory".
std::optional<std::string> bucket_dir_refusal(const std::filesystem::path& bucket_dir);

// The first `count` characters of `text`, and its last.
std::string first_chars(std::string_view text, std::size_t count);
std::string last_chars(std::string_view text, std::size_t count);

}  // namespace quorvel::coding::session_reference
