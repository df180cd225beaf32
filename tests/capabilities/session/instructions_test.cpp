// Instruction files: statuses, shadowing, the joined text, warnings, links, the cap and the change check.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "capabilities/session/context_block.hpp"
#include "capabilities/session/git_probe.hpp"
#include "capabilities/session/instructions.hpp"
#include "support/git_repo.hpp"

namespace quorvel::capabilities::session::context {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::ScratchDir;
using quorvel::testing::write_text;

// A home folder h/, a working folder w/ and a folder o/ outside both. Texts name them {h}, {w}, {o}.
class InstructionLayout {
public:
    InstructionLayout() {
        fs::create_directories(home());
        fs::create_directories(work());
        fs::create_directories(outside());
    }
    fs::path home() const { return scratch_ / "h"; }
    fs::path work() const { return scratch_ / "w"; }
    fs::path outside() const { return scratch_ / "o"; }

    // Replaces each key, three characters long, until none is left. This ends because the scratch
    // paths don't contain the keys themselves.
    std::string expand(std::string text) const {
        for (const auto& [key, dir] : {std::pair{"{h}", home()}, {"{w}", work()}, {"{o}", outside()}}) {
            for (auto at = text.find(key); at != std::string::npos; at = text.find(key))
                text.replace(at, 3, dir.string());
        }
        return text;
    }
    // The contents are written as given; {h}, {w} and {o} are expanded in link targets and
    // expected texts, not here.
    void file(const std::string& rel, const std::string& contents) const { write_text(scratch_ / rel, contents); }
    // A relative target stays relative and counts from the link's own folder, so `docs/hop` in
    // w/AGENTS.md means w/docs/hop. The target need not exist, which the dangling and looping
    // links rely on.
    void link(const std::string& rel, const std::string& target) const {
        fs::create_directories((scratch_ / rel).parent_path());
        fs::create_symlink(expand(target), scratch_ / rel);
    }
    // "h/QUORVEL.md:Missing w/.quorvel.md:Empty ..." for comparing entries at a glance.
    std::string describe(const std::vector<InstructionFile>& files) const {
        // Indexed by the numeric value of the status, so this order has to match
        // InstructionStatus. A status added there needs its name here at the same place, or the
        // lookup goes wrong.
        static constexpr const char* names[] = {"Loaded", "Missing", "Empty", "Unreadable", "Shadowed"};
        std::string out;
        for (const auto& entry : files) {
            if (!out.empty()) out += ' ';
            // Works on the path's text alone and doesn't follow links, so a linked candidate is
            // listed under its own name and not its target's.
            out += entry.path.lexically_relative(scratch_.path()).string() + ":" +
                   names[static_cast<int>(entry.status)];
            if (entry.changed) out += "*";
        }
        return out;
    }
    // The callback gives no wider root, so w/ is the whole project and these tests need no git.
    // The lambda captures nothing and the path is held by value, so the fence does not depend on
    // this object.
    LinkFence fence() const { return {work(), [] { return std::optional<fs::path>(); }}; }

private:
    ScratchDir scratch_;
};

// The candidates in the order they are looked at: one global file, five project files of which at
// most one is selected, then the user's file. Later tests rely on these positions: index 1 is
// .quorvel.md and index 3 is AGENTS.md.
constexpr const char* kAllMissing =
    "h/QUORVEL.md:Missing w/.quorvel.md:Missing w/QUORVEL.md:Missing w/AGENTS.md:Missing w/CLAUDE.md:Missing "
    "w/claude.md:Missing w/.quorvel.user.md:Missing";

std::string preamble_and(const std::string& sections) { return std::string(kInstructionsPreamble) + "\n\n" + sections; }

// The first project candidate that is present is selected even if it turns out empty or
// unreadable; there is no falling back to the next one. Those behind it that exist are Shadowed
// and get a warning, missing ones get none.
TEST(InstructionFiles, StatusesTextAndWarnings) {
    struct Row {
        const char* name;
        std::function<void(const InstructionLayout&)> lay_out;
        const char* entries;
        std::string text;  // with {h} {w} {o}; "" for no instructions
        std::vector<std::string> warnings;
    };
    const Row rows[] = {
        {"nothing anywhere", [](auto&) {}, kAllMissing, "", {}},
        {"only the global file, trimmed",
         [](auto& l) { l.file("h/QUORVEL.md", "  hello \n"); },
         "h/QUORVEL.md:Loaded w/.quorvel.md:Missing w/QUORVEL.md:Missing w/AGENTS.md:Missing w/CLAUDE.md:Missing "
         "w/claude.md:Missing w/.quorvel.user.md:Missing",
         preamble_and("=== GLOBAL INSTRUCTIONS ({h}/QUORVEL.md) ===\nhello"),
         {}},
        {"an empty first project file shadows a good later one",
         [](auto& l) {
             // White space alone counts as Empty. The file is still the selected one, so AGENTS.md
             // is shadowed and the whole text stays empty, without even the preamble.
             l.file("w/.quorvel.md", " \n\t");
             l.file("w/AGENTS.md", "agents");
         },
         "h/QUORVEL.md:Missing w/.quorvel.md:Empty w/QUORVEL.md:Missing w/AGENTS.md:Shadowed w/CLAUDE.md:Missing "
         "w/claude.md:Missing w/.quorvel.user.md:Missing",
         "",
         {"[instructions] {w}/.quorvel.md: selected instruction file is empty; no instructions loaded",
          "[instructions] {w}/AGENTS.md: not loaded: shadowed by {w}/.quorvel.md"}},
        {"global, project and user sections in that order",
         [](auto& l) {
             // The files are created in the reverse of the expected order, so the order of the
             // sections can't come from the order of creation. The line break after `user` is
             // trimmed.
             l.file("w/.quorvel.user.md", "user\n");
             l.file("w/CLAUDE.md", "project");
             l.file("h/QUORVEL.md", "global");
         },
         "h/QUORVEL.md:Loaded w/.quorvel.md:Missing w/QUORVEL.md:Missing w/AGENTS.md:Missing w/CLAUDE.md:Loaded "
         "w/claude.md:Missing w/.quorvel.user.md:Loaded",
         preamble_and("=== GLOBAL INSTRUCTIONS ({h}/QUORVEL.md) ===\nglobal\n\n"
                      "=== PROJECT INSTRUCTIONS ({w}/CLAUDE.md) ===\nproject\n\n"
                      "=== USER INSTRUCTIONS ({w}/.quorvel.user.md) ===\nuser"),
         {}},
        {"invalid UTF-8 is unreadable and still selected",
         [](auto& l) {
             // The bytes FF and FE occur nowhere in valid UTF-8. The file is refused as a whole:
             // the readable word `rules` doesn't get into the text either.
             l.file("w/AGENTS.md", "rules \xff\xfe");
             l.file("w/claude.md", "lower");
         },
         "h/QUORVEL.md:Missing w/.quorvel.md:Missing w/QUORVEL.md:Missing w/AGENTS.md:Unreadable w/CLAUDE.md:Missing "
         "w/claude.md:Shadowed w/.quorvel.user.md:Missing",
         "",
         {"[instructions] {w}/AGENTS.md: selected instruction file cannot be read as UTF-8; no instructions loaded",
          "[instructions] {w}/claude.md: not loaded: shadowed by {w}/AGENTS.md"}},
        {"a folder in a candidate's place counts as missing",
         [](auto& l) {
             // The folder is passed over, unlike an empty or unreadable file, so the next
             // candidate is selected and nothing is shadowed.
             fs::create_directories(l.work() / ".quorvel.md");
             l.file("w/QUORVEL.md", "q");
         },
         "h/QUORVEL.md:Missing w/.quorvel.md:Missing w/QUORVEL.md:Loaded w/AGENTS.md:Missing w/CLAUDE.md:Missing "
         "w/claude.md:Missing w/.quorvel.user.md:Missing",
         preamble_and("=== PROJECT INSTRUCTIONS ({w}/QUORVEL.md) ===\nq"),
         {}},
        {"a second name for an earlier candidate leaves no entry",
         [](auto& l) {
             l.file("w/QUORVEL.md", "q");
             // Both names lead to one file. Listing the second would report QUORVEL.md as
             // shadowing itself, so this row expects six entries and no warning.
             l.link("w/AGENTS.md", "QUORVEL.md");
         },
         "h/QUORVEL.md:Missing w/.quorvel.md:Missing w/QUORVEL.md:Loaded w/CLAUDE.md:Missing w/claude.md:Missing "
         "w/.quorvel.user.md:Missing",
         preamble_and("=== PROJECT INSTRUCTIONS ({w}/QUORVEL.md) ===\nq"),
         {}},
        {"a link inside the working folder is followed",
         [](auto& l) {
             // The section is headed by the link's path w/AGENTS.md, not by docs/agents.md where
             // the text really is.
             l.file("w/docs/agents.md", "inside");
             l.link("w/AGENTS.md", "docs/agents.md");
         },
         "h/QUORVEL.md:Missing w/.quorvel.md:Missing w/QUORVEL.md:Missing w/AGENTS.md:Loaded w/CLAUDE.md:Missing "
         "w/claude.md:Missing w/.quorvel.user.md:Missing",
         preamble_and("=== PROJECT INSTRUCTIONS ({w}/AGENTS.md) ===\ninside"),
         {}},
        {"links leading outside the project are not read",
         [](auto& l) {
             l.file("o/id_ed25519", "PRIVATE KEY");
             // One target is absolute and one relative, so both spellings of a way out are
             // covered. The unreadable link still holds its place: CLAUDE.md stays shadowed,
             // though it could be read.
             l.link("w/AGENTS.md", "{o}/id_ed25519");
             l.link("w/.quorvel.user.md", "../o/id_ed25519");
             l.file("w/CLAUDE.md", "project");
         },
         "h/QUORVEL.md:Missing w/.quorvel.md:Missing w/QUORVEL.md:Missing w/AGENTS.md:Unreadable "
         "w/CLAUDE.md:Shadowed w/claude.md:Missing w/.quorvel.user.md:Unreadable",
         "",
         {"[instructions] {w}/AGENTS.md: selected instruction file is a link leading outside the project; no "
          "instructions loaded",
          "[instructions] {w}/CLAUDE.md: not loaded: shadowed by {w}/AGENTS.md",
          "[instructions] {w}/.quorvel.user.md: selected instruction file is a link leading outside the project; no "
          "instructions loaded"}},
        {"a chain of links leaving through one inside the project",
         [](auto& l) {
             // AGENTS.md points to docs/hop, which is inside w/, and only that second link leaves
             // for o/. Looking at the first step alone would let it through, so the end of the
             // chain has to decide.
             l.file("o/id_ed25519", "PRIVATE KEY");
             l.link("w/docs/hop", "{o}/id_ed25519");
             l.link("w/AGENTS.md", "docs/hop");
         },
         "h/QUORVEL.md:Missing w/.quorvel.md:Missing w/QUORVEL.md:Missing w/AGENTS.md:Unreadable w/CLAUDE.md:Missing "
         "w/claude.md:Missing w/.quorvel.user.md:Missing",
         "",
         {"[instructions] {w}/AGENTS.md: selected instruction file is a link leading outside the project; no "
          "instructions loaded"}},
        {"loops, dangling links, a FIFO and a device are missing, and nothing waits on them",
         [](auto& l) {
             // The first two links point at each other, so resolving them never reaches a file,
             // and gone.md doesn't exist.
             l.link("w/.quorvel.md", "QUORVEL.md");
             l.link("w/QUORVEL.md", ".quorvel.md");
             l.link("w/AGENTS.md", "gone.md");
             // Opening a FIFO to read normally waits for a writer, and /dev/zero has no end, so
             // the kind of file has to be known before a plain read. Both count as missing,
             // without the warning for links that lead outside.
             ASSERT_EQ(::mkfifo((l.work() / "pipe").c_str(), 0600), 0);
             l.link("w/CLAUDE.md", "pipe");
             l.link("w/.quorvel.user.md", "/dev/zero");
         },
         kAllMissing, "", {}},
        {"the home folder's file is the user's own and may link anywhere",
         [](auto& l) {
             l.file("o/dotfiles.md", "mine");
             // The target is the same kind of outside file that is refused for w/. For the global
             // file it is loaded, and the heading keeps the name h/QUORVEL.md.
             l.link("h/QUORVEL.md", "{o}/dotfiles.md");
         },
         "h/QUORVEL.md:Loaded w/.quorvel.md:Missing w/QUORVEL.md:Missing w/AGENTS.md:Missing w/CLAUDE.md:Missing "
         "w/claude.md:Missing w/.quorvel.user.md:Missing",
         preamble_and("=== GLOBAL INSTRUCTIONS ({h}/QUORVEL.md) ===\nmine"),
         {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new layout for each row, so files of one row can't shadow candidates of the next.
        InstructionLayout layout;
        row.lay_out(layout);
        const InstructionSet set = discover_instruction_files(layout.home(), layout.work(), layout.fence());
        EXPECT_EQ(layout.describe(set.files), row.entries);
        EXPECT_EQ(set.text, layout.expand(row.text));
        std::vector<std::string> warnings;
        for (const auto& w : row.warnings) warnings.push_back(layout.expand(w));
        EXPECT_EQ(instruction_file_warnings(set.files), warnings);
        // Checked for each row, so the contents of the outside file may not turn up in the text
        // under any heading.
        EXPECT_EQ(set.text.find("PRIVATE KEY"), std::string::npos);
        for (const auto& entry : set.files) {
            // These two statuses must come without content, so that code using an entry can't pick
            // up text that was refused. Empty and Shadowed entries are left open here.
            if (entry.status == InstructionStatus::Unreadable || entry.status == InstructionStatus::Missing) {
                EXPECT_FALSE(entry.content.has_value()) << entry.path;
            }
        }
    }
}

// No fence is passed, so discovery finds the project's limits by itself. The same link from sub/
// to ../AGENTS.md is read when the folder above is the root of the repository and refused when it
// is a plain folder.
TEST(InstructionFiles, LinkIntoTheWorktreeRootAboveTheWorkingFolderIsFollowed) {
    ScratchDir scratch;
    for (const bool repository : {true, false}) {
        const fs::path root = scratch / (repository ? "repo" : "plain");
        fs::create_directories(root / "sub");
        if (repository) quorvel::testing::init_git_repo(root);
        write_text(root / "AGENTS.md", "shared rules");
        fs::create_symlink("../AGENTS.md", root / "sub/AGENTS.md");
        const InstructionSet set = discover_instruction_files(scratch / "home", root / "sub");
        // Stops the test before index 3, AGENTS.md, is read from a list that is too short. The
        // home folder was never created, and its file still has an entry.
        ASSERT_EQ(set.files.size(), 7u);
        EXPECT_EQ(set.files[3].status, repository ? InstructionStatus::Loaded : InstructionStatus::Unreadable);
        EXPECT_EQ(set.files[3].link_leaves_project, !repository);
        EXPECT_EQ(set.text.find("shared rules") != std::string::npos, repository);
    }
}

TEST(InstructionFiles, RepositoryNamingAFolderAboveAsItsWorktreeDoesNotWidenTheFence) {
    // A downloaded project whose own .git/config names the folder above, or another repository
    // there, as its worktree: git then reports that folder as the root.
    for (const bool other_repository : {false, true}) {
        SCOPED_TRACE(other_repository ? "another repository above" : "a plain folder above");
        ScratchDir scratch;
        const fs::path above = scratch / "home";
        if (other_repository) quorvel::testing::init_git_repo(above);
        write_text(above / ".env", "SECRET=1");
        fs::create_directories(above / "dl/proj");
        quorvel::testing::run_in(above / "dl/proj",
                                 "git init -q && git config core.worktree '" + above.string() + "'");
        // The target lies inside the folder that git will report as the root, so a fence built
        // from that answer alone would let the link through.
        fs::create_symlink(above / ".env", above / "dl/proj/AGENTS.md");
        // Makes sure the setup works: the probe really gives the folder above. Without this, the
        // refusal below could pass just because git ignored the setting.
        ASSERT_EQ(probe_worktree_root(above / "dl/proj").value(), above);

        const InstructionSet set = discover_instruction_files(scratch / "h", above / "dl/proj");
        EXPECT_EQ(set.files[3].status, InstructionStatus::Unreadable);
        EXPECT_TRUE(set.files[3].link_leaves_project);
        EXPECT_EQ(set.text.find("SECRET"), std::string::npos);
    }
}

TEST(InstructionFiles, LongFilesAreCutAtOneMebibyte) {
    // 1048576 bytes. The limit counts the bytes of the file before trimming, and the note about
    // the cut comes on top of it.
    constexpr std::size_t cap = 1 << 20;
    struct Row {
        const char* name;
        std::string contents;
        InstructionStatus status;
        std::string body;
    };
    // "é" is two bytes: one starting at the cap's last byte is cut off whole.
    const std::string split = std::string(cap - 1, 'a') + "\xC3\xA9" + std::string(cap, 'b');
    // The emoji's bytes F0 9F 98 fit and 80 does not, so three bytes go and cap - 3 letters stay.
    // The row of exactly cap bytes loses its leading space to trimming and gets no note. An
    // invalid byte makes the file unreadable only within the cap; beyond it, it is cut off unseen.
    const Row rows[] = {
        {"cut back to a whole character", split, InstructionStatus::Loaded,
         std::string(cap - 1, 'a') + "\n[truncated: instructions file exceeds 1 MiB]"},
        {"a four-byte character of which the cap holds three", std::string(cap - 3, 'f') + "\xF0\x9F\x98\x80 tail",
         InstructionStatus::Loaded, std::string(cap - 3, 'f') + "\n[truncated: instructions file exceeds 1 MiB]"},
        {"exactly the cap is whole", " " + std::string(cap - 1, 'c'), InstructionStatus::Loaded, std::string(cap - 1, 'c')},
        {"an invalid byte inside the cap", "x\xff" + std::string(2 * cap, 'd'), InstructionStatus::Unreadable, ""},
        {"an invalid byte beyond the cap", std::string(cap + 5, 'e') + "\xff", InstructionStatus::Loaded,
         std::string(cap, 'e') + "\n[truncated: instructions file exceeds 1 MiB]"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScratchDir scratch;
        write_text(scratch / "AGENTS.md", row.contents);
        const InstructionRead read = read_instruction_file(scratch / "AGENTS.md", nullptr);
        EXPECT_EQ(read.status, row.status);
        // Compared inside EXPECT_TRUE so that a failure prints the size and not a megabyte of
        // text. Absent content and empty content count as equal here; the status check tells them
        // apart.
        EXPECT_TRUE(read.content.value_or("") == row.body) << read.content.value_or("").size();
    }
}

// A change is whatever could alter the outcome. For the selected file that includes its contents;
// for a shadowed or missing one it is just whether the file exists.
TEST(InstructionFiles, ChangeCheckAgainstTheDisk) {
    InstructionLayout layout;
    layout.file("h/QUORVEL.md", "global");
    layout.file("w/.quorvel.md", "selected");
    layout.file("w/AGENTS.md", "shadowed, then edited");
    layout.file("w/CLAUDE.md", "shadowed, then deleted");
    const InstructionSet set = discover_instruction_files(layout.home(), layout.work(), layout.fence());
    // With nothing touched, the check returns all the entries and not an empty list, so the result
    // can be read by the same positions as the recorded one.
    EXPECT_EQ(layout.describe(instruction_changes(set.files, layout.fence())),
              "h/QUORVEL.md:Loaded w/.quorvel.md:Loaded w/QUORVEL.md:Missing w/AGENTS.md:Shadowed "
              "w/CLAUDE.md:Shadowed w/claude.md:Missing w/.quorvel.user.md:Missing");

    // AGENTS.md gets no star although it was edited, as its text was never used; CLAUDE.md gets
    // one because it is gone. QUORVEL.md was created empty and still counts, since an empty file
    // can be selected.
    layout.file("w/.quorvel.md", "selected, edited");
    layout.file("w/AGENTS.md", "edited");
    fs::remove(layout.work() / "CLAUDE.md");
    layout.file("w/.quorvel.user.md", "created");
    layout.file("w/QUORVEL.md", "");
    const auto changes = instruction_changes(set.files, layout.fence());
    // Changed entries are starred; the recorded statuses stay as discovered.
    EXPECT_EQ(layout.describe(changes),
              "h/QUORVEL.md:Loaded w/.quorvel.md:Loaded* w/QUORVEL.md:Missing* w/AGENTS.md:Shadowed "
              "w/CLAUDE.md:Shadowed* w/claude.md:Missing w/.quorvel.user.md:Missing*");
    // The entry keeps the content as discovered, not the new text `selected, edited` on disk.
    EXPECT_EQ(changes[1].content, "selected");
}

TEST(InstructionFiles, SessionContextReadsOncePerSessionWhenCaching) {
    InstructionLayout layout;
    layout.file("w/AGENTS.md", "first");
    // The context takes the working folder first and the home folder second, the other way round
    // from discover_instruction_files. Both are paths, so swapping them would compile.
    SessionContext fresh(layout.work(), layout.home());
    layout.file("w/AGENTS.md", "second");
    EXPECT_NE(instructions_text(fresh).find("second"), std::string::npos);  // caching off: read every time

    SessionContext cached = with_cached_instructions(SessionContext(layout.work(), layout.home()));
    // The first call reads the disk, where AGENTS.md says `second`, and the set is kept for the
    // session. The pointer stays usable only as long as `cached` lives.
    const InstructionSet* first = &instructions_once(cached);
    layout.file("w/AGENTS.md", "third");
    EXPECT_NE(instructions_text(cached).find("second"), std::string::npos);
    // The same address shows that the stored set was returned, not an equal one built anew.
    EXPECT_EQ(&instructions_once(cached), first);
    // Caching doesn't hide the edit from the change check, which compares the stored `second` with
    // `third` on disk. That is how a session can notice that its instructions are out of date.
    EXPECT_TRUE(instruction_changes(first->files, instruction_fence(cached))[3].changed);
}

}  // namespace
}  // namespace quorvel::capabilities::session::context
