// The restored files of a rewind receipt: none without a code restore, in order with one, and the
// runtime's rule that an empty list counts as none.
#include "coding/runtime/rewind_receipt.hpp"

#include <gtest/gtest.h>

namespace quorvel::coding::runtime {
namespace {

TEST(RewindReceiptFiles, ViewKeepsOrderAndRuntimeDropsEmptyList) {
    // A recovery tree and the files restored under it.
    struct CodeRestore {
        std::string recovery_tree;
        std::vector<std::string> restored_files;
    };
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
        RewindReceipt receipt;
        receipt.session_id = "session-1";
        if (c.restore) {
            receipt.recovery_tree = c.restore->recovery_tree;
            receipt.restored_files = c.restore->restored_files;
        }
        const std::span<const std::string> view = restored_files(receipt);
        EXPECT_EQ(std::vector<std::string>(view.begin(), view.end()), c.view);
        EXPECT_EQ(kept_restored_files(receipt), c.kept);
        if (c.restore && !c.restore->restored_files.empty()) {
            // Borrowed, not copied.
            EXPECT_EQ(view.data(), receipt.restored_files.data());
        }
    }
}

}  // namespace
}  // namespace quorvel::coding::runtime
