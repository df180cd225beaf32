// Big files are searched a stretch at a time; whatever sits at the seams between stretches (CRLF
// lines, a NUL past the first stretch, empty lines, a last line with no break) must answer as the
// same file searched whole.
#include "capabilities/world/local_world.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "capabilities/support/temp_tree.hpp"

namespace quorvel::capabilities::world {
namespace {

namespace fs = std::filesystem;

class Rev39pSeamTest : public ::testing::Test {
protected:
    quorvel::testing::TempTree tree;
    async::Runtime runtime;

    SearchResult search(const fs::path& base, const std::string& pattern, std::size_t context, std::size_t cap) {
        SearchRequest request;
        request.pattern = pattern;
        request.context = context;
        request.match_cap = cap;
        auto result = runtime.block_on(LocalWorld::unfenced()->search(base, std::move(request)));
        EXPECT_TRUE(result) << (result ? "" : result.error().message);
        return result ? std::move(*result) : SearchResult{};
    }
};

std::vector<std::string> rev39p_shape(const SearchResult& result) {
    std::vector<std::string> out;
    for (const SearchItem& item : result.items) {
        if (item.kind == SearchItemKind::Separator) out.push_back("--");
        else out.push_back((item.kind == SearchItemKind::Match ? "m" : "c") + std::to_string(item.line) + ":" + item.text);
    }
    return out;
}

// About 3.5 MiB of lines of varied length, a hit on every `every`-th line and on the lines that
// cross each MiB; `end` makes each line's break.
std::string rev39p_big_text(const std::string& end, int every) {
    std::string text;
    for (int i = 0; text.size() < (std::size_t{7} << 19); ++i) {
        const std::size_t before = text.size();
        std::string line = "row " + std::to_string(i) + std::string(static_cast<std::size_t>(i * 53 % 700), 'b');
        const std::size_t after = before + line.size() + end.size();
        if (i % every == 0 || before >> 20 != after >> 20) line += " hit";
        text += line + end;
        if (i % 41 == 0) text += end;
    }
    return text;
}

TEST_F(Rev39pSeamTest, StretchSeamsAnswerAsTheWholeFile) {
    struct Case {
        const char* name;
        std::function<std::string()> text;
        std::string pattern;
    };
    const std::vector<Case> cases = {
        {"crlf", [] { return rev39p_big_text("\r\n", 509); }, "hit"},
        {"crlf, hit at line end", [] { return rev39p_big_text("\r\n", 509); }, "hit\\r$"},
        {"no final break", [] { return rev39p_big_text("\n", 307) + std::string(3000, 'z') + " hit"; }, "hit"},
        {"nul past the first stretch",
         [] {
             std::string t = rev39p_big_text("\n", 211);
             t[(std::size_t{3} << 19) + 17] = '\0';
             return t;
         },
         "hit"},
        {"empty lines", [] { return rev39p_big_text("\n", 1000); }, "^$"},
    };
    for (const Case& c : cases) {
        const fs::path file = tree.file(std::string("seams/") + c.name + ".txt", c.text());
        ASSERT_GT(fs::file_size(file), std::size_t{2} << 20);
        for (const std::size_t context : {0u, 2u})
            for (const std::size_t cap : {3u, 100000u}) {
                SCOPED_TRACE(std::string(c.name) + ", context " + std::to_string(context) + ", cap " +
                             std::to_string(cap));
                const SearchResult stretches = search(file, c.pattern, context, cap);
                const SearchResult whole = search(file, "(?:" + c.pattern + ")", context, cap);
                EXPECT_GT(whole.matches, 0u);
                EXPECT_EQ(rev39p_shape(stretches), rev39p_shape(whole));
                EXPECT_EQ(stretches.stats, whole.stats);
            }
        fs::remove(file);
    }
}

// A search cancelled once a big file's read has begun stops reading it, in stretches or whole.
TEST_F(Rev39pSeamTest, ACancelledSearchStopsReadingTheFileInHand) {
    const fs::path file = tree.file("cancel/big.txt", rev39p_big_text("\n", 50));
    for (const std::string pattern : {"hit", "(?:hit)"}) {
        SCOPED_TRACE(pattern);
        EXPECT_GT(search(file, pattern, 0, 100000).matches, 100u);
        SearchRequest request;
        request.pattern = pattern;
        request.match_cap = 100000;
        const async::CancelToken token;
        request.cancel = token;
        request.skip_file = [token](const fs::path&) {
            token.cancel();
            return false;
        };
        auto result = runtime.block_on(LocalWorld::unfenced()->search(file, std::move(request)));
        ASSERT_TRUE(result);
        EXPECT_EQ(result->matches, 0u);
        EXPECT_EQ(result->files_searched, 0u);
    }
}

// Files finished out of order are charged in walk order: the byte budget cuts the answer at the same
// item every time, each file's items stay together, and a smaller cap gives a prefix of a bigger one.
TEST_F(Rev39pSeamTest, ManyFilesChargedInWalkOrderUnderTheBudget) {
    for (int f = 0; f < 300; ++f) {
        std::string text;
        for (int i = 0; i < 20 + f % 7; ++i) text += "hit " + std::to_string(i) + std::string(900 + f % 13, 'q') + "\n";
        tree.file("many/d" + std::to_string(f % 5) + "/f" + std::to_string(f) + ".txt", text);
    }
    const SearchResult first = search(tree / "many", "hit", 1, 100000);
    EXPECT_TRUE(first.stats.byte_limit_hit);
    std::size_t spent = 0;
    std::set<std::string> closed;
    std::string current;
    for (const SearchItem& item : first.items) {
        spent += item.text.size() + item.path.native().size() + kSearchItemOverhead;
        if (item.path.native() != current) {
            EXPECT_TRUE(closed.insert(current).second) << "items of " << item.path << " split";
            current = item.path.native();
        }
    }
    EXPECT_LE(spent, kSearchByteBudget);
    EXPECT_GT(spent + 1000 + 72 + current.size(), kSearchByteBudget);
    for (int run = 0; run < 3; ++run) {
        const SearchResult again = search(tree / "many", "hit", 1, 100000);
        EXPECT_EQ(rev39p_shape(again), rev39p_shape(first));
        EXPECT_EQ(again.stats, first.stats);
        EXPECT_EQ(again.files_searched, first.files_searched);
    }
    const SearchResult capped = search(tree / "many", "hit", 0, 333);
    const SearchResult wide = search(tree / "many", "hit", 0, 100000);
    ASSERT_EQ(capped.items.size(), 333u);
    for (std::size_t i = 0; i < capped.items.size(); ++i) {
        EXPECT_EQ(capped.items[i].path, wide.items[i].path);
        EXPECT_EQ(capped.items[i].line, wide.items[i].line);
    }
}

}  // namespace
}  // namespace quorvel::capabilities::world
