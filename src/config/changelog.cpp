// Release notes: parsing, language choice, sections, headlines, announcements and the marker.
#include "config/changelog.hpp"

#include "base/text.hpp"

#include <algorithm>

#include "base/atomic_file.hpp"
#include "base/build_info.hpp"
#include "base/read_file.hpp"
#include "config/env_text.hpp"
#include "config/release_notes_data.hpp"

namespace quorvel::config::changelog {
namespace changelog_detail {

// Turns the embedded Markdown release notes into releases sorted newest first and works out which
// to announce. parse cuts a document at its release headings and entries_in fills the English list
// from the Chinese one; split_sections and change_titles then read an entry's body afresh on each
// call. The marker decides what counts as new: read_seen_versions supplies the seen version for
// announced, and record_seen moves the marker forward. Call announced before record_seen, because
// once the current version is recorded the range it selects from is empty. lines_of returns views,
// so the text behind them must outlive their use.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }


// Takes digits only: an empty text, a sign, a space or an overflow gives nothing, while leading
// zeros are accepted.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so the value can't wrap. With 1844674407370955161 so far, a
        // next digit 5 gives exactly UINT64_MAX and passes, while 6 is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Lines split at line feeds, a carriage return before each removed.
std::vector<std::string_view> lines_of(std::string_view text) {
    // A final line feed adds no empty last line, but blank lines inside are kept: "a\n\nb\n" gives
    // "a", "" and "b".
    std::vector<std::string_view> out;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        // The last line may lack a line feed. Without this break, npos + 1 would wrap to 0,
        // nothing would be removed and the loop would never end.
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

struct Heading {
    ReleaseVersion version;
    std::optional<ReleaseVersion> same_source;
    std::optional<std::string> date;
};

constexpr std::string_view kFullOpen = "\xEF\xBC\x88";   // （
constexpr std::string_view kFullClose = "\xEF\xBC\x89";  // ）

std::optional<Heading> heading(std::string_view line) {
    if (!line.starts_with("## ")) return std::nullopt;
    std::string_view rest = trim_unicode(line.substr(3));
    std::size_t end = 0;
    // The version also ends at an opening bracket of either width, so "5.2.6(5.2.5)" needs no
    // space between the two.
    while (end < rest.size() && !is_ascii_space(rest[end]) && rest[end] != '(' &&
           rest.substr(end, kFullOpen.size()) != kFullOpen) {
        ++end;
    }
    auto version = ReleaseVersion::parse(rest.substr(0, end));
    if (!version) return std::nullopt;
    Heading h{*version, std::nullopt, std::nullopt};
    std::string_view r = trim_unicode(rest.substr(end));
    // Moves r past the bracket only when it holds a version. Otherwise r stays as it was, and
    // "(D)" goes on to become the date "D".
    auto try_same_source = [&](std::string_view open, std::string_view close) {
        if (!r.starts_with(open)) return false;
        std::size_t at = r.find(close, open.size());
        if (at == std::string_view::npos) return false;
        auto v = ReleaseVersion::parse(r.substr(open.size(), at - open.size()));
        if (!v) return false;
        h.same_source = v;
        r = trim_unicode(r.substr(at + close.size()));
        return true;
    };
    if (r.starts_with("(")) try_same_source("(", ")");
    else try_same_source(kFullOpen, kFullClose);
    // Repeats until a pass strips nothing, since removing one mark can expose another that was
    // already tried. "-(D)" loses "-" and ")" in the first pass and "(" in the second.
    for (bool changed = true; changed;) {
        changed = false;
        for (std::string_view p : {std::string_view("("), kFullOpen, std::string_view("-"), std::string_view("\xE2\x80\x94"),
                                   std::string_view("\xC2\xB7")}) {
            if (r.starts_with(p)) {
                r.remove_prefix(p.size());
                changed = true;
            }
        }
        for (std::string_view p : {std::string_view(")"), kFullClose}) {
            if (r.ends_with(p)) {
                r.remove_suffix(p.size());
                changed = true;
            }
        }
    }
    r = trim_unicode(r);
    if (!r.empty()) h.date = std::string(r);
    return h;
}

void sort_newest_first(std::vector<ChangelogEntry>& list) {
    // Entries with equal versions keep their relative order.
    std::stable_sort(list.begin(), list.end(),
                     [](const ChangelogEntry& a, const ChangelogEntry& b) { return a.version > b.version; });
}

enum class Part { overview, changes, issues };

// The whole title has to match after trimming and lowering, so "Changes in detail" is not
// recognised and split_sections keeps that heading as text.
std::optional<Part> recognised(std::string_view title) {
    std::string lower = ascii_lower(trim_unicode(title));
    if (lower == "概览" || lower == "overview") return Part::overview;
    if (lower == "更新内容" || lower == "changes") return Part::changes;
    if (lower == "issues" || lower == "问题") return Part::issues;
    return std::nullopt;
}

// Erases every occurrence and puts nothing in its place. `what` must not be empty: find would keep
// succeeding at 0 and the loop would not end.
std::string replace_all(std::string s, std::string_view what) {
    for (std::size_t at; (at = s.find(what)) != std::string::npos;) s.erase(at, what.size());
    return s;
}

}  // namespace changelog_detail

using namespace changelog_detail;

std::optional<ReleaseVersion> ReleaseVersion::parse(std::string_view text) {
    text = trim_unicode(text);
    if (text.starts_with('v') || text.starts_with('V')) text.remove_prefix(1);
    // The suffix goes before the dots are counted, so "5.2.6-rc.1" is read as 5.2.6 and not
    // refused for its third dot.
    text = text.substr(0, text.find_first_of("-+"));
    std::size_t a = text.find('.');
    if (a == std::string_view::npos) return std::nullopt;
    std::size_t b = text.find('.', a + 1);
    if (b == std::string_view::npos || text.find('.', b + 1) != std::string_view::npos) return std::nullopt;
    auto major = parse_u64(text.substr(0, a));
    auto minor = parse_u64(text.substr(a + 1, b - a - 1));
    auto patch = parse_u64(text.substr(b + 1));
    if (!major || !minor || !patch) return std::nullopt;
    return ReleaseVersion{*major, *minor, *patch};
}

std::string ReleaseVersion::text() const {
    return "v" + std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

ReleaseVersion current_version() {
    // Parsed once and kept. The result is dereferenced unchecked, so build::kVersion must have a
    // form that ReleaseVersion::parse accepts.
    static const ReleaseVersion version = *ReleaseVersion::parse(build::kVersion);
    return version;
}

std::string_view release_notes(i18n::UiLanguage language) {
    return language == i18n::UiLanguage::Chinese ? release_notes_zh() : release_notes_en();
}

std::vector<ChangelogEntry> parse(std::string_view document) {
    std::vector<ChangelogEntry> out;
    std::optional<ChangelogEntry> open;
    std::string body;
    // Closes the open entry and resets the state for the next one. When a version occurs twice,
    // the first entry in the document wins and the later body is dropped.
    auto finish = [&] {
        if (!open) return;
        bool known = std::any_of(out.begin(), out.end(), [&](const ChangelogEntry& e) { return e.version == open->version; });
        if (!known) {
            open->body = std::string(trim_unicode(body));
            out.push_back(std::move(*open));
        }
        open.reset();
        body.clear();
    };
    bool first_line = true;
    for (std::string_view line : lines_of(document)) {
        if (auto h = heading(line)) {
            finish();
            open = ChangelogEntry{h->version, h->same_source, h->date, {}};
            first_line = true;
            continue;
        }
        // Text before the first release heading belongs to no entry and is skipped.
        if (!open) continue;
        if (!first_line) body += '\n';
        body += line;
        first_line = false;
    }
    // No heading follows the last release, so it has to be closed here.
    finish();
    sort_newest_first(out);
    return out;
}

ChangelogSections split_sections(std::string_view body) {
    ChangelogSections s;
    // Lines ahead of any "### " title count as changes.
    Part part = Part::changes;
    for (std::string_view line : lines_of(body)) {
        if (line.starts_with("### ")) {
            if (auto p = recognised(line.substr(4))) {
                part = *p;
                continue;
            }
            // An unknown title goes back to changes and falls through, so its own line is kept
            // there; recognised title lines are dropped. Without this, it would land in whichever
            // section came before.
            part = Part::changes;
        }
        std::string& target = part == Part::overview ? s.overview : part == Part::issues ? s.issues : s.changes;
        target += line;
        target += '\n';
    }
    for (std::string* t : {&s.overview, &s.changes, &s.issues}) *t = std::string(trim_unicode(*t));
    return s;
}

// Takes one title from each top-level bullet; indented bullets don't match. "- **Faster `search`**
// for big trees" gives "Faster search", and a bullet without a closed leading bold part gives its
// whole text.
std::vector<std::string> change_titles(std::string_view body) {
    std::vector<std::string> out;
    ChangelogSections s = split_sections(body);
    for (std::string_view line : lines_of(s.changes)) {
        if (!line.starts_with("- ") && !line.starts_with("* ")) continue;
        std::string_view item = trim_unicode(line.substr(2));
        std::string_view title = item;
        if (item.starts_with("**")) {
            std::size_t close = item.find("**", 2);
            if (close != std::string_view::npos) title = item.substr(2, close - 2);
        }
        std::string cleaned(trim_unicode(replace_all(replace_all(std::string(title), "**"), "`")));
        if (!cleaned.empty()) out.push_back(std::move(cleaned));
    }
    return out;
}

std::vector<std::string> titles_across(std::span<const ChangelogEntry> entries) {
    std::vector<std::string> out;
    for (const ChangelogEntry& e : entries) {
        for (std::string& t : change_titles(e.body)) out.push_back(std::move(t));
    }
    return out;
}

std::vector<ChangelogEntry> announced(std::span<const ChangelogEntry> entries, std::optional<ReleaseVersion> seen,
                                      ReleaseVersion current) {
    std::vector<ChangelogEntry> out;
    for (const ChangelogEntry& e : entries) {
        // With 5.2.4 seen and 5.2.6 running, 5.2.5 and 5.2.6 are taken. A seen version above the
        // running one, as after a downgrade, leaves nothing.
        bool take = seen ? (e.version > *seen && e.version <= current) : e.version == current;
        if (take) out.push_back(e);
    }
    return out;
}

std::vector<ChangelogEntry> complete_from(std::vector<ChangelogEntry> english,
                                          const std::vector<ChangelogEntry>& chinese) {
    for (ChangelogEntry& en : english) {
        auto zh = std::find_if(chinese.begin(), chinese.end(), [&](const ChangelogEntry& c) { return c.version == en.version; });
        if (zh == chinese.end()) continue;
        if (!en.same_source) en.same_source = zh->same_source;
        std::string zh_issues = split_sections(zh->body).issues;
        // Issues are copied only where English has none, under a title that split_sections
        // recognises when the body is read again.
        if (split_sections(en.body).issues.empty() && !zh_issues.empty()) {
            en.body = std::string(text::trim_end(en.body)) + "\n\n### Issues\n\n" + zh_issues;
        }
    }
    for (const ChangelogEntry& zh : chinese) {
        bool present = std::any_of(english.begin(), english.end(), [&](const ChangelogEntry& e) { return e.version == zh.version; });
        if (!present) english.push_back(zh);
    }
    // Releases found only in Chinese were appended at the end, so the order has to be restored.
    sort_newest_first(english);
    return english;
}

std::vector<ChangelogEntry> entries_in(i18n::UiLanguage language) {
    std::vector<ChangelogEntry> chinese = parse(release_notes_zh());
    // The Chinese list is the fuller source and is returned without completion.
    if (language == i18n::UiLanguage::Chinese) return chinese;
    return complete_from(parse(release_notes_en()), chinese);
}

std::vector<ChangelogEntry> entries() { return entries_in(i18n::current_ui_language()); }

std::filesystem::path seen_marker_path(const std::filesystem::path& home) { return home / "changelog-seen"; }

std::pair<std::optional<ReleaseVersion>, std::optional<ReleaseVersion>> read_seen_versions(
    const std::filesystem::path& marker) {
    // Whatever stands in its place (a FIFO, a directory) counts as nothing seen rather than
    // stalling the start-up.
    auto read = read_regular_file(marker);
    // `content` owns the text that the views in `lines` point into, so it must live until both
    // versions are parsed.
    std::string content = read ? std::move(read).value() : std::string();
    std::vector<std::string_view> lines = lines_of(content);
    auto at = [&](std::size_t i) { return i < lines.size() ? ReleaseVersion::parse(lines[i]) : std::nullopt; };
    return {at(0), at(1)};
}

Result<void> record_seen(const std::filesystem::path& home, ReleaseVersion current) {
    auto [seen, before] = read_seen_versions(seen_marker_path(home));
    (void)before;
    // Stopping here keeps the second line intact when the same version starts again, and keeps an
    // older build from lowering the marker.
    if (seen && *seen >= current) return ok();
    std::string text = current.text() + "\n";
    // Only the first line of the old marker is carried over, so the file never exceeds two lines:
    // 5.2.4 seen and 5.2.6 running gives "v5.2.6" and then "v5.2.4".
    if (seen) text += seen->text() + "\n";
    AtomicWriteOptions options;
    options.private_file = true;
    options.create_parents = true;
    return write_file_atomic(seen_marker_path(home), text, options);
}

}  // namespace quorvel::config::changelog
