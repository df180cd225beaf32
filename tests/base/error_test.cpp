// Error chains and Result propagation.
#include "base/guarded.hpp"
#include "base/result.hpp"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

Result<int> parse_positive(int v) {
    if (v <= 0) return Error(ErrorKind::invalid_data, "not positive");
    return v;
}

Result<int> doubled(int v) {
    // On failure QV_TRY leaves the function with the error, context included; on success it yields
    // the plain int.
    int x = QV_TRY(parse_positive(v).context("reading value"));
    return x * 2;
}

TEST(Error, ChainRendersOneLineAndMultiLine) {
    Error e(ErrorKind::not_found, "no such file");
    // Each context call wraps what is there, so the last one added is printed first and becomes
    // message(), while root_message() stays with the original text.
    e.context("line 12").context("reading session x.events");
    EXPECT_EQ(e.to_string(), "reading session x.events: line 12: no such file");
    EXPECT_EQ(e.to_multiline(), "reading session x.events\nCaused by:\n    line 12\n    no such file");
    EXPECT_EQ(e.message(), "reading session x.events");
    EXPECT_EQ(e.root_message(), "no such file");
    EXPECT_EQ(e.kind(), ErrorKind::not_found);
}

TEST(Result, TryPropagatesWithContext) {
    EXPECT_EQ(*doubled(4), 8);
    auto r = doubled(-1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "reading value: not positive");
    EXPECT_EQ(r.error().kind(), ErrorKind::invalid_data);
}

TEST(Guarded, HolderLeavingByExceptionPoisons) {
    // The first lock is released normally and must not poison, or the second lock below could not
    // be taken.
    Guarded<int> g("counter poisoned", 1);
    { auto l = g.lock(); *l = 2; }
    try {
        // The throw destroys this lock during unwinding, before the handler runs. That marks the
        // value as poisoned and frees the mutex for try_lock.
        auto l = g.lock();
        throw std::runtime_error("boom");
    } catch (const std::exception&) {
    }
    auto r = g.try_lock();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "counter poisoned");
}

}  // namespace
}  // namespace quorvel
