// The MEMORY block as goldens: budget, shortening, pinned entries of large files, the index, bad files.
#include <gtest/gtest.h>

#include "capabilities/memory/prompt.hpp"
#include "capabilities/support/temp_tree.hpp"

namespace quorvel::capabilities::memory {
namespace {

using quorvel::testing::TempTree;

// Renders the memory block from files in a temporary tree and compares it with the full expected
// text, so a changed blank line or heading fails too. The global, project and local files and the
// knowledge index go into one call together with a fixed instant that decides expiry. The returned
// block carries the text and, per scope and for the index, what was selected, cut or refused.
// Missing files count as empty, so each test writes just the sources it is about.
class MemoryBlockGolden : public ::testing::Test {
protected:
    TempTree tree;
    Instant now = *parse_timestamp("2026-03-01T12:00:00Z");

    MemoryBlock render() {
        const auto dot = tree / "repo/.quorvel";
        // The argument order is also the order of `scopes` in the result: index 1 is the project
        // file and index 2 the local one.
        return memory_render_prompt(global_memory_file(tree / "home/memory.md"), memory_file(dot),
                                    local_memory_file(dot), "repo", dot / "knowledge/INDEX.md", now);
    }
    // Spells out the warning line from its four figures. It stands between the header and the
    // first section in the tests where something was omitted, shortened, cut or unreadable.
    static std::string warning(int omitted, int shortened, int errors, bool partial) {
        return "Memory warning: " + std::to_string(omitted) + " entries omitted to fit the budget; " +
               std::to_string(shortened) + " entries shortened; " + std::to_string(errors) +
               " read errors; partial source/index: " + (partial ? "true" : "false") + ". Run /memory to review.";
    }
};

std::string hundred(int n) {
    // Adding 100 keeps the number at three digits for n from 1 to 40, so the start is 10
    // characters, the filler 90 and the whole text 100.
    std::string text = "entry " + std::to_string(100 + n) + " ";
    return text + std::string(100 - text.size(), 'x');
}

TEST_F(MemoryBlockGolden, NothingToSayIsEmpty) {
    const MemoryBlock block = render();
    EXPECT_EQ(block.text, "");
    EXPECT_FALSE(block.warning);
}

TEST_F(MemoryBlockGolden, FortyEntriesOfAHundredCharactersKeepTheNewestThatFit) {
    std::string file;
    for (int i = 1; i <= 40; ++i) file += "- " + hundred(i) + "\n";
    tree.file("repo/.quorvel/memory.md", file);
    // A line costs 103 characters: "- ", the text and the line feed. 32 lines take 3,296, and a
    // 33rd would need 3,399. So 8 of the 40 are left out, and those are the first in the file,
    // because later lines count as newer.
    std::string expected = std::string(kBlockHeader) + warning(8, 0, 0, false) + "\n\n[Project: repo]\n";
    for (int i = 9; i <= 40; ++i) expected += "- " + hundred(i) + "\n";  // 32 × 103 of the 3,333 left
    EXPECT_EQ(render().text, expected);
}

TEST_F(MemoryBlockGolden, ALongEntryIsShortened) {
    const std::string long_entry(600, 'y');
    tree.file("home/memory.md", "- " + long_entry + "\n");
    // The first 500 characters are kept and followed by a space and an ellipsis. The entry counts
    // as shortened, not as omitted.
    EXPECT_EQ(render().text, std::string(kBlockHeader) + warning(0, 1, 0, false) + "\n\n[Global]\n- " +
                                 std::string(500, 'y') + " \u2026\n");
}

TEST_F(MemoryBlockGolden, APinnedEntryAtopA200KbFileIsStillSelected) {
    // These three lines end up far before the tail of the file, which is the part read for
    // ordinary entries. The first has to be found by its pin; the second is pinned too but expired
    // two months before `now`. The filler lines carry no bullet, so they add no entries of their
    // own.
    std::string file = "- pinned fact <!-- quorvel-memory:v1 {\"id\":\"m-1\",\"status\":\"active\",\"pinned\":true} -->\n"
                       "- expired pin <!-- quorvel-memory:v1 {\"id\":\"m-2\",\"expires_at\":\"2026-01-01T00:00:00Z\","
                       "\"status\":\"active\",\"pinned\":true} -->\n"
                       "- unpinned old fact\n";
    while (file.size() < 200 * 1024) file += "filler prose that is not an entry at all, only words to make it long\n";
    tree.file("repo/.quorvel/local/memory.md", file);
    const MemoryBlock block = render();
    // The unpinned entry is not counted as omitted, since it was never considered. The partial
    // flag is what tells the reader that part of the file was not used.
    EXPECT_EQ(block.text, std::string(kBlockHeader) + warning(0, 0, 0, true) + "\n\n[Local]\n- pinned fact\n");
    EXPECT_TRUE(block.scopes[2].partial);
    EXPECT_EQ(block.scopes[2].items.size(), 1u) << "the old unpinned entry is no candidate at all";
}

TEST_F(MemoryBlockGolden, ALongIndexIsCutAndAnIndexThatDoesNotFitIsDropped) {
    const auto index = tree / "repo/.quorvel/knowledge/INDEX.md";
    // The blank line in front is trimmed away and does not use up any of the 1,000 characters that
    // are kept.
    tree.file("repo/.quorvel/knowledge/INDEX.md", "\n" + std::string(1500, 'i') + "\n");
    // The heading gives the full path and the closing note says that the index was cut, so a
    // reader can open the whole file instead of following half a route.
    EXPECT_EQ(render().text, std::string(kBlockHeader) + warning(0, 0, 0, true) + "\n\n[Knowledge index: " +
                                 index.string() +
                                 "]\nRouting index only. Read relevant linked files with file/search tools when "
                                 "needed; do not load the whole library.\n" +
                                 std::string(1000, 'i') +
                                 "\n[Partial index: read the complete index above before following an incomplete "
                                 "route.]\n");

    // Each pinned entry costs 453 characters, so seven take 3,171 and leave roughly 160 of the
    // budget. The index from above is still on disk and needs more than 1,000, so it has to give
    // way.
    std::string pinned;
    for (int i = 0; i < 7; ++i)
        pinned += "- " + std::string(450, char('a' + i)) + " <!-- quorvel-memory:v1 {\"id\":\"p-" + std::to_string(i) +
                  "\",\"status\":\"active\",\"pinned\":true} -->\n";
    tree.file("repo/.quorvel/memory.md", pinned);
    const MemoryBlock crowded = render();
    EXPECT_TRUE(crowded.index.block.empty());
    // Leaving the index out altogether is reported as partial too, so the loss shows in the
    // warning.
    EXPECT_TRUE(crowded.index.partial);
    EXPECT_EQ(crowded.text.find("[Knowledge index"), std::string::npos);
    // The letter g belongs to the seventh entry, the last one in the file.
    EXPECT_NE(crowded.text.find(std::string(450, 'g')), std::string::npos);
}

TEST_F(MemoryBlockGolden, ADuplicateIdCostsItsScopeAndCountsAsAReadError) {
    const std::string line = "- twice <!-- quorvel-memory:v1 {\"id\":\"m-1\",\"status\":\"active\",\"pinned\":false} -->\n";
    // Two lines share one id, so an exact change could not tell them apart. The whole project
    // scope is refused, while the global file beside it is still rendered.
    tree.file("repo/.quorvel/memory.md", line + line);
    tree.file("home/memory.md", "- global fact\n");
    const MemoryBlock block = render();
    EXPECT_EQ(block.scopes[1].error, "duplicate persisted memory ID");
    EXPECT_TRUE(block.scopes[1].items.empty());
    // The failed scope gets no heading; it shows as one read error, and the partial flag stays
    // false.
    EXPECT_EQ(block.text, std::string(kBlockHeader) + warning(0, 0, 1, false) + "\n\n[Global]\n- global fact\n");
}

TEST_F(MemoryBlockGolden, AnIndexBehindAPlantedLinkStaysOutOfThePrompt) {
    struct Case {
        const char* label;
        const char* link;    // inside the repository
        const char* target;  // outside it, holding the index a link would reach
    };
    const Case cases[] = {
        {"knowledge folder is a link", "repo/.quorvel/knowledge", "secret"},
        {"dot folder is a link", "repo/.quorvel", "secret-dot"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh tree for each case, since both cases put something different at the same dot
        // folder.
        TempTree t;
        t.file(std::string(c.target) + "/INDEX.md", "SECRET-TOKEN\n");
        // Together with the line above this puts an index wherever either link leads: a linked
        // knowledge folder reaches INDEX.md directly, a linked dot folder reaches it through
        // knowledge/. If links were followed, the token would therefore show up.
        t.file(std::string(c.target) + "/knowledge/INDEX.md", "SECRET-TOKEN\n");
        t.link(c.link, t / c.target);
        const auto dot = t / "repo/.quorvel";
        const MemoryBlock block = memory_render_prompt(global_memory_file(t / "home/memory.md"), memory_file(dot),
                                                       local_memory_file(dot), "repo", dot / "knowledge/INDEX.md", now);
        EXPECT_EQ(block.text.find("SECRET-TOKEN"), std::string::npos) << block.text;
        EXPECT_EQ(block.index.error, "memory source is not a regular file");
    }
    // An index the configuration names outside the project is read where it is.
    tree.file("library/INDEX.md", "- [build](build.md)\n");
    const auto dot = tree / "repo/.quorvel";
    const MemoryBlock outside = memory_render_prompt(global_memory_file(tree / "home/memory.md"), memory_file(dot),
                                                     local_memory_file(dot), "repo", tree / "library/INDEX.md", now);
    EXPECT_NE(outside.text.find("- [build](build.md)"), std::string::npos) << outside.text;
}

TEST_F(MemoryBlockGolden, PinnedFirstThenLocalBeforeProjectBeforeGlobal) {
    // The three long entries would need over 4,800 characters at full length. They all fit because
    // each is shortened before it is charged to the budget.
    tree.file("home/memory.md", "- " + std::string(1600, 'g') + "\n");
    tree.file("repo/.quorvel/memory.md",
              "- " + std::string(1600, 'p') + "\n- pinned project <!-- quorvel-memory:v1 "
              "{\"id\":\"m-9\",\"status\":\"active\",\"pinned\":true} -->\n");
    tree.file("repo/.quorvel/local/memory.md", "- " + std::string(1600, 'l') + "\n");
    // A shortened entry costs 2 for the bullet, 500 for the text, 2 for the space and ellipsis and
    // 1 for the line feed. Selection order and printing order differ: the text below runs global,
    // project, local, and the pinned line stays after the long one, as in its file.
    const MemoryBlock block = render();
    // Each long entry costs 505: the pinned one, then local, project and global fit; nothing is omitted.
    EXPECT_EQ(block.text, std::string(kBlockHeader) + warning(0, 3, 0, false) + "\n\n[Global]\n- " +
                              std::string(500, 'g') + " \u2026\n\n[Project: repo]\n- " + std::string(500, 'p') +
                              " \u2026\n- pinned project\n\n[Local]\n- " + std::string(500, 'l') + " \u2026\n");
}

}  // namespace
}  // namespace quorvel::capabilities::memory
