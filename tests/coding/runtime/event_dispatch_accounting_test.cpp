// The compaction bookkeeping: progress keys, the keyed progress list, context accounting and the
// shell starts whose jobs must report their end.
#include "coding/runtime/event_dispatch_accounting.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace quorvel::coding::runtime {
namespace {

using Entry = KeyedProgress::Entry;

TEST(KeyedProgress, CompactionOriginsMapToKeys) {
    EXPECT_EQ(progress_key(harness::frontend::CompactionOrigin(std::optional<std::string>("focus"))),
              ProgressKey(std::string("focus")));
    EXPECT_EQ(progress_key(harness::frontend::CompactionOrigin(std::optional<std::string>())),
              ProgressKey(kUnkeyedCompaction));
    EXPECT_EQ(progress_key(harness::frontend::CompactionOrigin(0.9f)), ProgressKey(kAutomaticCompaction));
    EXPECT_NE(ProgressKey(std::string("0")), ProgressKey(kUnkeyedCompaction));
}

TEST(KeyedProgress, StartsMarkRequestsOrAppendAndSettlingRemovesTheOldest) {
    KeyedProgress list;
    list.requested("a");
    list.requested("a");
    list.started(std::string("a"));  // marks the first request, appends nothing
    EXPECT_EQ(list.queue.entries(), (std::vector<Entry>{{EntryKey::text("a"), true}, {EntryKey::text("a"), false}}));
    list.started(std::string("a"));
    list.started(std::string("a"));  // every request is marked: appended marked
    EXPECT_EQ(list.queue.entries(), (std::vector<Entry>{{EntryKey::text("a"), true}, {EntryKey::text("a"), true},
                                                         {EntryKey::text("a"), true}}));

    list.settled(std::string("zzz"));  // not queued: nothing removed
    EXPECT_EQ(list.queue.size(), 3U);
    list.settled(std::string("a"));
    list.settled(std::string("a"));
    list.settled(std::string("a"));
    EXPECT_FALSE(list.busy());

    // Settling removes an unmarked request too.
    list.requested("b");
    list.settled(std::string("b"));
    EXPECT_TRUE(list.queue.empty());

    // Statuses live beside the queue: one current, replaced, and cleared by any status.
    list.started(kUnkeyedCompaction);
    list.started(kAutomaticCompaction);
    EXPECT_EQ(list.queue.current, entry_key_of(kAutomaticCompaction));
    EXPECT_TRUE(list.busy());
    list.settled(kUnkeyedCompaction);
    EXPECT_FALSE(list.busy());
}

TEST(ContextAccounting, ScalesTheRememberedSizeAndSaturates) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        ContextCell cell;
        std::uint64_t d, e;
        std::uint64_t g, h;
    };
    const Case cases[] = {
        {{true, 1000}, 200, 50, 1000, 250},
        {{false, 0}, 400, 100, 100, 25},     // nothing remembered: g is a quarter of d
        {{true, 0}, 400, 100, 100, 25},      // a remembered 0 counts as nothing
        {{true, 1000}, 0, 50, 1000, 1000},   // d = 0: h = g
        {{false, 0}, 3, 9, 0, 0},
        // The product needs 128 bits; the quotient still fits.
        {{true, kMax}, kMax, kMax - 1, kMax, kMax - 1},
        // The quotient does not fit: saturated, not truncated.
        {{true, kMax}, 1, 2, kMax, kMax},
        {{true, std::uint64_t{1} << 40}, 2, std::uint64_t{1} << 40, std::uint64_t{1} << 40, kMax},
    };
    for (const Case& c : cases) {
        ContextCell cell = c.cell;
        const ContextFigures figures = account_context(cell, c.d, c.e, /*flag=*/false);
        EXPECT_EQ(figures, (ContextFigures{c.g, c.h, c.d, c.e, false})) << c.d << " " << c.e;
        EXPECT_EQ(cell.set, c.cell.set);
        EXPECT_EQ(cell.value, c.cell.value);
    }

    ContextCell cell{true, 1000};
    EXPECT_EQ(account_context(cell, 200, 50, /*flag=*/true).h, 250U);
    EXPECT_TRUE(cell.set);
    EXPECT_EQ(cell.value, 250U);
    EXPECT_EQ(account_context(cell, 100, 100, /*flag=*/false).g, 250U);  // the next one starts there
}

TEST(ShellStartWatch, OnlyAnExplicitFalseOptsOut) {
    struct Case {
        const char* tool;
        const char* arguments;
        bool watched;
    };
    const Case cases[] = {
        {"bash_start", R"({"command":"sleep 1"})", true},
        {"bash_start", R"({"command":"x","notify_on_exit":null})", true},
        {"bash_start", R"({"command":"x","notify_on_exit":true})", true},
        {"pwsh_start", R"({"notify_on_exit":"false"})", true},
        {"bash_start", R"({"command":"x","notify_on_exit":false})", false},
        {"pwsh_start", R"({"notify_on_exit":false})", false},
        {"bash_start", "{not json", false},
        {"bash", R"({"command":"x"})", false},
    };
    for (const Case& c : cases) EXPECT_EQ(watches_shell_start(c.tool, c.arguments), c.watched) << c.arguments;
}

}  // namespace
}  // namespace quorvel::coding::runtime
