// The presentation sidecar: transcript texts the model never sees, shown at the start or after a
// turn; its records, checks, pretty JSON file and change test.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quorvel::capabilities::session {

inline constexpr std::uint64_t kPresentationLimit = 16777216;
inline constexpr std::uint64_t kPresentationEntriesLimit = 100000;
inline constexpr std::uint64_t kPresentationTextLimit = 8388608;
inline constexpr std::uint32_t kPresentationVersion = 1;

enum class PresentationRole : std::uint8_t { User, Assistant };

struct DisplayAnchor {
    enum class Kind : std::uint8_t { AtStart, AfterTurn };
    Kind kind = Kind::AtStart;
    std::uint64_t turn_id = 0;  // AfterTurn only

    static DisplayAnchor at_start() { return {}; }
    static DisplayAnchor after_turn(std::uint64_t turn) { return {Kind::AfterTurn, turn}; }
    bool operator==(const DisplayAnchor&) const = default;
};

struct PresentationEntry {
    DisplayAnchor anchor;
    PresentationRole role = PresentationRole::User;
    std::string text;
    bool operator==(const PresentationEntry&) const = default;
};

struct PresentationFile {
    std::uint32_t v = kPresentationVersion;
    std::vector<PresentationEntry> entries;
    bool operator==(const PresentationFile&) const = default;
};

// Version, entry count, anchors and text sizes; the first failure.
Result<void> validate_presentation(const PresentationFile& presentation);
// Corrupt ("presentation", the reader's message) for anything but one value of the file's shape.
Result<PresentationFile> decode_presentation(std::string_view bytes);
// Two-space pretty JSON without a final line feed; TooLarge (kind, 16 MiB) above the limit.
Result<std::string> encode_presentation(const PresentationFile& presentation, std::string_view kind);

struct StoredPresentation {
    PresentationFile presentation;
    std::string bytes;
};
// `<id>.ui` (native) or `<id>.ui.json` (legacy), read within the smaller of `limit` and 16 MiB,
// decoded and checked.
Result<StoredPresentation> read_presentation_file(const std::filesystem::path& dir, std::string_view id,
                                                  std::uint64_t limit = kPresentationLimit);
Result<PresentationFile> read_presentation(const std::filesystem::path& dir, std::string_view id);
Result<PresentationFile> load_presentation_upto(const std::filesystem::path& dir, std::string_view id,
                                                std::uint64_t limit);
// A missing file gives nothing.
Result<std::optional<StoredPresentation>> load_presentation_opt(const std::filesystem::path& dir,
                                                                std::string_view id);
// Checks, encodes and atomically replaces the sidecar.
Result<void> write_presentation(const std::filesystem::path& dir, std::string_view id,
                                const PresentationFile& presentation);

bool presentations_equal(const PresentationFile& a, const PresentationFile& b);
// Both present: not equal; otherwise whether exactly one is present.
bool presentation_changed(const PresentationFile* stored, const PresentationFile* supplied);

// Drops, in place and keeping the order, the entries anchored after a turn outside `turns`.
void retain_presentation_turns(std::vector<PresentationEntry>& entries, const std::set<std::uint64_t>& turns);

}  // namespace quorvel::capabilities::session
