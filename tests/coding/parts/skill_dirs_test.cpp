// The skill roots: extra entries expanded, refused or joined, merged with the default folders.
#include "coding/parts/skill_dirs.hpp"

#include <gtest/gtest.h>

#include "coding/parts/parts_services.hpp"
#include "parts_fixture.hpp"
#include "support/env_of.hpp"

namespace quorvel::coding::parts {
namespace {

using Paths = std::vector<std::filesystem::path>;
using Texts = std::vector<std::string>;

// Resolves the configured extra skill folders and merges them with the default ones, checking the
// order of the roots, the duplicates and the notices for refused entries. Tests build an input
// from a scratch work and home folder, resolve it, and compare full path lists. The result has two
// views that must agree: the roots to search, and the subset that came from extra entries. The
// last test covers the step before, where configuration, request and environment are turned into
// that input.
const std::string kUnavailableHome = "[skills] cannot expand ~ in extra_dirs: user home is unavailable";
const std::string kBadEntry = "[skills] extra_dirs entries must be nonempty paths; ~user is not supported";

// A scratch work folder and home folder. The root has to be declared first, since both paths are
// built from it.
struct SkillDirsWorld {
    testing_support::TempDir root;
    // Resolving an entry follows symlinks, so expected paths must start from the canonical root. A
    // temporary folder reached through a link would otherwise compare unequal.
    std::filesystem::path work = std::filesystem::canonical(root.path()) / "work";
    std::filesystem::path home = std::filesystem::canonical(root.path()) / "home";

    SkillDirsWorld() {
        std::filesystem::create_directories(work);
        // Exists so that the dot-segment case has a real folder to resolve to.
        std::filesystem::create_directories(home / "mine");
    }

    SkillDirsInput input(Texts extra, bool with_home = true) const {
        SkillDirsInput in;
        in.extra_dirs = std::move(extra);
        in.working_dir = work;
        in.product_dir_name = ".quorvel";
        if (with_home) in.home = home;
        return in;
    }
};

TEST(SkillDirs, DefaultsAreTheProjectsFiveThenTheHomesFive) {
    SkillDirsWorld w;
    // The order is part of the contract: the project comes before the home, and within each the
    // two command folders come before the three skill folders.
    EXPECT_EQ(default_skill_dirs(w.home, w.work, ".quorvel"),
              (Paths{w.work / ".claude/commands", w.work / ".quorvel/commands", w.work / ".claude/skills",
                     w.work / ".agents/skills", w.work / ".quorvel/skills", w.home / ".claude/commands",
                     w.home / ".quorvel/commands", w.home / ".claude/skills", w.home / ".agents/skills",
                     w.home / ".quorvel/skills"}));
    EXPECT_EQ(default_skill_dirs(std::nullopt, w.work, ".quorvel").size(), 5U);
}

TEST(SkillDirs, ExtraEntries) {
    SkillDirsWorld w;
    struct Case {
        const char* label;
        Texts extra;
        bool with_home;
        Paths extra_roots;
        Texts notices;
    };
    // Entries are judged one at a time, and a refused one does not stop the rest. With
    // "~bob/skills", "" and "/abs/skills", the first two each add a notice and the third becomes a
    // root. Without a home, "~/mine" gives a notice while "rel" still joins the working directory,
    // although no such folder exists. "../home/./mine" starts from the work folder and collapses
    // to the home's "mine".
    const std::vector<Case> cases = {
        {"tilde alone is the home", {"~"}, true, {w.home}, {}},
        {"tilde slash joins the home", {"~/mine"}, true, {w.home / "mine"}, {}},
        {"tilde backslash joins the home", {"~\\mine"}, true, {w.home / "mine"}, {}},
        {"no home to expand", {"~/mine", "rel"}, false, {w.work / "rel"}, {kUnavailableHome}},
        {"~user and empty refused", {"~bob/skills", "", "/abs/skills"}, true, {"/abs/skills"}, {kBadEntry, kBadEntry}},
        {"relative to the working directory", {"team/skills"}, true, {w.work / "team/skills"}, {}},
        {"dot segments resolved when the folder exists", {"../home/./mine"}, true, {w.home / "mine"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SkillDirs dirs = resolve_skill_extra_dirs(w.input(c.extra, c.with_home));
        EXPECT_EQ(dirs.extra_roots, c.extra_roots);
        EXPECT_EQ(dirs.notices, c.notices);
        // The extras come first, the defaults after them.
        ASSERT_GE(dirs.roots.size(), c.extra_roots.size());
        EXPECT_EQ(Paths(dirs.roots.begin(), dirs.roots.begin() + c.extra_roots.size()), c.extra_roots);
        // Without a home the five home defaults drop out too, leaving five. The no-home case thus
        // has one extra and five defaults, six roots in all.
        EXPECT_EQ(dirs.roots.size(), c.extra_roots.size() + (c.with_home ? 10 : 5));
    }
}

TEST(SkillDirs, LaterDuplicatesWinAndDefaultsKeepTheirPlace) {
    SkillDirsWorld w;
    std::filesystem::create_directories(w.work / ".claude/skills");
    // The first "/a" gives way to the later one, which leaves "/b", "/a". The relative entry
    // resolves to a default folder, so it adds no root of its own but still counts as an extra.
    SkillDirs dirs = resolve_skill_extra_dirs(w.input({"/a", "/b", "/a", ".claude/skills"}));
    Paths expected = {"/b", "/a"};
    for (auto& d : default_skill_dirs(w.home, w.work, ".quorvel")) expected.push_back(d);
    EXPECT_EQ(dirs.roots, expected);
    EXPECT_EQ(dirs.extra_roots, (Paths{"/b", "/a", w.work / ".claude/skills"}));
}

TEST(SkillDirs, SymlinkedEntriesResolveToTheirTargets) {
    SkillDirsWorld w;
    const std::filesystem::path project_skills = w.work / ".claude/skills";
    std::filesystem::create_directories(project_skills);
    std::filesystem::create_directories(w.home / "real/team");
    std::filesystem::create_directory_symlink(project_skills, w.home / "to-project");
    std::filesystem::create_directory_symlink(w.home / "real", w.home / "via");
    // The target does not exist, so there is nothing to resolve to; the link's own path is kept as
    // a root without a notice.
    std::filesystem::create_directory_symlink(w.home / "missing", w.home / "dangling");

    SkillDirs dirs = resolve_skill_extra_dirs(w.input({"~/to-project", "~/via/team", "~/dangling"}));
    // A link to a default folder is that folder: listed once, at the default's place, still an extra.
    EXPECT_EQ(std::count(dirs.roots.begin(), dirs.roots.end(), project_skills), 1);
    // Three extras were given, but one is a link to a default folder and merges with it, so two
    // are added to the ten defaults.
    EXPECT_EQ(dirs.roots.size(), 2u + 10u);
    EXPECT_EQ(Paths(dirs.roots.begin(), dirs.roots.begin() + 2), (Paths{w.home / "real/team", w.home / "dangling"}));
    // Extras are listed in the order of the roots, not of the entries: the project folder was
    // given first but comes last, at its place among the defaults.
    EXPECT_EQ(dirs.extra_roots, (Paths{w.home / "real/team", w.home / "dangling", project_skills}));
    EXPECT_TRUE(dirs.notices.empty());
}

TEST(SkillDirs, DisabledOrExplicitRoots) {
    SkillDirsWorld w;
    // Both entries would give a notice if they were looked at, so the empty notices show that a
    // disabled feature skips them.
    SkillDirsInput off = w.input({"~bob", ""});
    off.enabled = false;
    SkillDirs none = resolve_skill_extra_dirs(off);
    EXPECT_TRUE(none.roots.empty() && none.extra_roots.empty() && none.notices.empty());

    SkillDirsInput fixed = w.input({"~bob"});
    // Explicit roots replace extras and defaults alike. The bad entry beside them is not examined
    // and gives no notice.
    fixed.explicit_roots = Paths{"/only"};
    SkillDirs only = resolve_skill_extra_dirs(fixed);
    EXPECT_EQ(only.roots, Paths{"/only"});
    EXPECT_EQ(only.extra_roots, Paths{"/only"});
    EXPECT_TRUE(only.notices.empty());
}

TEST(SkillDirs, StartInputsComeFromTheConfigurationAndTheRequest) {
    test::PartsProject project;
    runtime::RuntimeConfig config = project.config();
    auto shared = std::make_shared<config::Config>();
    shared->skills.extra_dirs = {"~/x"};
    config.settings.config = shared;
    PartsRequest request;
    // The home comes from HOME in the environment passed in, and "~/x" is handed on unexpanded
    // because expansion belongs to the resolving step.
    SkillDirsInput input = skill_dirs_input(config, request, test_support::env_of({{"HOME", "/home/someone"}}));
    EXPECT_EQ(input.extra_dirs, Texts{"~/x"});
    EXPECT_EQ(input.home, std::filesystem::path("/home/someone"));
    EXPECT_EQ(input.working_dir, project.work);
    EXPECT_FALSE(input.explicit_roots);
    request.skills_dirs_override = "/fixed";
    EXPECT_EQ(skill_dirs_input(config, request, test_support::env_of({})).explicit_roots, Paths{"/fixed"});
}

}  // namespace
}  // namespace quorvel::coding::parts
