// The running-search envelope: a finished search, the deadline with its progress lines, and
// cancellation of the call.
#include "capabilities/tools/search_envelope.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "base/async/runtime.hpp"

namespace quorvel::capabilities::tools {
namespace {

class Lines final : public kernel::ToolCallParts {
public:
    void progress(std::string_view text) override {
        std::lock_guard lock(mutex);
        seen.emplace_back(text);
    }
    std::mutex mutex;
    std::vector<std::string> seen;
};

// A search that only ends when its token is cancelled, then reports whether it was.
async::Task<bool> stubborn(async::CancelToken token) {
    auto waited = co_await async::until_cancelled(token);
    co_return waited.has_value();
}

async::Task<bool> quick(async::CancelToken) { co_return true; }

TEST(SearchEnvelope, FinishedTimedOutAndCancelled) {
    async::Runtime runtime;
    auto lines = std::make_shared<Lines>();
    kernel::ToolContext context{"/", lines, async::CancelToken()};

    auto done = runtime.block_on(run_search_envelope<bool>(&quick, 30, "src", context));
    EXPECT_EQ(done.end, SearchEnd::Finished);
    EXPECT_EQ(done.value, true);

    auto late = runtime.block_on(run_search_envelope<bool>(&stubborn, 2, "src", context));
    EXPECT_EQ(late.end, SearchEnd::TimedOut);
    EXPECT_FALSE(late.value);
    ASSERT_FALSE(lines->seen.empty());
    EXPECT_EQ(lines->seen.front(), "Searching \xC2\xB7 1s elapsed \xC2\xB7 src \xC2\xB7 cancel to stop");

    kernel::ToolContext cancelled{"/", nullptr, async::CancelToken()};
    cancelled.cancel.cancel();
    auto stopped = runtime.block_on(run_search_envelope<bool>(&stubborn, 30, "src", cancelled));
    EXPECT_EQ(stopped.end, SearchEnd::Cancelled);
}

}  // namespace
}  // namespace quorvel::capabilities::tools
