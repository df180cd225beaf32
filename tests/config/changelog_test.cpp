// Release notes: headings, sections, headlines, language completion, announcements, the marker.
#include "config/changelog.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "base/build_info.hpp"
#include "../base/temp_dir.hpp"

namespace quorvel::config::changelog {
namespace {

using V = ReleaseVersion;
using testing_support::TempDir;

// Follows release notes from Markdown text to what a user is told after an upgrade. The parse
// function turns a document into entries, newest first, whose bodies are then split into sections
// and headlines. English entries are completed from Chinese ones, and the entries to announce are
// picked by comparing the last seen version with the current one. That last seen version lives in
// a marker file under the home directory, which record_seen writes and read_seen_versions reads.
// Early tests use small handmade documents, while the announcement and layout tests use the
// embedded notes.
TEST(Changelog, VersionsParse) {
    EXPECT_EQ(V::parse(" v5.2.6 "), (V{5, 2, 6}));
    EXPECT_EQ(V::parse("V5.2.6-rc1"), (V{5, 2, 6}));
    EXPECT_EQ(V::parse("5.2.6+build.7"), (V{5, 2, 6}));
    // Exactly three numeric parts and at most one leading v are accepted. The last value does not
    // fit in 64 bits and must be rejected, not wrapped into some other version.
    for (std::string_view bad : {"v5.2", "5.2.6.1", "vv5.2.6", "5.x.6", "", "5..6", "99999999999999999999.0.0"}) {
        EXPECT_EQ(V::parse(bad), std::nullopt) << bad;
    }
    EXPECT_EQ((V{5, 2, 6}).text(), "v5.2.6");
    // The minor number decides before the patch number is looked at, so 10 against 0 does not
    // matter here.
    EXPECT_LT((V{5, 2, 10}), (V{5, 3, 0}));
    EXPECT_EQ(current_version().text(), "v" + std::string(build::kVersion));
}

TEST(Changelog, HeadingsDuplicatesAndBodies) {
    // The headings are deliberately out of order, and the dates appear in round brackets or after
    // a dash. The first heading also names a second version in full-width brackets, which ends up
    // in same_source.
    const std::string doc =
        "# Title\r\n<!-- editors -->\r\nignored before the first release\r\n"
        "## v5.2.2\xEF\xBC\x88v5.2.0\xEF\xBC\x89 (2026-10-10)\r\nfirst body\r\n\r\n"
        "## v5.2.6 (2026-11-05)\r\n\r\nnewest\r\n## v5.2\r\n"
        "## V5.2.3-rc1\r\nrc body\r\n"
        "## v5.2.6 (2030-01-01)\r\nsecond copy\r\n"
        "## v5.2.1 \xE2\x80\x94 2026-09-01\r\n";
    auto list = parse(doc);
    // Five headings carry a full version, and dropping the repeated v5.2.6 leaves four entries.
    // Text before the first of them belongs to no entry.
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].version, (V{5, 2, 6}));
    EXPECT_EQ(list[0].same_source, std::nullopt);
    // The first copy in the document wins, even though the second one has a later date.
    EXPECT_EQ(list[0].date, "2026-11-05");
    EXPECT_EQ(list[0].body, "newest\n## v5.2");  // a two-part version is body text; the second copy is dropped
    EXPECT_EQ(list[1].version, (V{5, 2, 3}));
    EXPECT_EQ(list[1].date, std::nullopt);
    EXPECT_EQ(list[2].version, (V{5, 2, 2}));
    EXPECT_EQ(list[2].same_source, (V{5, 2, 0}));
    EXPECT_EQ(list[2].date, "2026-10-10");
    // Line ends come out as a bare line feed or not at all, and blank lines around a body are
    // trimmed.
    EXPECT_EQ(list[2].body, "first body");
    EXPECT_EQ(list[3].date, "2026-09-01");
    EXPECT_TRUE(parse("no headings at all\n").empty());
}

TEST(Changelog, SectionsAndHeadlines) {
    const std::string body =
        "### 概览\nWhat it is.\n### Changes\n- **Bold lead**: text\n* plain `code` item\n  - nested item\n"
        "- **unclosed lead\n-no space\n### Fixes\n- `fix` one\n### ISSUES\n- [#12 Title](u)\n";
    auto s = split_sections(body);
    EXPECT_EQ(s.overview, "What it is.");
    // Only recognised headings start a new section. Fixes is not one of them, so its heading and
    // items stay within the changes, while ISSUES is matched regardless of case.
    EXPECT_EQ(s.changes,
              "- **Bold lead**: text\n* plain `code` item\n  - nested item\n- **unclosed lead\n-no space\n### Fixes\n- `fix` one");
    EXPECT_EQ(s.issues, "- [#12 Title](u)");
    // A bold lead is the headline on its own, and otherwise the item's text is used without its
    // code marks. Nested items, a dash without a space and the items under issues give no
    // headline.
    EXPECT_EQ(change_titles(body), (std::vector<std::string>{"Bold lead", "plain code item", "unclosed lead", "fix one"}));
    // Without any section heading the whole body counts as changes, so older or plainer notes
    // still show up.
    auto plain = split_sections("just text\n- item");
    EXPECT_EQ(plain.overview, "");
    EXPECT_EQ(plain.issues, "");
    EXPECT_EQ(plain.changes, "just text\n- item");
}

TEST(Changelog, EnglishCompletedFromChinese) {
    auto zh = parse("## v5.2.6\n### 更新内容\n- **甲**：x\n### Issues\n- [#1 a](u)\n"
                    "## v5.2.5（v5.2.4）\n### 更新内容\n- **乙**\n### Issues\n- [#2 b](u)\n"
                    "## v5.2.4\n### 更新内容\n- **丙**\n");
    auto en = parse("## v5.2.6\n### Changes\n- **A**: x\n### Issues\n- [#9 own](u)\n\n"
                    "## v5.2.5\n### Changes\n- **B**\n   \n");
    auto list = complete_from(en, zh);
    ASSERT_EQ(list.size(), 3u);
    // An entry with its own issues keeps them alone; #1 from the Chinese entry is not added.
    EXPECT_EQ(split_sections(list[0].body).issues, "- [#9 own](u)");
    // The English heading names no second version, so this one comes from the Chinese heading.
    EXPECT_EQ(list[1].same_source, (V{5, 2, 4}));
    // The blank lines that ended the English body are gone before the borrowed issues section is
    // appended.
    EXPECT_EQ(list[1].body, "### Changes\n- **B**\n\n### Issues\n\n- [#2 b](u)");
    EXPECT_EQ(list[2].version, (V{5, 2, 4}));  // only in Chinese: shown in Chinese, in its place
    EXPECT_EQ(change_titles(list[2].body), (std::vector<std::string>{"丙"}));
}

TEST(Changelog, Announcements) {
    auto list = entries_in(i18n::UiLanguage::English);
    auto versions = [](const std::vector<ChangelogEntry>& l) {
        std::vector<std::string> out;
        for (const auto& e : l) out.push_back(e.version.text());
        return out;
    };
    V current{5, 2, 6};
    // The seen version is left out and the current one included: after v5.2.3 that gives 6, 5 and
    // 4.
    EXPECT_EQ(versions(announced(list, V{5, 2, 3}, current)), (std::vector<std::string>{"v5.2.6", "v5.2.5", "v5.2.4"}));
    // With no seen version only the current release is announced, not the whole history.
    EXPECT_EQ(versions(announced(list, std::nullopt, current)), (std::vector<std::string>{"v5.2.6"}));
    EXPECT_TRUE(announced(list, V{5, 2, 6}, current).empty());
    auto titles = titles_across(announced(list, V{5, 2, 4}, current));
    ASSERT_GE(titles.size(), 3u);
    // Headlines keep the order of the entries, so the newest release's first headline leads.
    EXPECT_EQ(titles[0], change_titles(list[0].body)[0]);
}

TEST(Changelog, EmbeddedNotesKeepTheirLayout) {
    for (auto language : {i18n::UiLanguage::English, i18n::UiLanguage::Chinese}) {
        std::string_view notes = release_notes(language);
        ASSERT_FALSE(notes.empty());
        // CR LF everywhere, no bare line feed.
        for (std::size_t at = notes.find('\n'); at != std::string_view::npos; at = notes.find('\n', at + 1)) {
            // The check on at comes first because a line feed at byte 0 has no byte before it to
            // look at.
            ASSERT_TRUE(at > 0 && notes[at - 1] == '\r') << "bare line feed at byte " << at;
        }
        auto list = parse(notes);
        ASSERT_FALSE(list.empty());
        // Raising the build's version without adding a matching entry to both languages fails
        // here.
        EXPECT_EQ(list.front().version, current_version()) << "the newest release is the build's own";
        for (const auto& e : list) {
            auto s = split_sections(e.body);
            EXPECT_FALSE(s.overview.empty()) << e.version.text();
            EXPECT_FALSE(change_titles(e.body).empty()) << e.version.text();
            // Only the Chinese notes must carry issues for every release, since the English ones
            // can borrow them.
            if (language == i18n::UiLanguage::Chinese) {
                EXPECT_FALSE(s.issues.empty()) << e.version.text();
            }
        }
    }
    // English takes its issues from Chinese.
    auto en = entries_in(i18n::UiLanguage::English);
    EXPECT_FALSE(split_sections(en.front().body).issues.empty());
    EXPECT_EQ(en.size(), parse(release_notes(i18n::UiLanguage::Chinese)).size());
}

TEST(Changelog, SeenMarker) {
    TempDir dir;
    const auto home = dir.path() / "home";
    const auto marker = seen_marker_path(home);
    using Pair = std::pair<std::optional<V>, std::optional<V>>;
    // A missing marker is the normal first-run state and reads as two empty values, not as an
    // error.
    EXPECT_EQ(read_seen_versions(marker), (Pair{std::nullopt, std::nullopt}));

    // First run: the current version alone, the home made on the way, private.
    ASSERT_TRUE(record_seen(home, V{5, 2, 5}));
    EXPECT_EQ(testing_support::read_file(marker), "v5.2.5\n");
    struct stat st{};
    ASSERT_EQ(::stat(marker.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds, leaving only the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // After an upgrade: the new version, then the one seen before.
    ASSERT_TRUE(record_seen(home, V{5, 2, 6}));
    EXPECT_EQ(testing_support::read_file(marker), "v5.2.6\nv5.2.5\n");
    EXPECT_EQ(read_seen_versions(marker), (Pair{V{5, 2, 6}, V{5, 2, 5}}));
    // Nothing newer: left alone.
    ASSERT_TRUE(record_seen(home, V{5, 2, 6}));
    // Running an older build must not lower the marker, or releases already seen would be
    // announced again.
    ASSERT_TRUE(record_seen(home, V{5, 2, 1}));
    EXPECT_EQ(testing_support::read_file(marker), "v5.2.6\nv5.2.5\n");

    // An unparsable first line counts as nothing seen and is replaced.
    testing_support::write_plain(marker, "hello\nv5.2.5\n");
    // The two lines are parsed independently, so the second still yields v5.2.5.
    EXPECT_EQ(read_seen_versions(marker), (Pair{std::nullopt, V{5, 2, 5}}));
    ASSERT_TRUE(record_seen(home, V{5, 2, 6}));
    // With no valid first line there is no previous version to carry over, and the old second line
    // is dropped too.
    EXPECT_EQ(testing_support::read_file(marker), "v5.2.6\n");
}

TEST(Changelog, AMarkerThatIsNoFileCountsAsNothingSeen) {
    TempDir dir;
    const auto marker = seen_marker_path(dir.path());
    using Pair = std::pair<std::optional<V>, std::optional<V>>;
    // A FIFO in the marker's place must not stall the start-up waiting for a writer; recording
    // replaces it with the marker.
    ASSERT_EQ(::mkfifo(marker.c_str(), 0600), 0);
    EXPECT_EQ(read_seen_versions(marker), (Pair{std::nullopt, std::nullopt}));
    ASSERT_TRUE(record_seen(dir.path(), V{5, 2, 6}));
    EXPECT_EQ(testing_support::read_file(marker), "v5.2.6\n");

    // A directory reads as nothing seen, and recording over it is reported as a failure.
    std::filesystem::remove(marker);
    std::filesystem::create_directory(marker);
    EXPECT_EQ(read_seen_versions(marker), (Pair{std::nullopt, std::nullopt}));
    EXPECT_FALSE(record_seen(dir.path(), V{5, 2, 6}));
    // The failed recording must leave the directory as it was.
    EXPECT_TRUE(std::filesystem::is_directory(marker));
}

}  // namespace
}  // namespace quorvel::config::changelog
