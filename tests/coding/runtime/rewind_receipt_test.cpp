// The restored files of a rewind receipt: none without a code restore, in order with one, and the
// runtime's rule that an empty list counts as none.
#include "coding/runtime/rewind_receipt.hpp"

#include <gtest/gtest.h>

namespace quorvel::coding::runtime {
namespace {

TEST(RewindReceiptFiles, ViewKeepsOrderAndRuntimeDropsEmptyList) {
    struct Case {
        const char* name;
        std::optional<CodeRestore> restore;
        std::vector<std::string> view;
        std::optional<std::vector<std::string>> kept;
    };
    const Case cases[] = {
        {"no code restore", std::nullopt, {}, std::nullopt},
        {"code restore without files", CodeRestore{"4b825dc642cb6eb9a060e54bf8d69288fbee4904", {}}, {}, std::nullopt},
        {"files in receipt order",
         CodeRestore{"4b825dc642cb6eb9a060e54bf8d69288fbee4904", {"src/z.c", "a.txt", "src/b.c"}},
         {"src/z.c", "a.txt", "src/b.c"},
         std::vector<std::string>{"src/z.c", "a.txt", "src/b.c"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RewindReceipt receipt{"session-1", c.restore};
        const std::span<const std::string> view = receipt.restored_files();
        EXPECT_EQ(std::vector<std::string>(view.begin(), view.end()), c.view);
        EXPECT_EQ(kept_restored_files(receipt), c.kept);
        if (c.restore && !c.restore->restored_files.empty()) {
            // Borrowed, not copied.
            EXPECT_EQ(view.data(), receipt.code_restore->restored_files.data());
        }
    }
}

}  // namespace
}  // namespace quorvel::coding::runtime
