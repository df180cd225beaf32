// The local world in its three modes: resolution, fences and the error kinds and texts, on real
// temporary trees with links.
#include "capabilities/world/local_world.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "capabilities/support/temp_tree.hpp"

namespace quorvel::capabilities::world {
namespace {

namespace fs = std::filesystem;
using K = WorldErrorKind;

// Runs a local world against a real directory tree and compares contents, error kinds and full
// messages. SetUp builds a root with files and links, plus neighbours outside it; make() turns a
// mode name into a world over that tree, and run() waits for the world's tasks. The tables pair a
// mode with a path, so the same path can be seen allowed in one mode and refused in another.
// Expected messages are built from the temporary paths, and errors are flattened to "kind|message"
// strings for comparison.
class LocalWorldTest : public ::testing::Test {
protected:
    testing::TempTree tree;
    async::Runtime runtime;
    fs::path root;

    void SetUp() override {
        // The exact entries of root matter beyond the read and write tables: one test lists the
        // directory by name and another counts what is in it. Anything added here changes both.
        root = tree.dir("root");
        tree.file("root/src/x.txt", "x");
        tree.file("root/file.txt", "f");
        tree.file("outside/f.txt", "out");
        tree.file("extra_dir/e.txt", "e");
        tree.file("extra_file.txt", "ef");
        // Sits beside extra_file.txt but is never made readable, which shows that allowing one
        // file does not open its directory.
        tree.file("extra_sib.txt", "sib");
        tree.link("root/link_out", tree / "outside");
        // The target does not exist at this point, so the link dangles until a test writes through
        // it.
        tree.link("root/broken", tree / "nowhere");
    }

    template <typename T>
    T run(async::Task<T> task) {
        return runtime.block_on(std::move(task));
    }

    // Any name not tested for below, "fenced" among them, gets a world with just the root set and
    // the other settings at their defaults.
    std::shared_ptr<LocalWorld> make(const std::string& mode) {
        LocalWorld::Settings s;
        // Leaves before a root is set, since this world is built without one.
        if (mode == "unfenced") return LocalWorld::unfenced();
        s.root = root;
        if (mode == "read_only") s.read_only = true;
        if (mode == "writes_only") s.writes_only = true;
        // Opens the directory that link_out points to, so a write through that link is allowed in
        // this mode and refused in plain "fenced".
        if (mode == "extras") s.also_writable = {tree / "outside"};
        auto world = std::make_shared<LocalWorld>(s);
        if (mode == "extras") world->add_readable(tree / "extra_file.txt").add_readable(tree / "extra_dir");
        return world;
    }

    // Takes the path after links and ".." are followed, not the one asked for: a read of
    // "link_out/f.txt" is reported as the file under "outside".
    std::string outside_text(const fs::path& resolved) {
        return resolved.string() + " is outside the world's root " + root.string();
    }
};

// "ok:<content>" for a read that succeeds, else "<kind>|<message>".
std::string describe_error(const WorldError& e) {
    // Indexed by the enum's numeric value, so the order must follow WorldErrorKind. A kind added
    // there needs its name at the same position here, or errors are labelled wrongly or read past
    // the end.
    static const char* names[] = {"NotFound", "IsDirectory", "NotDirectory", "Refused", "NotText", "Io"};
    return std::string(names[static_cast<int>(e.kind)]) + "|" + e.message;
}

TEST_F(LocalWorldTest, ReadsByModeAndPath) {
    struct Case {
        std::string mode;
        fs::path path;
        std::string expected;
    };
    const std::string refused = "Refused|";
    // The fence is judged on where a path leads, not how it is spelled: "src/../file.txt" stays
    // inside and reads, while "link_out/f.txt" leaves through a link and is refused. A missing
    // file inside the fence is NotFound. "writes_only" lets the same link be read, since only its
    // writes are fenced.
    const Case cases[] = {
        {"fenced", "src/x.txt", "ok:x"},
        {"fenced", root / "src/../file.txt", "ok:f"},
        {"fenced", "../outside/f.txt", refused + outside_text(tree / "outside/f.txt")},
        {"fenced", "link_out/f.txt", refused + outside_text(tree / "outside/f.txt")},
        {"fenced", "src/missing/deep.txt", "NotFound|" + (root / "src/missing/deep.txt").string() + " does not exist"},
        {"fenced", "nothere/..", "Refused|path has no file name"},
        {"fenced", "src", "IsDirectory|" + (root / "src").string() + " is a directory"},
        {"fenced", "broken", "NotFound|" + (root / "broken").string() + " does not exist"},
        {"read_only", "src/x.txt", "ok:x"},
        {"read_only", "../outside/f.txt", refused + outside_text(tree / "outside/f.txt")},
        {"writes_only", tree / "outside/f.txt", "ok:out"},
        {"writes_only", "link_out/f.txt", "ok:out"},
        {"extras", tree / "extra_file.txt", "ok:ef"},
        {"extras", tree / "extra_sib.txt", refused + outside_text(tree / "extra_sib.txt")},
        {"extras", tree / "extra_dir/e.txt", "ok:e"},
        {"unfenced", tree / "outside/f.txt", "ok:out"},
        {"unfenced", tree / "nowhere.txt", "NotFound|" + (tree / "nowhere.txt").string() + " does not exist"},
    };
    for (const Case& c : cases) {
        auto world = make(c.mode);
        auto got = run(world->read(c.path));
        std::string seen = got ? "ok:" + *got : describe_error(got.error());
        EXPECT_EQ(seen, c.expected) << c.mode << " " << c.path;
    }
}

TEST_F(LocalWorldTest, WritesByModeAndPath) {
    struct Case {
        std::string mode;
        fs::path path;
        std::string expected;  // "ok" or "<kind>|<message>"
        fs::path lands;        // where the bytes end up when it succeeds
    };
    const std::string read_only = "Refused|this filesystem world is read-only";
    // The rows share one tree and run in order. The last one writes through "broken" and so
    // creates "nowhere"; it has to stay behind the rows that need that link to dangle. Both
    // "read_only" rows expect the same text, though one path lies outside the root, so the mode is
    // reported ahead of the fence.
    const Case cases[] = {
        {"fenced", "new/deep/f.txt", "ok", root / "new/deep/f.txt"},
        {"fenced", "link_out/g.txt", "Refused|" + outside_text(tree / "outside/g.txt"), {}},
        {"extras", "link_out/g.txt", "ok", tree / "outside/g.txt"},
        {"fenced", "../escape.txt", "Refused|" + outside_text(tree / "escape.txt"), {}},
        {"read_only", "src/y.txt", read_only, {}},
        {"read_only", tree / "outside/y.txt", read_only, {}},
        {"writes_only", "src/w.txt", "ok", root / "src/w.txt"},
        {"writes_only", tree / "outside/w.txt", "Refused|" + outside_text(tree / "outside/w.txt"), {}},
        {"unfenced", tree / "anywhere/u.txt", "ok", tree / "anywhere/u.txt"},
        {"fenced", "src", "Io|Is a directory (os error 21)", {}},
        // A dangling link is written through to its target, so the target is what the fence sees.
        {"fenced", "broken", "Refused|" + outside_text(tree / "nowhere"), {}},
        {"writes_only", "broken", "Refused|" + outside_text(tree / "nowhere"), {}},
        {"extras", "hop", "ok", tree / "outside/via_hop.txt"},
        {"fenced", "broken_dir/f.txt", "Io|File exists (os error 17)", {}},
        {"unfenced", root / "broken", "ok", tree / "nowhere"},
    };
    // Made here and not in SetUp, so that the tests which list or count the root's entries are not
    // disturbed. "hop" reaches its target through a second link, so a single step of link
    // following would not be enough.
    tree.link("root/broken_dir", tree / "gone_dir");
    tree.link("root/hop", root / "hop2");
    tree.link("root/hop2", tree / "outside/via_hop.txt");
    for (const Case& c : cases) {
        auto world = make(c.mode);
        auto got = run(world->write(c.path, "data"));
        EXPECT_EQ(got ? "ok" : describe_error(got.error()), c.expected) << c.mode << " " << c.path;
        if (got) {
            // Reads the expected landing place, not the path that was written, which proves that
            // data sent through a link reached the target.
            EXPECT_EQ(testing::TempTree::slurp(c.lands), "data") << c.path;
        }
    }
    EXPECT_FALSE(fs::exists(tree / "outside/w.txt"));
    EXPECT_FALSE(fs::exists(tree / "escape.txt"));
    // The unfenced write went through the link; had it replaced the link with a file, this would
    // fail.
    EXPECT_TRUE(fs::is_symlink(root / "broken"));
    EXPECT_FALSE(fs::exists(tree / "gone_dir"));
}

TEST_F(LocalWorldTest, DescribesItsMode) {
    const std::string at = " at " + root.string();
    EXPECT_EQ(make("unfenced")->describe(), "local, unfenced");
    EXPECT_EQ(make("fenced")->describe(), "local" + at);
    EXPECT_EQ(make("read_only")->describe(), "local (read-only)" + at);
    EXPECT_EQ(make("writes_only")->describe(), "local (writes fenced)" + at);
    LocalWorld::Settings both;
    both.root = root;
    // With both flags set, the read-only label wins, as it is the stricter of the two.
    both.read_only = both.writes_only = true;
    EXPECT_EQ(LocalWorld(both).describe(), "local (read-only)" + at);
}

TEST_F(LocalWorldTest, StatReportsMissingPathsAndBrokenLinks) {
    auto world = make("fenced");
    auto missing = run(world->stat("src/nope.txt"));
    ASSERT_TRUE(missing);
    // A missing path is a successful answer holding a default PathStat, not a NotFound error as it
    // is for read.
    EXPECT_EQ(*missing, PathStat{});
    auto file = run(world->stat("src/x.txt"));
    ASSERT_TRUE(file);
    // The extra parentheses keep the macro from splitting the braced list at its commas.
    EXPECT_EQ(*file, (PathStat{true, false, 1}));
    // The name exists but leads nowhere, so it must not look like a missing path; it comes back as
    // an Io error.
    auto broken = run(world->stat("broken"));
    ASSERT_FALSE(broken);
    EXPECT_EQ(describe_error(broken.error()),
              "Io|broken symbolic link: " + (root / "broken").string() + " (target is unavailable)");
    auto unfenced_broken = run(make("unfenced")->stat(root / "broken" / "below.txt"));
    ASSERT_FALSE(unfenced_broken);
    EXPECT_EQ(unfenced_broken.error().kind, K::Io);
}

TEST_F(LocalWorldTest, ResolvesThroughTheNearestExistingAncestor) {
    auto world = make("fenced");
    // None of the three components exists, so the root is the nearest ancestor that does, and the
    // rest is appended to it.
    auto deep = run(world->resolve("a/b/c"));
    ASSERT_TRUE(deep);
    EXPECT_EQ(*deep, root / "a/b/c");
    // Here ".." follows components that do not exist, and the path is refused. In
    // "src/../link_out" below, "src" exists, so the climb can be resolved and it is the fence that
    // refuses.
    auto climbing = run(world->resolve("a/b/../c"));
    ASSERT_FALSE(climbing);
    EXPECT_EQ(describe_error(climbing.error()), "Refused|path has no file name");
    auto link = run(world->resolve("src/../link_out"));
    ASSERT_FALSE(link);  // the link leads out of the fence
    EXPECT_EQ(link.error().kind, K::Refused);
    auto broken = run(make("unfenced")->resolve(root / "broken"));
    ASSERT_TRUE(broken);
    // The dangling link itself is the answer, not the "nowhere" it points to.
    EXPECT_EQ(*broken, root / "broken");
}

TEST_F(LocalWorldTest, RelativePathsOfAnUnfencedWorldFollowTheWorkingDirectory) {
    const fs::path before = fs::current_path();
    fs::current_path(root);
    auto world = make("unfenced");
    auto missing = run(world->read("a.txt"));
    auto present = run(world->read("file.txt"));
    auto resolved = run(world->resolve("new/file.txt"));
    // The working directory belongs to the whole process. It is put back before the first ASSERT,
    // because a failing one returns at once and would leave later tests inside this tree.
    fs::current_path(before);
    ASSERT_FALSE(missing);
    // The message keeps the relative path as passed, whereas resolve() below gives an absolute
    // one.
    EXPECT_EQ(describe_error(missing.error()), "NotFound|a.txt does not exist");
    ASSERT_TRUE(present);
    EXPECT_EQ(*present, "f");
    ASSERT_TRUE(resolved);
    EXPECT_EQ(*resolved, root / "new/file.txt");
}

TEST_F(LocalWorldTest, ListsDirectoriesSortedWithLinksNotDirectories) {
    auto world = make("fenced");
    auto listed = run(world->list_dir("."));
    ASSERT_TRUE(listed);
    std::vector<std::string> seen;
    // The slash makes is_dir visible in the comparison: "link_out" leads to a directory but must
    // come without one.
    for (const DirEntryInfo& e : *listed) seen.push_back(e.path.filename().string() + (e.is_dir ? "/" : ""));
    EXPECT_EQ(seen, (std::vector<std::string>{"broken", "file.txt", "link_out", "src/"}));
    auto not_dir = run(world->list_dir("file.txt"));
    ASSERT_FALSE(not_dir);
    EXPECT_EQ(describe_error(not_dir.error()), "NotDirectory|" + (root / "file.txt").string() + " is not a directory");
    auto missing = run(world->list_dir("gone"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, K::NotFound);
}

TEST_F(LocalWorldTest, ReplacesExactlyOneOccurrence) {
    auto world = make("fenced");
    struct Case {
        std::string content, old_text, new_text, expected;
    };
    // Occurrences are counted without overlap: in "aaa" the first "aa" uses two letters and the
    // one left over cannot match, so there is a single hit and the result is "ba". An empty search
    // text counts as not unique. The last row expects NotText, although "a" is absent too, so the
    // encoding is reported first.
    const Case cases[] = {
        {"aaa", "aa", "b", "ok:ba"},
        {"x y x", "x", "z", "Refused|the text to replace is not unique; include more context"},
        {"abc", "", "z", "Refused|the text to replace is not unique; include more context"},
        {"abc", "q", "z", "NotFound|the text to replace was not found"},
        {std::string("\xff\xfe", 2), "a", "b", "NotText|t.txt is not UTF-8 text"},
    };
    const fs::path before = fs::current_path();
    fs::current_path(root);
    for (const Case& c : cases) {
        // Written afresh for each row, because a successful replacement changes the file.
        tree.file("root/t.txt", c.content);
        auto got = run(world->replace_text("t.txt", c.old_text, c.new_text));
        const std::string seen = got ? "ok:" + tree.read("root/t.txt") : describe_error(got.error());
        EXPECT_EQ(seen, c.expected) << c.content;
        if (!got) {
            // A refused replacement must leave the bytes on disk as they were.
            EXPECT_EQ(tree.read("root/t.txt"), c.content);
        }
    }
    fs::current_path(before);
}

TEST_F(LocalWorldTest, ReadRefusesWhatIsNotARegularFile) {
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
    auto world = make("unfenced");
    // Plain reading would hang on either: a pipe with no writer blocks when opened, and /dev/zero
    // never ends. The file type has to be checked before the contents are read.
    for (const fs::path& special : {root / "pipe", fs::path("/dev/zero")}) {
        auto got = run(world->read(special));
        ASSERT_FALSE(got) << special;
        EXPECT_EQ(describe_error(got.error()), "Io|" + special.string() + " is not a regular file");
    }
    auto write = run(world->write("/dev/null", "x"));
    ASSERT_FALSE(write);
    EXPECT_EQ(describe_error(write.error()), "Io|/dev/null is not a regular file");
}

TEST_F(LocalWorldTest, WriteReplacesAtomicallyKeepingModeAndLinks) {
    const fs::path target = tree.file("root/script.sh", "old");
    // An unusual mode with execute bits, which a newly created ordinary file would not get by
    // default, so finding it later shows that it was carried over.
    ASSERT_EQ(::chmod(target.c_str(), 0751), 0);
    tree.link("root/alias.sh", target);
    struct stat before {};
    ASSERT_EQ(::stat(target.c_str(), &before), 0);
    auto world = make("unfenced");
    ASSERT_TRUE(run(world->write(root / "alias.sh", "new")));
    EXPECT_TRUE(fs::is_symlink(root / "alias.sh"));
    EXPECT_EQ(tree.read("root/script.sh"), "new");
    struct stat after {};
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    // The mask drops the file type bits and keeps the permissions with the set-id and sticky bits.
    EXPECT_EQ(after.st_mode & 07777, 0751u);
    EXPECT_NE(after.st_ino, before.st_ino);  // a new file renamed over the old one
    // No temporary file is left beside it.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(root)) ++entries;
    // Four entries from SetUp (src, file.txt, link_out, broken) plus script.sh and alias.sh. The
    // iterator also reports hidden files, so a leftover with a dotted name would be counted.
    EXPECT_EQ(entries, 6u);
}

TEST_F(LocalWorldTest, ReadTextNamesThePathAsPassed) {
    // The byte C4 opens a two-byte UTF-8 sequence, but E3 is not a continuation byte, so the text
    // is invalid from its first character.
    tree.file("root/gbk.txt", "\xc4\xe3\xba\xc3");
    auto got = run(make("fenced")->read_text("gbk.txt"));
    ASSERT_FALSE(got);
    EXPECT_EQ(describe_error(got.error()), "NotText|gbk.txt is not UTF-8 text");
}

}  // namespace
}  // namespace quorvel::capabilities::world
