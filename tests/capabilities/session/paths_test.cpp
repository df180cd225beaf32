// Session paths, the layout test, the project bucket and its pin.
#include "capabilities/session/paths.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "capabilities/session/store_error.hpp"
#include "capabilities/session/store_fixture.hpp"
#include "config/project_key.hpp"

namespace quorvel::capabilities::session {
namespace {

using namespace testing;

// Checks how a session's file names are chosen and how a project folder is mapped to the bucket
// its sessions live in. Names depend on the disk: an index entry for the id switches the same call
// from the legacy name to the native one. The bucket is the 16-digit id stored under
// `.quorvel/local/id` when that pin is accepted, and otherwise the key from `config::project_key`.
// Most bucket tests therefore plant a well-formed id and compare against the path key, so a
// wrongly accepted pin shows up as a different string. Links and git indexes are made with real
// shell commands in temporary folders.
TEST(SessionPaths, LayoutFollowsTheIndexEntry) {
    TempDir dir;
    // These three run before `s1.index` exists, so they give the legacy names. Below the write of
    // that file the same calls give `s1.index`, `s1.events` and `s1.ui`.
    EXPECT_EQ(*meta_path(dir.path(), "s1"), dir / "s1.meta");
    EXPECT_EQ(*events_path(dir.path(), "s1"), dir / "s1.jsonl");
    EXPECT_EQ(*ui_path(dir.path(), "s1"), dir / "s1.ui.json");
    write_plain(dir / "s1.index", "{}");
    struct Case {
        Result<std::filesystem::path> path;
        const char* name;
    };
    // The paths are computed while this array is initialised, so it has to stay below the write of
    // `s1.index`.
    const Case native[] = {
        {meta_path(dir.path(), "s1"), "s1.index"},       {events_path(dir.path(), "s1"), "s1.events"},
        {ui_path(dir.path(), "s1"), "s1.ui"},            {todos_path(dir.path(), "s1"), "s1.todos"},
        {rewind_path(dir.path(), "s1"), "s1.rewind"},    {rewind_txn_path(dir.path(), "s1"), "s1.rewind.txn"},
        {lease_path(dir.path(), "s1"), "s1.lease"},      {meta_lock_path(dir.path(), "s1"), "s1.meta.lock"},
        {snapshot_path(dir.path(), "s1"), "s1.snapshot"}, {legacy_json_path(dir.path(), "s1"), "s1.json"},
    };
    for (const auto& c : native) EXPECT_EQ(*c.path, dir / c.name);
    // A dangling link counts as an index entry: the entry is examined, not its target.
    ASSERT_TRUE(sh("ln -s " + quote(dir / "missing") + " " + quote(dir / "s2.index")));
    EXPECT_TRUE(has_index(dir.path(), "s2"));
    // An id holding a slash gives a plain false here, while `sidecar_path` reports the same id as
    // an `InvalidId` error.
    EXPECT_FALSE(has_index(dir.path(), "a/b"));
    auto bad = sidecar_path(dir.path(), "a/b", "index");
    ASSERT_FALSE(bad);
    EXPECT_NE(store_error(bad.error())->as<store_err::InvalidId>(), nullptr);
}

TEST(ProjectBucket, ProjectHashIsSixteenAsciiHexDigits) {
    struct Case {
        std::string text;
        bool hash;
    };
    // Two cases have the right size but the wrong content. The one ending in `\xc3\xa9` is 14
    // digits plus a two-byte character, so 16 bytes. The last is 15 digits plus a NUL, and its
    // explicit length of 16 keeps the NUL, which a plain literal would lose.
    for (const Case& c : {Case{"0123456789abcdef", true}, Case{"0123456789ABCDEF", true}, Case{"0123456789abcde", false},
                          Case{"0123456789abcdef0", false}, Case{"0123456789abcdeg", false}, Case{"", false},
                          Case{"0123456789abcd\xc3\xa9", false}, Case{std::string("0123456789abcde\0", 16), false}}) {
        EXPECT_EQ(is_project_hash(c.text), c.hash) << c.text;
    }
}

TEST(ProjectBucket, PinnedIdOrPathKey) {
    TempDir work;
    const std::string key = config::project_key(work.path());
    const auto id_file = project_id_file(work.path(), ".quorvel");
    EXPECT_EQ(id_file, work / ".quorvel/local/id");
    // No id file exists yet, so the bucket is the path key.
    EXPECT_EQ(project_bucket(work.path(), ".quorvel"), key);
    std::filesystem::create_directories(id_file.parent_path());
    struct Case {
        std::string text;
        std::string bucket;
    };
    // Blanks and line ends around the id are dropped, and its letter case is kept: the upper-case
    // pin names an upper-case bucket. With 15 digits, 17 digits or a `g`, the pin is passed over
    // and the path key is used.
    const Case cases[] = {
        {"0123456789ABCDEF\n", "0123456789ABCDEF"},
        {"0123456789abcdef\r\n", "0123456789abcdef"},
        {"  0123456789abcdef  ", "0123456789abcdef"},
        {"0123456789abcde\n", key},
        {"0123456789abcdef0\n", key},
        {"0123456789abcdeg\n", key},
    };
    for (const auto& c : cases) {
        write_plain(id_file, c.text);
        EXPECT_EQ(project_bucket(work.path(), ".quorvel"), c.bucket) << c.text;
    }
    config::ProductDirs dirs;
    dirs.user_data_dir = "/home/u/.quorvel";
    write_plain(id_file, "00000000000000aa\n");
    // The result is `user_data_dir`, then `sessions`, then the bucket, which here is the pinned id
    // and not the path key.
    EXPECT_EQ(project_sessions_dir(dirs, work.path()), "/home/u/.quorvel/sessions/00000000000000aa");
}

TEST(ProjectBucket, PinIsReadWithoutFollowingLinks) {
    TempDir work;
    TempDir elsewhere;
    // The link's target holds a well-formed id, so only the link itself can be the reason for the
    // path key below.
    write_plain(elsewhere / "id", "00000000000000aa\n");
    std::filesystem::create_directories(work / ".quorvel/local");
    ASSERT_TRUE(sh("ln -s " + quote(elsewhere / "id") + " " + quote(work / ".quorvel/local/id")));
    EXPECT_EQ(project_bucket(work.path(), ".quorvel"), config::project_key(work.path()));
}

// A repository can commit a pin under another name plus a link in the pin folder's place (the
// index then lists the link, not the pin's path), or a link to another checkout's pin folder.
TEST(ProjectBucket, PinFolderReachedThroughLinkIsIgnored) {
    TempDir other;
    std::filesystem::create_directories(other / ".quorvel/local");
    write_plain(other / ".quorvel/local/id", "00000000000000aa\n");
    struct Case {
        const char* link;    // made in the working folder
        const char* target;  // relative to the working folder
    };
    // The system resolves a relative link from the folder that holds it: `../evil/local` starts in
    // `.quorvel` and so reaches `evil/local` in the working folder. `OTHER` is a marker that the
    // loop replaces with the absolute path of the other checkout's `.quorvel`.
    const Case cases[] = {{".quorvel", "evil"}, {".quorvel/local", "../evil/local"}, {".quorvel", "OTHER"}};
    for (const auto& c : cases) {
        TempDir work;
        const std::string git = "git -C " + quote(work.path()) + " ";
        ASSERT_TRUE(sh(git + "init -q"));
        std::filesystem::create_directories(work / "evil/local");
        write_plain(work / "evil/local/id", "00000000000000aa\n");
        // For `.quorvel/local` this makes a real `.quorvel` to hold the link; for `.quorvel` the
        // parent is the working folder, which is already there.
        std::filesystem::create_directories((work / c.link).parent_path());
        const std::string target = c.target == std::string("OTHER") ? (other / ".quorvel").string() : c.target;
        ASSERT_TRUE(sh("ln -s " + quote(target) + " " + quote(work / c.link)));
        // `-f` stages files even where ignore rules would skip them, so the result doesn't depend
        // on the git settings of the machine.
        ASSERT_TRUE(sh(git + "add -f . "));
        EXPECT_EQ(project_bucket(work.path(), ".quorvel"), config::project_key(work.path())) << c.link;
    }
}

// A pin that came with a cloned repository (tracked by git) is not trusted; one this program
// wrote (ignored by its own .gitignore) is, whatever the index format.
TEST(ProjectBucket, PinTrackedByGitIsIgnored) {
    for (const char* version : {"2", "3", "4"}) {
        TempDir work;
        const std::string git = "git -C " + quote(work.path()) + " ";
        ASSERT_TRUE(sh(git + "init -q"));
        std::filesystem::create_directories(work / "src/deep");
        // Index version 4 stores each path as a difference from the one before it, so names with
        // shared beginnings such as `src/b.txt` and `src/deep/c.txt` exercise that form.
        for (const char* name : {"a.txt", "src/b.txt", "src/deep/c.txt", "zz.txt"}) write_plain(work / name, name);
        std::filesystem::create_directories(work / ".quorvel/local");
        write_plain(work / ".quorvel/local/.gitignore", "*\n");
        write_plain(work / ".quorvel/local/id", "00000000000000aa\n");
        // The pin is left out of `add`, so it stays untracked and counts. The version is set after
        // `add`, when there are entries to rewrite.
        ASSERT_TRUE(sh(git + "add a.txt src zz.txt && " + git + "update-index --index-version " + version));
        EXPECT_EQ(project_bucket(work.path(), ".quorvel"), "00000000000000aa") << version;

        TempDir clone;
        const std::string cgit = "git -C " + quote(clone.path()) + " ";
        ASSERT_TRUE(sh(cgit + "init -q"));
        std::filesystem::create_directories(clone / "src");
        write_plain(clone / "src/b.txt", "b");
        std::filesystem::create_directories(clone / ".quorvel/local");
        write_plain(clone / ".quorvel/local/id", "00000000000000aa\n");
        // The same id now stands in the index under its own path, which is enough to make the
        // bucket fall back to the path key.
        ASSERT_TRUE(sh(cgit + "add -f src .quorvel/local/id && " + cgit + "update-index --index-version " + version));
        EXPECT_EQ(project_bucket(clone.path(), ".quorvel"), config::project_key(clone.path())) << version;

        // The pin folder is a submodule of the repository: its index lists the folder only.
        TempDir super;
        const std::string sgit = "git -C " + quote(super.path()) + " ";
        ASSERT_TRUE(sh(sgit + "init -q"));
        // `-` sorts before `/`, so this entry lands between `.quorvel` and the place where
        // `.quorvel/local/id` would be. A lookup that only compares neighbours or bare prefixes
        // would be misled by it.
        write_plain(super / ".quorvel-notes", "x");
        std::filesystem::create_directories(super / ".quorvel/local");
        write_plain(super / ".quorvel/local/id", "00000000000000aa\n");
        // Mode 160000 is git's entry type for a submodule. `--cacheinfo` writes it straight into
        // the index, so no real submodule or commit with that hash is needed.
        ASSERT_TRUE(sh(sgit + "add .quorvel-notes && " + sgit +
                       "update-index --add --cacheinfo 160000,0123456789012345678901234567890123456789,.quorvel && " +
                       sgit + "update-index --index-version " + version));
        EXPECT_EQ(project_bucket(super.path(), ".quorvel"), config::project_key(super.path())) << version;
    }
}

TEST(PinProjectId, WritesOnceWithGitignoreAndNeverFails) {
    TempDir work;
    pin_project_id(work.path(), ".quorvel");
    const std::string key = config::project_key(work.path());
    // The pin written is the path key itself, so pinning leaves the current bucket unchanged.
    EXPECT_EQ(read_file(work / ".quorvel/local/id"), key + "\n");
    EXPECT_EQ(read_file(work / ".quorvel/local/.gitignore"), "*\n");
    // A different id is put in place so that a second write would be visible; the next call has to
    // leave it as it is.
    write_plain(work / ".quorvel/local/id", "00000000000000aa\n");
    pin_project_id(work.path(), ".quorvel");
    EXPECT_EQ(read_file(work / ".quorvel/local/id"), "00000000000000aa\n");
    EXPECT_EQ(project_bucket(work.path(), ".quorvel"), "00000000000000aa");
    // A link in the id file's place is neither followed nor replaced.
    TempDir other;
    TempDir target;
    std::filesystem::create_directories(other / ".quorvel/local");
    ASSERT_TRUE(sh("ln -s " + quote(target / "planted") + " " + quote(other / ".quorvel/local/id")));
    pin_project_id(other.path(), ".quorvel");
    // The link dangles, so an open that followed it while creating the file would make `planted`
    // appear.
    EXPECT_FALSE(std::filesystem::exists(target / "planted"));
    // Nor is a link in a folder's place: nothing is written where it points.
    for (const char* link : {".quorvel", ".quorvel/local"}) {
        TempDir linked;
        TempDir aim;
        std::filesystem::create_directories((linked / link).parent_path());
        ASSERT_TRUE(sh("ln -s " + quote(aim.path()) + " " + quote(linked / link)));
        pin_project_id(linked.path(), ".quorvel");
        EXPECT_TRUE(std::filesystem::is_empty(aim.path())) << link;
    }
    // A working directory that cannot be written to: nothing happens, the path key is used.
    pin_project_id("/proc/self/nonexistent-dir", ".quorvel");
    // No folder can be created under `/proc`, even by root, so this case holds for whichever user
    // runs the tests.
    EXPECT_EQ(project_bucket("/proc/self/nonexistent-dir", ".quorvel"),
              config::project_key("/proc/self/nonexistent-dir"));
}

}  // namespace
}  // namespace quorvel::capabilities::session
