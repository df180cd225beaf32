// Release notes: the embedded documents parsed into releases, their sections and headlines, the
// releases to announce, and the `changelog-seen` marker in the home directory.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "i18n/language.hpp"

namespace quorvel::config::changelog {

struct ReleaseVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;

    // Trimmed, one leading "v" or "V" dropped, cut at "-" or "+", then exactly three numbers.
    static std::optional<ReleaseVersion> parse(std::string_view text);
    // "v5.2.6"
    std::string text() const;

    auto operator<=>(const ReleaseVersion&) const = default;
};

struct ChangelogEntry {
    ReleaseVersion version;
    std::optional<ReleaseVersion> same_source;
    std::optional<std::string> date;
    std::string body;

    bool operator==(const ChangelogEntry&) const = default;
};

struct ChangelogSections {
    std::string overview;
    std::string changes;
    std::string issues;
};

// The build's own version.
ReleaseVersion current_version();

// The embedded release notes (Markdown, CR LF line ends).
std::string_view release_notes(i18n::UiLanguage language);

// Releases newest first in the interface language; English is completed from Chinese.
std::vector<ChangelogEntry> entries();
std::vector<ChangelogEntry> entries_in(i18n::UiLanguage language);
// The English list completed from the Chinese one: same-source versions, issues, missing releases.
std::vector<ChangelogEntry> complete_from(std::vector<ChangelogEntry> english, const std::vector<ChangelogEntry>& chinese);

std::vector<ChangelogEntry> parse(std::string_view document);
ChangelogSections split_sections(std::string_view body);
std::vector<std::string> change_titles(std::string_view body);
std::vector<std::string> titles_across(std::span<const ChangelogEntry> entries);
// With a seen version S: the entries above S up to `current`; without: the entry of `current`.
std::vector<ChangelogEntry> announced(std::span<const ChangelogEntry> entries, std::optional<ReleaseVersion> seen,
                                      ReleaseVersion current);

std::filesystem::path seen_marker_path(const std::filesystem::path& home);
// Line 1 and line 2 of the marker; a missing file or an unparsable line gives none.
std::pair<std::optional<ReleaseVersion>, std::optional<ReleaseVersion>> read_seen_versions(
    const std::filesystem::path& marker);
// Records that `current` was announced: alone when nothing (parsable) was seen, else followed by
// the version seen before; nothing is written when that is already `current` or newer.
// Written atomically, 0600, creating the home directory when missing.
Result<void> record_seen(const std::filesystem::path& home, ReleaseVersion current);

}  // namespace quorvel::config::changelog
