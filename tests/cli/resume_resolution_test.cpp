// Resume resolution: lookup by id or name, the most recent usable session, another project's session.
#include <gtest/gtest.h>

#include "cli/resume_resolution.hpp"
#include "support/scratch_tree.hpp"

namespace quorvel::cli {
namespace {

namespace session = capabilities::session;
using Kind = ResumeTarget::Kind;

// Checks how a resume request becomes a session id, a working folder and, where needed, a notice
// that the folder changed. Entries built here stand in two places: the project's own list, which
// is searched first, and the catalog, which also holds sessions of other projects. The folders are
// real ones in a scratch tree, because the outcome depends on whether a session's folder still
// exists.
session::CatalogEntry resume_entry(std::string id, std::string name, std::int64_t updated, std::filesystem::path dir) {
    session::CatalogEntry e;
    e.id = std::move(id);
    e.name = std::move(name);
    e.updated_at = updated;
    e.working_dir = std::move(dir);
    return e;
}

TEST(FindSessionEntry, IdBeatsNameAndTheNewestNameWinsWithTiesToTheLater) {
    // The entry a4 carries the name "a1" and the newest time, so the query "a1" finds the right
    // session only if ids are compared before names.
    const std::vector<session::CatalogEntry> entries = {
        resume_entry("a1", "work", 10, "/p"), resume_entry("a2", "work", 30, "/p"),
        resume_entry("a3", "work", 30, "/p"), resume_entry("a4", "a1", 99, "/p"),
        resume_entry("a5", "old", 5, "/p")};
    struct Case {
        std::string query;
        std::optional<std::string> want;
    };
    // For "work" the entry at 10 loses to the two at 30, and of those the later in the list, a3,
    // is taken.
    const Case cases[] = {{"a1", "a1"}, {"work", "a3"}, {"old", "a5"}, {"nothing", std::nullopt}, {"", std::nullopt}};
    for (const Case& c : cases) EXPECT_EQ(find_session_id(entries, c.query), c.want) << c.query;
}

TEST(ResumeResolution, MostRecentSkipsSessionsWhoseFolderIsGoneOrALink) {
    quorvel::testing::ScratchTree tree;
    const auto here = tree.dir("here");
    // Points to a folder that exists, so being a link is the only reason to skip its session.
    const auto link = tree.link("link", here);
    const std::vector<session::CatalogEntry> project = {resume_entry("gone", "", 50, tree.path() / "deleted"),
                                                        resume_entry("linked", "", 40, link),
                                                        resume_entry("ok", "", 30, here)};
    // The sessions at 50 and 40 are newer but unusable, so the one at 30 is chosen.
    auto chosen = resolve_resume({Kind::most_recent, ""}, here, project, {});
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->session_id, "ok");
    EXPECT_EQ(chosen->working_dir, here);

    // Finding nothing usable is a success without an id, not an error.
    auto fresh = resolve_resume({Kind::most_recent, ""}, here, {project[0]}, {});
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->session_id, std::nullopt) << "no usable session: a new one starts";
    auto none = resolve_resume({Kind::none, ""}, here, project, {});
    ASSERT_TRUE(none);
    EXPECT_EQ(none->session_id, std::nullopt);
}

TEST(ResumeResolution, AnotherProjectsSessionSwitchesTheFolderOrFailsWhenItIsGone) {
    quorvel::testing::ScratchTree tree;
    const auto here = tree.dir("here");
    const auto there = tree.dir("there");
    session::SessionCatalog catalog;
    catalog.entries = {resume_entry("s-there", "shared", 20, there),
                       resume_entry("s-gone", "lost", 10, tree.path() / "removed"),
                       resume_entry("s-here", "mine", 5, here)};

    // The project's list is empty here, so the name has to be found in the catalog.
    auto switched = resolve_resume({Kind::named, "shared"}, here, {}, catalog);
    ASSERT_TRUE(switched) << switched.error().to_string();
    EXPECT_EQ(switched->session_id, "s-there");
    EXPECT_EQ(switched->working_dir, there);
    EXPECT_EQ(switched->switch_notice,
              "quorvel: Resumed a session from another project — working directory switched to " + there.string() +
                  " (was " + here.string() + ").");

    // The session's folder is already the current one, so there is no switch to announce.
    auto same = resolve_resume({Kind::named, "s-here"}, here, {}, catalog);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->working_dir, here);
    EXPECT_EQ(same->switch_notice, std::nullopt);

    // A session asked for by name is not skipped when its folder is gone, unlike in the search for
    // the most recent one.
    auto gone = resolve_resume({Kind::named, "lost"}, here, {}, catalog);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().to_string(), "session lost belongs to " + (tree.path() / "removed").string() +
                                            " which no longer exists — cd into an existing copy of that project, "
                                            "or start fresh");

    auto unknown = resolve_resume({Kind::named, "zzz"}, here, {}, catalog);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().to_string(), "no session matches id or name zzz in any project — run `quorvel resume` to list");

    // The project's own list is asked first: its match is resumed without looking further.
    auto own = resolve_resume({Kind::named, "shared"}, here, {resume_entry("p1", "shared", 1, here)}, catalog);
    ASSERT_TRUE(own);
    // p1 wins with time 1 against 20 for the catalog's entry of the same name, so age does not
    // count between the two lists.
    EXPECT_EQ(own->session_id, "p1");
    EXPECT_EQ(own->switch_notice, std::nullopt);
}

}  // namespace
}  // namespace quorvel::cli
